// The workspace redraw on small scans: the volume cache, the B-frame steps,
// the en-face steps, and scan states that do not fit together.
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QSignalBlocker>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <tuple>
#include <vector>

#include "host/gui/ColorBarItem.h"
#include "host/gui/CurveEditorPlot.h"
#include "host/gui/CurveItem.h"
#include "host/gui/ImageItem.h"
#include "host/gui/IndicatorPlot.h"
#include "host/gui/ViewBox.h"
#include "host/utils/DataProcessing.h"
#include "host/utils/FileIO.h"
#include "tests/ext/ScanStudio/ScanStudioFixture.h"
#include "tests/support/LogCapture.h"

namespace scan_studio::testing {
namespace {

using varnel::DType;
using varnel::NdArray;

const QString kCategory = QStringLiteral("varnel_ext_scan_studio.StrataEditor.StrataEditor");

// A volume of constant value per frame (frame f holds f * 10).
varnel::NdArrayPtr frameVolume(std::int64_t frames, std::int64_t rows, std::int64_t columns) {
  NdArray v(DType::Float32, {frames, rows, columns});
  float* p = v.data<float>();
  for (std::int64_t i = 0; i < v.size(); ++i) p[i] = static_cast<float>(i / (rows * columns) * 10);
  return std::make_shared<const NdArray>(std::move(v));
}

class Redraw : public ::testing::Test {
 protected:
  WindowFixture f;
  RecordingStrataEditor& ws() { return f.ws(); }
  ScanStudio& w() { return f.w(); }
  void redraw(const UpdateUIItems& items, bool browse = false) { ws().StrataEditor::_refreshGUI(items, browse); }
  void setFrame(int frame) {
    const QSignalBlocker quiet(w().ui.spinBox_frameIdx);
    w().ui.spinBox_frameIdx->setMaximum(std::max(frame, w().ui.spinBox_frameIdx->maximum()));
    w().ui.spinBox_frameIdx->setValue(frame);
  }
  void setFlatten(const QString& method) {
    const QSignalBlocker quiet(w().ui.comboBox_flatten);
    w().ui.comboBox_flatten->setCurrentText(method);
  }
  NdArray& curve(const std::string& key) { return *w().gCurve_data->curve(key); }
};

TEST_F(Redraw, WithNothingLoadedEveryViewIsEmpty) {
  ws().StrataEditor::onTabChanged();
  for (varnel::ImageItem* item : {ws().imgItem_bframe_oct_a, ws().imgItem_bframe_octa_a, ws().imgItem_bframe_oct_b,
                                  ws().imgItem_enface, ws().imgItem_enface_interp_line})
    EXPECT_TRUE(item->isEmpty());
  EXPECT_EQ(ws().bframe_plot_a->curveCount(), 0);
  EXPECT_EQ(ws().bframe_plot_b->curveCount(), 0);
  EXPECT_FALSE(ws()._enface_indicator_ready);
  // Nothing was ever on display, so no empty volume was handed over either.
  EXPECT_EQ(ws().bframe_plot_a->volumeData(), nullptr);
}

TEST_F(Redraw, VolumeCacheHandsEachVolumeOverOnceAndHoldsIt) {
  loadScan(w(), indexVolume(3, 4, 5));
  redraw({});
  const varnel::NdArrayPtr first = w().oct_data;
  EXPECT_EQ(ws().bframe_plot_a->volumeData(), first);
  EXPECT_EQ(ws()._cached_volume_key, first);

  // The window drops its volume: the key keeps it, so no later volume can pose as it.
  std::weak_ptr<const NdArray> watch = first;
  w().oct_data = w().oct_data_raw = nullptr;
  EXPECT_FALSE(watch.expired());

  // Shown volume gone: both plots get one and the same empty volume.
  redraw({});
  const varnel::NdArrayPtr empty = ws().bframe_plot_a->volumeData();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->shape(), (varnel::Shape{0, 0, 0}));
  EXPECT_EQ(empty->dtype(), DType::UInt8);
  EXPECT_EQ(ws().bframe_plot_b->volumeData(), empty);

  // The flattened pair is shown whenever flattening is on, even when it is empty.
  w().oct_data = first;
  w().oct_data_flatten = indexVolume(3, 4, 5);
  EXPECT_EQ(ws()._getOctVolumeData().oct, first);
  setFlatten("Fitting");
  EXPECT_EQ(ws()._getOctVolumeData().oct, w().oct_data_flatten);
  w().oct_data_flatten = nullptr;
  EXPECT_EQ(ws()._getOctVolumeData().oct, nullptr);

  ws()._cached_octa_cmap = ws().bframeA_cmpbar->colorMap();
  ws()._last_browse_frame_idx = 7;
  ws()._invalidateVolumeCache();
  EXPECT_EQ(ws()._cached_volume_key, nullptr);
  EXPECT_EQ(ws()._cached_octa_cmap, nullptr);
  EXPECT_FALSE(ws()._cached_octa_lut);
  EXPECT_EQ(ws()._last_browse_frame_idx, -1);
}

// The plots get the volume once; only a new volume or an emptied cache hands it over again.
TEST_F(Redraw, TheVolumeIsHandedOverAgainOnlyWhenItChangedOrTheCacheWasEmptied) {
  loadScan(w(), indexVolume(3, 4, 5));
  redraw({});
  const varnel::NdArrayPtr shown = w().oct_data;
  // Mark the plots: a hand-over would replace the mark.
  const auto mark = std::make_shared<const NdArray>(DType::UInt8, varnel::Shape{1, 1, 1});
  const auto markPlots = [&] {
    ws().bframe_plot_a->setVolumeData(mark);
    ws().bframe_plot_b->setVolumeData(mark);
  };
  markPlots();
  redraw({});
  redraw(UpdateUIItems::all());
  EXPECT_EQ(ws().bframe_plot_a->volumeData(), mark) << "the same volume is not handed over twice";
  EXPECT_EQ(ws().bframe_plot_b->volumeData(), mark);

  ws()._invalidateVolumeCache();
  redraw({});
  EXPECT_EQ(ws().bframe_plot_a->volumeData(), shown) << "an emptied cache hands the volume over again";
  EXPECT_EQ(ws().bframe_plot_b->volumeData(), shown);

  markPlots();
  ws().reset_state();
  redraw({});
  EXPECT_EQ(ws().bframe_plot_a->volumeData(), shown) << "a reset empties the cache";

  markPlots();
  w().oct_data = indexVolume(3, 4, 5);  // equal values, another volume
  redraw({});
  EXPECT_EQ(ws().bframe_plot_a->volumeData(), w().oct_data);
  EXPECT_EQ(ws().bframe_plot_b->volumeData(), w().oct_data);
}

TEST_F(Redraw, BframesShowTheFrameInTheOctWindow) {
  loadScan(w(), frameVolume(3, 4, 5));
  setFrame(2);
  ws().ui.doubleSpinBox_bframeB_cmbar_high->setValue(0.2);  // window 0 .. 51
  redraw({.bframeA_oct = true, .bframeB_oct = true});
  const NdArray& a = ws().imgItem_bframe_oct_a->image();
  ASSERT_EQ(a.shape(), (varnel::Shape{4, 5}));
  EXPECT_NEAR(a.get(0), 10.0 / 51.0 * 255.0, 1e-3);
  // The fast cut reuses the very same image.
  EXPECT_TRUE(ws().imgItem_bframe_oct_b->image().sharesBufferWith(a));

  ws().bframe_b_type = "Slow";
  redraw({.bframeB_oct = true});
  const NdArray& slow = ws().imgItem_bframe_oct_b->image();
  ASSERT_EQ(slow.shape(), (varnel::Shape{4, 3}));  // rows x frames
  EXPECT_NEAR(slow.at(0, 2), 20.0 / 51.0 * 255.0, 1e-3);
}

TEST_F(Redraw, SlowCutPastTheLastColumnStaysOnTheLastColumn) {
  loadScan(w(), indexVolume(9, 2, 3));
  setFrame(8);  // eight frames, three columns
  ws().bframe_b_type = "Slow";
  redraw({.bframeB_oct = true, .bframeB_curve = true});
  const NdArray& slow = ws().imgItem_bframe_oct_b->image();
  ASSERT_EQ(slow.shape(), (varnel::Shape{2, 9}));
  const NdArray expected = varnel::DataProcessing::mat2gray(
      NdArray::fromVector<double>({1}, {w().oct_data->at(4, 1, 2)}), std::pair{0.0, 255.0});
  EXPECT_FLOAT_EQ(static_cast<float>(slow.at(1, 4)), static_cast<float>(expected.get(0) * 255.0));
  EXPECT_EQ(ws().bframe_plot_b->curveCount(), 13);
  EXPECT_EQ(ws().bframe_plot_b->curve(0).size(), 9);
}

TEST_F(Redraw, OctaOverlayTakesItsColoursFromTheCachedTable) {
  loadScan(w(), frameVolume(2, 3, 3), frameVolume(2, 3, 3));
  setFrame(2);  // the OCTA frame holds 10 everywhere
  ws().ui.doubleSpinBox_bframeA_cmbar_high->setValue(0.039);  // just below 10 / 255
  redraw({.bframeA_octa = true});
  const NdArray& rgba = ws().imgItem_bframe_octa_a->image();
  ASSERT_EQ(rgba.shape(), (varnel::Shape{3, 3, 4}));
  const QRgb top = ws().bframeA_cmpbar->colorMap()->lookupTable(256)[255];
  EXPECT_EQ(rgba.get(0), qRed(top));
  EXPECT_EQ(rgba.get(2), qBlue(top));
  EXPECT_EQ(rgba.get(3), 255);  // strong signal: opaque
  const varnel::ColorMapPtr used = ws()._cached_octa_cmap;
  EXPECT_EQ(used, ws().bframeA_cmpbar->colorMap());

  // Same map: the table is kept; another map object: rebuilt.
  redraw({.bframeA_octa = true});
  EXPECT_EQ(ws()._cached_octa_cmap, used);
  ws().bframeA_cmpbar->setColorMap(varnel::ColorMap::get("turbo"));
  redraw({.bframeA_octa = true});
  EXPECT_EQ(ws()._cached_octa_cmap, ws().bframeA_cmpbar->colorMap());
  EXPECT_EQ(*ws()._cached_octa_lut, ws().bframeA_cmpbar->colorMap()->lookupTable(256));

  // Frame 1 holds 0: transparent. Unchecked box: no overlay.
  setFrame(1);
  redraw({.bframeA_octa = true});
  EXPECT_EQ(ws().imgItem_bframe_octa_a->image().get(3), 0);
  {
    const QSignalBlocker quiet(w().ui.checkBox_OCTA);
    w().ui.checkBox_OCTA->setChecked(false);
  }
  redraw({.bframeA_octa = true});
  EXPECT_TRUE(ws().imgItem_bframe_octa_a->isEmpty());
}

TEST_F(Redraw, BoundaryRowsTakeTheFlattenOffsetWhileFlattened) {
  loadScan(w(), indexVolume(2, 50, 3), nullptr, 20);
  setFrame(2);
  curve("ILM") = NdArray::fromVector<float>({2, 3}, {5, 6, 7, 8, NAN, 10});
  const int ilm = 1;  // position in the record
  struct Case {
    QString flatten;
    std::variant<double, NdArray> offset;
    std::vector<double> ilmRow;
  };
  const std::vector<Case> cases{
      {"None", 4.0, {8, NAN, 10}},
      {"Fitting", 4.0, {12, NAN, 14}},
      {"Fitting", NdArray::fromVector<float>({2, 3}, {0, 0, 0, 1, 2, 3}), {9, NAN, 13}},
  };
  for (const Case& c : cases) {
    setFlatten(c.flatten);
    w().gCurve_data->flatten_offset = c.offset;
    redraw({.bframeA_curve = true, .bframeB_curve = true});
    for (varnel::CurveEditorPlot* plot : {ws().bframe_plot_a, ws().bframe_plot_b}) {
      ASSERT_EQ(plot->curveCount(), 14);
      const NdArray row = plot->curve(ilm);
      ASSERT_EQ(row.size(), 3);
      for (int i = 0; i < 3; ++i) {
        if (std::isnan(c.ilmRow[static_cast<std::size_t>(i)]))
          EXPECT_TRUE(std::isnan(row.get(i)));
        else
          EXPECT_EQ(row.get(i), c.ilmRow[static_cast<std::size_t>(i)]) << c.flatten.toStdString() << " column " << i;
      }
    }
  }
  EXPECT_EQ(ws().bframe_plot_a->volumeGCurves(), w().gCurve_data);

  // The slow cut shows one column across the frames, shifted by that column's offsets.
  ws().bframe_b_type = "Slow";
  setFrame(1);
  redraw({.bframeB_curve = true});
  EXPECT_EQ(ws().bframe_plot_b->curve(ilm).toDoubles(), (std::vector<double>{5, 9}));
}

// A boundary not traced yet (no value below row 1) lies flat on row 0 while
// flattened: B-frame A asks this of the frame's row, B-frame B of the whole layer.
TEST_F(Redraw, AnUntracedBoundaryTakesNoFlattenOffset) {
  loadScan(w(), indexVolume(2, 50, 3), nullptr, 20);
  setFrame(2);
  setFlatten("Fitting");
  w().gCurve_data->flatten_offset = 4.0;
  const int ilm = 1;
  struct Case {
    const char* what;
    NdArray layer;
    std::vector<double> bframeA, bframeB;
  };
  const std::vector<Case> cases{
      {"traced in another frame", NdArray::fromVector<float>({2, 3}, {5, 6, 7, 0, 0, 0}), {0, 0, 0}, {4, 4, 4}},
      {"all zero", NdArray(DType::Float32, {2, 3}), {0, 0, 0}, {0, 0, 0}},
      {"rows 0 and 1 only", NdArray::fromVector<float>({2, 3}, {1, 0, 1, 0, 1, 0}), {0, 1, 0}, {0, 1, 0}},
  };
  for (const Case& c : cases) {
    curve("ILM") = c.layer;
    redraw({.bframeA_curve = true, .bframeB_curve = true});
    EXPECT_EQ(ws().bframe_plot_a->curve(ilm).toDoubles(), c.bframeA) << c.what;
    EXPECT_EQ(ws().bframe_plot_b->curve(ilm).toDoubles(), c.bframeB) << c.what;
  }
  // Nor does its en-face height map take an offset map.
  w().gCurve_data->flatten_offset = NdArray::fromVector<float>({2, 3}, {0, 0, 0, 0, 0, 30});
  curve("ILM") = NdArray(DType::Float32, {2, 3});
  curve("ILM").set(0, 1);  // one row-1 value keeps the map from being constant
  redraw({.enfaceA_img = true});
  const NdArray& image = ws().imgItem_enface->image();
  ASSERT_FALSE(image.empty());
  EXPECT_FLOAT_EQ(static_cast<float>(image.get(0)), 0.0f);  // row 1: the lowest height
  EXPECT_FLOAT_EQ(static_cast<float>(image.get(image.size() - 1)), 255.0f);
}

TEST_F(Redraw, BoundariesThatCannotBeDrawnKeepTheirPlaceAndAreReportedOnce) {
  loadScan(w(), indexVolume(2, 10, 3), nullptr, 5);
  w().gCurve_data->setCurve("FLUID", NdArray(DType::Float32, {2, 3}));  // no row in the layer panel
  setFrame(2);
  testsupport::LogCapture log;
  redraw({.bframeA_curve = true, .bframeB_curve = true});
  redraw({.bframeA_curve = true, .bframeB_curve = true});
  const int count = static_cast<int>(w().gCurve_data->curves.size());
  ASSERT_EQ(ws().bframe_plot_a->curveCount(), count);
  EXPECT_EQ(ws().bframe_plot_a->curve(count - 1).size(), 0);  // FLUID
  EXPECT_EQ(ws().bframe_plot_a->curve(count - 2).size(), 3);  // CHOROID
  EXPECT_EQ(log.count(kCategory, QtWarningMsg, "The boundary FLUID has no row in the layer panel"), 1);
  // A new scan may report again.
  ws()._invalidateVolumeCache();
  redraw({.bframeA_curve = true});
  EXPECT_EQ(log.count(kCategory, QtWarningMsg, "The boundary FLUID"), 2);

  // A layer of another shape makes the record one of another volume: no layer of it is drawn.
  curve("ILM") = NdArray(DType::Float32, {1, 3});
  redraw({.bframeA_curve = true, .bframeB_curve = true});
  redraw({.bframeA_curve = true, .bframeB_curve = true});
  EXPECT_EQ(ws().bframe_plot_a->curveCount(), 0);
  EXPECT_EQ(ws().bframe_plot_b->curveCount(), 0);
  EXPECT_EQ(log.count(kCategory, QtWarningMsg, "The boundaries whose layer ILM is of shape (1, 3), not (2, 3), do not fit"), 1);
}

// Every view draws the record of the scan held or nothing: boundaries of
// another volume size (held by a workspace drop, to be saved) are drawn in
// none, and the frame indicator is not scaled by their map.
TEST_F(Redraw, BoundariesOfAnotherVolumeAreDrawnInNoView) {
  loadScan(w(), indexVolume(4, 10, 6), nullptr, 5);
  const varnel::CurveRecordPtr own = w().gCurve_data;
  curve("ILM") = NdArray::full(DType::Float32, {4, 6}, 3);
  curve("ILM").set(0, 4);
  setFrame(4);
  // Interpolation marks of the scan's own frames and columns.
  ws().interp_key_curve_ranges = std::map<std::string, NdArray>{{"ILM", NdArray::full(DType::UInt8, {4, 6}, 1)}};
  const auto views = [&] {
    ws().StrataEditor::onTabChanged(true);
    ws().isTranspose = true;
    ws().indicatorDirection = 0;
    redraw({.enfaceA_img = true, .enfaceA_indicators = true, .enfaceA_interp = true, .enfaceB_img = true});
    ws().isTranspose = false;
    ws().indicatorDirection = 1;
    return std::tuple{ws().bframe_plot_a->curveCount(), ws().bframe_plot_b->curveCount(),
                      ws().imgItem_enface->isEmpty() && ws().imgItem_enface_interp_line->isEmpty(),
                      ws().enface_plot->indicatorItem()->isVisible()};
  };
  EXPECT_EQ(views(), std::tuple(14, 14, false, true));
  EXPECT_FALSE(ws().imgItem_enface_interp_line->isEmpty());
  EXPECT_EQ(ws().enface_plot->indicatorPos(), (QList<double>{6, 6}));  // 4 frames on a side of 6

  // The boundaries of a scan of 20 frames, 10 rows and 30 columns.
  auto other = std::make_shared<varnel::CurveRecord>(*varnel::DataProcessing::create_zero_curve_dict(20, 10, 30).at("None_012"));
  other->setCurve("ILM", NdArray::full(DType::Float32, {20, 30}, 2));
  (*w().held_scan.store.records)["None_012"] = w().gCurve_data = other;
  EXPECT_EQ(views(), std::tuple(0, 0, true, false));

  // Of the volume size shown, but a layer of other frames: no view draws any of it either.
  w().gCurve_data = own;
  curve("NFLGCL") = NdArray(DType::Float32, {3, 6});
  EXPECT_EQ(views(), std::tuple(0, 0, true, false));
}

// With boundaries alone, loaded as a user loads them, both B-frames frame
// the same rows, those of the scan's frame: the same curve stands at the
// same height in both, whatever the ROI lines and the curves span.
TEST_F(Redraw, WithBoundariesAloneBothBframesFrameTheFrameRows) {
  ws().drawsOnTabChange = true;
  w().resize(1200, 800);
  w().show();
  varnel::CurveRecord record = *varnel::DataProcessing::create_zero_curve_dict(3, 40, 16).at("None_012");
  record.setCurve("ILM", NdArray::full(DType::Float32, {3, 16}, 12));
  record.setCurve("RPEBM", NdArray::full(DType::Float32, {3, 16}, 30));
  const std::string file = f.root.filePath("lines.vrn").toStdString();
  varnel::FileIO::write_curve_vrn_file(file, record);
  w().load_droped_file(QString::fromStdString(file), "seg");
  ASSERT_EQ(w().oct_data, nullptr);
  ASSERT_NE(w().drawnRecord(), nullptr);
  QCoreApplication::processEvents();
  // The views are of one size: the same rows in view stand at the same heights.
  ASSERT_EQ(ws().bframe_plot_a->vb()->size(), ws().bframe_plot_b->vb()->size());
  const auto rowsInView = [](varnel::CurveEditorPlot* plot) {
    const QRectF range = plot->vb()->viewRange();
    return std::pair{range.top(), range.bottom()};
  };
  const auto framed = [&](varnel::CurveEditorPlot* plot, double across, double rows = 40) {
    const QRectF range = plot->vb()->viewRange().adjusted(-1e-6, -1e-6, 1e-6, 1e-6);
    // The whole frame in view, filling it along one axis (the aspect is locked).
    return range.contains(QRectF(0, 0, across, rows)) && (range.height() < rows + 0.5 || range.width() < across + 0.5);
  };
  EXPECT_EQ(rowsInView(ws().bframe_plot_a), rowsInView(ws().bframe_plot_b));
  EXPECT_TRUE(framed(ws().bframe_plot_a, 16)) << rowsInView(ws().bframe_plot_a).first;
  EXPECT_TRUE(framed(ws().bframe_plot_b, 16)) << rowsInView(ws().bframe_plot_b).first;

  // The slow cut has the frames across.
  ws().ui.pushButton_bframe_type->click();
  ASSERT_EQ(ws().bframe_b_type, "Slow");
  EXPECT_TRUE(framed(ws().bframe_plot_b, 3));
  // A volume on show frames its picture again.
  ws().ui.pushButton_bframe_type->click();
  loadScan(w(), indexVolume(2, 24, 10));
  ws().StrataEditor::onTabChanged(true);
  EXPECT_TRUE(framed(ws().bframe_plot_a, 10, 24));
  EXPECT_TRUE(framed(ws().bframe_plot_b, 10, 24));
}

// A boundary value off the frame's rows (what devices store where an A-scan
// has no boundary, or a damaged file holds) is a gap in every view, like NaN,
// and decides no range: the curve's extent, the en-face grey range. The
// record keeps the value as read.
TEST_F(Redraw, BoundaryValuesOffTheFrameAreGapsInEveryView) {
  loadScan(w(), indexVolume(2, 50, 8), nullptr, 40);
  const float kFltMax = std::numeric_limits<float>::max();
  const std::vector<float> values{10, kFltMax, 3.4e38f, 1e5f, -1e30f, 1e30f, INFINITY, 20};
  std::vector<float> layer(values);
  layer.insert(layer.end(), values.begin(), values.end());
  curve("ILM") = NdArray::fromVector<float>({2, 8}, layer);
  setFrame(2);
  ws().StrataEditor::onTabChanged(true);
  const int ilm = 1;
  for (varnel::CurveEditorPlot* plot : {ws().bframe_plot_a, ws().bframe_plot_b}) {
    const std::vector<double> row = plot->curve(ilm).toDoubles();
    ASSERT_EQ(row.size(), 8u);
    EXPECT_EQ(row[0], 10);
    EXPECT_EQ(row[7], 20);
    for (std::size_t c = 1; c < 7; ++c) EXPECT_TRUE(std::isnan(row[c])) << "column " << c;
    // The curve spans the rows it lies on, 10 to 20: the view fits the image, not 3.4e38 rows.
    EXPECT_NEAR(plot->curveItem(ilm)->boundingRect().center().y(), 15, 0.5);
  }
  // En face: row 10 (height 2 - 10) is the top of the grey range, row 20 its bottom; the others are gaps.
  const NdArray& image = ws().imgItem_enface->image();
  ASSERT_EQ(image.shape(), (varnel::Shape{8, 8}));
  EXPECT_FLOAT_EQ(static_cast<float>(image.at(0, 0)), 255.0f);
  EXPECT_FLOAT_EQ(static_cast<float>(image.at(0, 7)), 0.0f);
  for (std::int64_t c = 1; c < 7; ++c) EXPECT_TRUE(std::isnan(image.at(0, c))) << "column " << c;
  EXPECT_EQ(curve("ILM").at(1, 1), kFltMax) << "the record keeps the value as read";
  EXPECT_EQ(curve("ILM").at(1, 4), -1e30f);

  // Flattened, the whole layer takes the offset only for a row below 1 on the frame.
  curve("ILM") = NdArray::fromVector<float>({2, 8}, {0, 0, 0, 0, 0, 0, 0, kFltMax, 0, 0, 0, 0, 0, 0, 0, 0});
  setFlatten("Fitting");
  w().gCurve_data->flatten_offset = 4.0;
  w().oct_data_flatten = w().oct_data;
  redraw({.bframeB_curve = true});
  EXPECT_EQ(ws().bframe_plot_b->curve(ilm).toDoubles(), std::vector<double>(8, 0.0));
}

TEST_F(Redraw, AnOctaThatDoesNotFitIsNotDrawn) {
  loadScan(w(), indexVolume(2, 10, 3), indexVolume(2, 10, 4));
  testsupport::LogCapture log;
  redraw({.bframeA_oct = true, .bframeA_octa = true});
  EXPECT_FALSE(ws().imgItem_bframe_oct_a->isEmpty());
  EXPECT_TRUE(ws().imgItem_bframe_octa_a->isEmpty());
  EXPECT_EQ(log.count(kCategory, QtWarningMsg, "The OCTA volume (2, 10, 4) does not fit the OCT volume (2, 10, 3)"), 1);
}

// ---------------------------------------------------------------- en face

TEST_F(Redraw, EnfaceShowsTheSlabHeightMapSquaredWithTheIndicatorScaled) {
  loadScan(w(), indexVolume(100, 8, 400), nullptr, 3);
  NdArray& ilm = curve("ILM");
  float* p = ilm.data<float>();
  for (std::int64_t i = 0; i < ilm.size(); ++i) p[i] = static_cast<float>(i % 400 % 7);
  setFrame(25);
  redraw(UpdateUIItems::all());
  const NdArray& image = ws().imgItem_enface->image();
  ASSERT_EQ(image.shape(), (varnel::Shape{400, 400}));
  EXPECT_DOUBLE_EQ(ws()._enface_frame_scale, 4.0);
  EXPECT_EQ(ws().enface_plot->indicatorPos(), (QList<double>{100, 100}));
  // Higher rows (smaller values) are brighter: column 0 (row 0) is the top of the range.
  EXPECT_FLOAT_EQ(static_cast<float>(image.at(0, 0)), 255.0f);
  EXPECT_FLOAT_EQ(static_cast<float>(image.at(0, 6)), 0.0f);
  EXPECT_DOUBLE_EQ(ws().imgItem_enface->levelHigh(), 255.0);
  EXPECT_TRUE(ws()._enface_indicator_ready);
  EXPECT_EQ(ws().enface_plot->direction(), 1);
  EXPECT_FALSE(ws().enface_plot->isTransposed());
}

TEST_F(Redraw, TransposedEnfaceAndItsInterpolationOverlay) {
  loadScan(w(), indexVolume(2, 8, 4), nullptr, 3);
  curve("ILM") = NdArray::fromVector<float>({2, 4}, {1, 2, 3, 4, 5, 6, 7, 8});
  ws().isTranspose = true;
  ws().indicatorDirection = 0;
  std::map<std::string, NdArray> marks{{"ILM", NdArray::fromVector<std::uint8_t>({2, 4}, {0, 0, 0, 1, 0, 0, 0, 0})}};
  ws().interp_key_curve_ranges = marks;
  redraw({.enfaceA_img = true, .enfaceA_indicators = true, .enfaceA_interp = true});
  // Columns run down after the transpose: pixel (3, 0) is column 3 of frame 0.
  const NdArray& image = ws().imgItem_enface->image();
  ASSERT_EQ(image.shape(), (varnel::Shape{4, 4}));
  EXPECT_FLOAT_EQ(static_cast<float>(image.at(3, 0)), 255.0f * 4.0f / 7.0f);
  const NdArray& overlay = ws().imgItem_enface_interp_line->image();
  ASSERT_EQ(overlay.shape(), (varnel::Shape{4, 4, 4}));
  EXPECT_EQ(overlay.get((3 * 4 + 0) * 4 + 3), 255);  // marked: opaque
  EXPECT_EQ(overlay.get((3 * 4 + 0) * 4 + 1), 0);    // magenta
  EXPECT_EQ(overlay.get((2 * 4 + 0) * 4 + 3), 0);
  EXPECT_TRUE(ws().enface_plot->isTransposed());
  EXPECT_EQ(ws().enface_plot->direction(), 0);

  ws().interp_key_curve_ranges.reset();
  redraw({.enfaceA_interp = true});
  EXPECT_TRUE(ws().imgItem_enface_interp_line->isEmpty());
}

TEST_F(Redraw, BrowsingOnlyMovesTheIndicatorOnceItWasPlaced) {
  loadScan(w(), indexVolume(4, 8, 8), nullptr, 3);
  setFrame(2);
  // Before any full placement, browse mode places everything.
  redraw({.enfaceA_indicators = true}, /*browse=*/true);
  EXPECT_TRUE(ws()._enface_indicator_ready);
  ws().isTranspose = true;
  setFrame(3);
  redraw({.enfaceA_indicators = true}, true);
  EXPECT_EQ(ws().enface_plot->indicatorPos(), (QList<double>{6, 6}));  // 4 frames on a side of 8
  EXPECT_FALSE(ws().enface_plot->isTransposed());  // not touched while browsing

  // An outer blocker stays in force after the redraw.
  ws().enface_plot->blockSignals(true);
  redraw({.enfaceA_indicators = true});
  EXPECT_TRUE(ws().enface_plot->signalsBlocked());
  ws().enface_plot->blockSignals(false);
  redraw({.enfaceA_indicators = true});
  EXPECT_FALSE(ws().enface_plot->signalsBlocked());

  w().gCurve_data = nullptr;
  redraw({.enfaceA_indicators = true}, true);
  EXPECT_FALSE(ws()._enface_indicator_ready);
  EXPECT_FALSE(ws().enface_plot->indicatorItem()->isVisible());
}

TEST_F(Redraw, BrowseRedrawDrawsEachFrameOnce) {
  loadScan(w(), indexVolume(4, 8, 8), indexVolume(4, 8, 8), 3);
  setFrame(2);
  ws().calls.clear();
  ws().StrataEditor::_refreshBrowseFrame();
  ws().StrataEditor::_refreshBrowseFrame();
  ASSERT_EQ(ws().calls.size(), 1u);
  EXPECT_EQ(ws().calls[0].items, (UpdateUIItems{.bframeA_oct = true,
                                                .bframeA_curve = true,
                                                .bframeB_oct = true,
                                                .bframeA_octa = true,
                                                .bframeB_curve = true,
                                                .enfaceA_indicators = true}));
  EXPECT_TRUE(ws().calls[0].flag1);
  EXPECT_EQ(ws()._last_browse_frame_idx, 1);
}

}  // namespace
}  // namespace scan_studio::testing
