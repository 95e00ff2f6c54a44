/*
 * Tests colour maps looked up by name, their lookup tables and resampling, and the colour bar that
 * holds a map and switches it through its menu. It also tests ImageItem, which turns an array into
 * pixels through display levels and a lookup table. Scalar images are checked pixel by pixel
 * across element types, NaN and out-of-range values, and RGBA arrays must keep their alpha. Each
 * refusal or fallback must log exactly one warning, counted with LogCapture.
 */
#include <cmath>
#include <limits>

#include <QApplication>
#include <QGraphicsScene>
#include <QTest>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "host/gui/ColorBarItem.h"
#include "host/gui/ColorMap.h"
#include "host/gui/ColorMapMenu.h"
#include "host/gui/GraphicsLayoutWidget.h"
#include "host/gui/ImageItem.h"
#include "tests/support/LogCapture.h"

using varnel::ColorBarItem;
using varnel::ColorMap;
using varnel::ImageItem;
using varnel::NdArray;

namespace {

struct LutCase {
  const char* map;
  int index;
  int red, green, blue;
};

// First, middle and last entries of the published tables, as bytes.
const LutCase kLutCases[] = {
    {"afmhot", 0, 0, 0, 0},       {"afmhot", 128, 255, 129, 1},  {"afmhot", 255, 255, 255, 255},
    {"CET-L1", 0, 0, 0, 0},       {"CET-L1", 128, 119, 119, 119}, {"CET-L1", 255, 255, 255, 255},
    {"turbo", 0, 48, 18, 59},     {"turbo", 128, 164, 252, 60},  {"turbo", 255, 122, 4, 3},
};

TEST(ColorMapTest, LookupTablesHoldThePublishedEntries) {
  for (const LutCase& c : kLutCases) {
    SCOPED_TRACE(std::string(c.map) + " entry " + std::to_string(c.index));
    const varnel::ColorMapPtr map = ColorMap::get(QString::fromLatin1(c.map));
    ASSERT_TRUE(map);
    // 256 entries of red, green and blue bytes.
    const NdArray lut = map->getLookupTable(256);
    ASSERT_EQ(lut.shape(), (varnel::Shape{256, 3}));
    ASSERT_EQ(lut.dtype(), varnel::DType::UInt8);
    EXPECT_EQ(lut.at(c.index, 0), c.red);
    EXPECT_EQ(lut.at(c.index, 1), c.green);
    EXPECT_EQ(lut.at(c.index, 2), c.blue);
  }
}

TEST(ColorMapTest, ResamplesEndToEndAndRefusesUnknownNames) {
  const varnel::ColorMapPtr turbo = ColorMap::get(QStringLiteral("turbo"));
  // Two entries keep only the ends: reds 48 and 122 are turbo's first and last entries.
  const NdArray two = turbo->getLookupTable(2);
  ASSERT_EQ(two.shape(), (varnel::Shape{2, 3}));
  EXPECT_EQ(two.at(0, 0), 48);
  EXPECT_EQ(two.at(1, 0), 122);
  // Zero entries give an empty table.
  EXPECT_EQ(turbo->getLookupTable(0).size(), 0);
  // An unknown name gives a null pointer, not a default map.
  EXPECT_FALSE(ColorMap::get(QStringLiteral("jet")));
  EXPECT_EQ(turbo->toString(), QStringLiteral("ColorMap(name='turbo', entries=256)"));
}

TEST(ColorBarItemTest, ColorMapKeepsItsIdentityUntilAnotherMapIsPicked) {
  ColorBarItem bar(QStringLiteral("afmhot"));
  const varnel::ColorMapPtr first = bar.colorMap();
  ASSERT_EQ(first->name(), QStringLiteral("afmhot"));
  // Asking again returns the same pointer, not a fresh object.
  EXPECT_EQ(bar.colorMap(), first);

  ImageItem image;
  bar.setImageItem(&image);
  QSignalSpy changed(&bar, &ColorBarItem::sigColorMapChanged);
  // Picking the map already shown changes nothing.
  bar.colorMapMenu()->actionFor(QStringLiteral("afmhot"))->trigger();
  EXPECT_EQ(bar.colorMap(), first);
  EXPECT_EQ(changed.count(), 0);

  // Whoever listens to the menu finds the bar already carrying the new map.
  varnel::ColorMapPtr seenByListener;
  // Connected to the menu after the bar was built; when it runs, the bar must already hold the new
  // map.
  QObject::connect(bar.colorMapMenu(), &varnel::ColorMapMenu::sigColorMapTriggered, &bar,
                   [&] { seenByListener = bar.colorMap(); });
  bar.colorMapMenu()->actionFor(QStringLiteral("turbo"))->trigger();
  const varnel::ColorMapPtr second = bar.colorMap();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->name(), QStringLiteral("turbo"));
  EXPECT_EQ(seenByListener, second);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(bar.colorMap(), second);
  // The bound image took the new colours.
  ASSERT_EQ(image.lookupTable().size(), 256);
  // This is turbo's entry 0.
  EXPECT_EQ(image.lookupTable()[0], qRgb(48, 18, 59));
}

TEST(ColorBarItemTest, AClickOnTheBarOpensItsColourMapMenu) {
  varnel::GraphicsLayoutWidget view;
  auto* bar = new ColorBarItem(QStringLiteral("turbo"));
  // With the bottom axis hidden the bar fills the 22-pixel height, so a click at the centre lands
  // on it.
  bar->hideAxis(QStringLiteral("bottom"));
  view.addItem(bar);
  view.resize(300, 22);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(150, 11));
  EXPECT_EQ(QApplication::activePopupWidget(), bar->colorMapMenu());
  // Closed so that the popup does not stay open after the test.
  bar->colorMapMenu()->close();
}

TEST(ColorBarItemTest, UnknownMapFallsBackToGreyAndIsLogged) {
  testsupport::LogCapture log;
  ColorBarItem bar(QStringLiteral("nope"));
  // The fallback is the grey map CET-L1.
  EXPECT_EQ(bar.colorMap()->name(), QStringLiteral("CET-L1"));
  EXPECT_EQ(log.count("varnel.gui.ColorBarItem", QtWarningMsg, "Unknown colour map"), 1);
}

TEST(ImageItemTest, ScalarImagesMapThroughLevelsAndTable) {
  ImageItem item;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Shape {2, 3} is rows by columns, so the picture is 3 wide and 2 high, and element i is drawn
  // at column i % 3, row i / 3.
  item.setImage(NdArray::fromVector<float>({2, 3}, {0, 128, 255, nan, -5, 300}), 0, 255);
  const QImage& px = item.renderedImage();
  ASSERT_EQ(px.size(), QSize(3, 2));
  EXPECT_EQ(px.pixelColor(0, 0), QColor(0, 0, 0));
  EXPECT_EQ(px.pixelColor(1, 0), QColor(128, 128, 128));
  EXPECT_EQ(px.pixelColor(2, 0), QColor(255, 255, 255));
  EXPECT_EQ(px.pixelColor(0, 1).alpha(), 0) << "NaN is transparent";
  EXPECT_EQ(px.pixelColor(1, 1), QColor(0, 0, 0)) << "below the low level";
  EXPECT_EQ(px.pixelColor(2, 1), QColor(255, 255, 255)) << "above the high level";
  EXPECT_EQ(item.boundingRect(), QRectF(0, 0, 3, 2));

  // With the high level at 127.5, the value 128 lies above it and is drawn white.
  item.setLevels(0, 127.5);
  EXPECT_EQ(item.renderedImage().pixelColor(1, 0), QColor(255, 255, 255));
  item.setLookupTable(ColorMap::get(QStringLiteral("turbo"))->lookupTable());
  // Value 0 sits at the low level and takes the table's first entry.
  EXPECT_EQ(item.renderedImage().pixelColor(0, 0), QColor(48, 18, 59));

  testsupport::LogCapture log;
  // Both calls carry a non-finite level and are refused, leaving 0 and 127.5 in place; the two
  // refusals log a single warning.
  item.setLevels(std::nan(""), 10);
  item.setLevels(0, std::numeric_limits<double>::infinity());
  EXPECT_EQ(item.levelLow(), 0);
  EXPECT_EQ(item.levelHigh(), 127.5);
  EXPECT_EQ(log.count("varnel.gui.ImageItem", QtWarningMsg, "Non-finite display levels"), 1);
}

TEST(ImageItemTest, EveryElementTypeDrawsTheSamePixels) {
  const std::vector<double> values{0, 1, 127, 128, 254, 255};
  const NdArray arrays[] = {NdArray::fromVector<double>({2, 3}, values),
                            NdArray::fromVector<float>({2, 3}, {0, 1, 127, 128, 254, 255}),
                            NdArray::fromVector<std::uint8_t>({2, 3}, {0, 1, 127, 128, 254, 255}),
                            NdArray::fromVector<std::uint16_t>({2, 3}, {0, 1, 127, 128, 254, 255}),
                            NdArray::fromVector<std::int32_t>({2, 3}, {0, 1, 127, 128, 254, 255})};
  for (const NdArray& a : arrays) {
    SCOPED_TRACE(varnel::dtypeName(a.dtype()));
    ImageItem item;
    item.setImage(a, 0, 255);
    for (int i = 0; i < 6; ++i) {
      const int grey = int(values[std::size_t(i)]);
      // With levels 0 and 255, each value maps one to one onto a grey byte, whatever the element
      // type.
      EXPECT_EQ(item.renderedImage().pixelColor(i % 3, i / 3), QColor(grey, grey, grey));
    }
  }
  // Without levels the item spans the image's own range.
  ImageItem item;
  item.setImage(NdArray::fromVector<float>({1, 2}, {10, 20}));
  // Low and high come from the smallest and the largest element.
  EXPECT_EQ(item.levelLow(), 10);
  EXPECT_EQ(item.levelHigh(), 20);
}

TEST(ImageItemTest, RgbaImagesKeepTheirAlphaAndBadShapesAreRefused) {
  ImageItem item;
  // Shape {1, 2, 4} is one row of two pixels with four channels each; the second pixel's alpha
  // byte is 0.
  item.setImage(NdArray::fromVector<std::uint8_t>({1, 2, 4}, {255, 0, 255, 255, 255, 0, 255, 0}), 0, 255);
  EXPECT_EQ(item.renderedImage().pixelColor(0, 0), QColor(255, 0, 255, 255));
  EXPECT_EQ(item.renderedImage().pixelColor(1, 0).alpha(), 0);

  testsupport::LogCapture log;
  item.setImage(NdArray::fromVector<float>({2, 2, 2}, {0, 0, 0, 0, 0, 0, 0, 0}));
  item.setImage(NdArray::fromVector<float>({2, 2, 2}, {0, 0, 0, 0, 0, 0, 0, 0}));
  // A refused shape clears the item and drops the valid RGBA image set before it.
  EXPECT_TRUE(item.isEmpty());
  EXPECT_TRUE(item.renderedImage().isNull());
  // Two refusals of the same shape log only one warning.
  EXPECT_EQ(log.count("varnel.gui.ImageItem", QtWarningMsg, "Image of shape (2, 2, 2) refused"), 1);
}

}  // namespace
