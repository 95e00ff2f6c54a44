// What the 3-D scene draws, read back from a real OpenGL frame.
#include "varnel_ext_scan_studio/StrataEditor/BoundarySurfaceScene.h"

#include <QImage>
#include <QTest>
#include <QWidget>

#include <vtkActor.h>
#include <vtkCamera.h>
#include <vtkCallbackCommand.h>
#include <vtkLookupTable.h>
#include <vtkPolyData.h>
#include <vtkProperty.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/core/NdArray.h"
#include "host/gui/VtkOpenGLWidget.h"
#include "tests/ext/StrataEditor/SceneTestSupport.h"
#include "tests/support/VtkMessageCapture.h"
#include "varnel_ext_scan_studio/StrataEditor/DefaultCamera.h"
#include "varnel_ext_scan_studio/StrataEditor/GridSurfaceMapper.h"
#include "varnel_ext_scan_studio/StrataEditor/LightPresets.h"
#include "varnel_ext_scan_studio/StrataEditor/SurfaceFromImage.h"

namespace scan_studio {
namespace {

using varnel::NdArray;

enum class Hue { Background, Red, Green, Blue, Magenta, Other };

// Hue of a lit pixel: the channels the colour has stand clearly above those it lacks.
Hue hueOf(QColor c) {
  const int r = c.red(), g = c.green(), b = c.blue();
  if (std::abs(r - 43) <= 3 && std::abs(g - 43) <= 3 && std::abs(b - 43) <= 3) return Hue::Background;
  const auto strong = [](int v, int a, int b2) { return v > 2 * std::max(a, b2) + 20; };
  if (strong(r, g, b)) return Hue::Red;
  if (strong(g, r, b)) return Hue::Green;
  if (strong(b, r, g)) return Hue::Blue;
  if (r > 3 * g + 20 && b > 3 * g + 20) return Hue::Magenta;
  return Hue::Other;
}

// Share of the pixels in a rectangle (fractions of the image) with the given hue.
double share(const QImage& image, QRectF part, Hue hue) {
  const QRect r(int(part.x() * image.width()), int(part.y() * image.height()), int(part.width() * image.width()),
                int(part.height() * image.height()));
  int hits = 0;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) hits += hueOf(image.pixelColor(x, y)) == hue ? 1 : 0;
  return double(hits) / (r.width() * r.height());
}

// A picture against one of every grid square drawn, of the same size: the
// pixels whose colours differ by more than a slight shading step, and the
// green ones of the full picture (a green surface's).
struct Compared {
  int differ = 0;
  int green = 0;
};
Compared againstFull(const QImage& picture, const QImage& full) {
  Compared compared;
  for (int y = 0; y < full.height(); ++y)
    for (int x = 0; x < full.width(); ++x) {
      const QColor a = picture.pixelColor(x, y), b = full.pixelColor(x, y);
      compared.green += hueOf(b) == Hue::Green ? 1 : 0;
      compared.differ +=
          std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) > 24;
    }
  return compared;
}

double meanBrightness(const QImage& image) {
  double sum = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) sum += qGray(image.pixel(x, y));
  return sum / (image.width() * image.height());
}

// A 3:2 window: the square surfaces fill the middle and leave background on
// both sides. The scene times its frames by a clock of fixed rates.
class BoundarySurfaceRenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scene_.setClock(clock_);
    window_ = std::make_unique<QWidget>();
    window_->resize(240, 160);
    view_ = new varnel::VtkOpenGLWidget(window_.get());
    view_->setGeometry(0, 0, 240, 160);
    scene_.addLayer("ILM");
    scene_.addLayer("RPEBM");
    view_->renderWindow()->AddRenderer(scene_.renderer());
    applyLightPreset(scene_.renderer(), "Headlight");
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }
  void TearDown() override {
    window_.reset();
    EXPECT_TRUE(messages_.messages().empty()) << messages_.first();
  }

  QImage draw() {
    applyDefaultCamera(scene_.renderer());
    view_->renderWindow()->Render();
    return view_->grabFramebuffer();
  }

  // The view at another size, once its renderer has it.
  void resizeView(int width, int height) {
    window_->resize(width, height);
    view_->setGeometry(0, 0, width, height);
    ASSERT_TRUE(QTest::qWaitFor([&] {
      const int* size = scene_.renderer()->GetSize();
      return size[0] == width && size[1] == height;
    }));
  }

  // Three 256 x 256 surfaces (`grid`, made when `first`) in a 480 x 320
  // view: as fine as the screen shows them is every grid square. The
  // scene's requests for the next frame and for a rest counted.
  static constexpr const char* kWavingKeys[] = {"ILM", "RPEBM", "BM"};
  void showWavingLayers(NdArray& grid, bool first = true) {
    if (first) {
      ASSERT_NO_FATAL_FAILURE(resizeView(480, 320));
      grid = rowWaves(256, 256, 5.0F, 3.0F, 0.05F);
      scene_.addLayer("BM");
      scene_.hideSlabSurface();
    }
    for (const char* key : kWavingKeys) scene_.showLayerSurface(key, grid, {0.0, 1.0, 0.0});
    if (!first) return;
    applyDefaultCamera(scene_.renderer());
    scene_.setRefineRequest([this] { ++refines_; });
    scene_.setRestRequest([this] { ++rests_; });
  }
  // The picture with every grid square of every surface drawn, in one
  // frame; the scene is screen-bound again after it.
  QImage everySquareDrawn() {
    scene_.setScreenBound(false);
    scene_.setRestStepMs(std::numeric_limits<double>::infinity());
    scene_.drawFullDetailNext();
    view_->renderWindow()->Render();
    scene_.setScreenBound(true);
    scene_.setRestStepMs(BoundarySurfaceScene::kRestStepMs);
    return view_->grabFramebuffer();
  }
  // The picture shown now (ILM's in it green) against everySquareDrawn(),
  // and the pixels of either.
  void compareWithEverySquareDrawn(Compared& compared, int& area) {
    const QImage shown = view_->grabFramebuffer();
    const QImage full = everySquareDrawn();
    ASSERT_EQ(mapperOf("ILM")->lastDrawn().stride, 1);
    ASSERT_EQ(shown.size(), full.size());
    compared = againstFull(shown, full);
    area = full.width() * full.height();
    EXPECT_GT(compared.green, area / 4);
  }
  GridSurfaceMapper* mapperOf(const char* key) { return static_cast<GridSurfaceMapper*>(scene_.layerMapper(key)); }

  // rows x columns heights waving along each row, every row alike: `mean`
  // plus or minus `amplitude`, `frequency` radians per column.
  static NdArray rowWaves(int rows, int columns, float mean, float amplitude, float frequency) {
    NdArray h(varnel::DType::Float32, {rows, columns});
    for (int i = 0; i < rows * columns; ++i)
      h.data<float>()[i] = mean + amplitude * std::sin(frequency * static_cast<float>(i % columns));
    return h;
  }

  // side x side heights (40 x 40 unless told): `left` in the first half of
  // the columns, `right` in the second.
  static NdArray halves(float left, float right, int side = 40) {
    NdArray h(varnel::DType::Float32, {side, side});
    for (int i = 0; i < side * side; ++i) h.data<float>()[i] = i % side < side / 2 ? left : right;
    return h;
  }

  // Blue for the lower half of the scalar range, red for the upper.
  static NdArray blueToRed() {
    NdArray colours(varnel::DType::UInt8, {256, 3});
    for (int i = 0; i < 256; ++i) colours.data<std::uint8_t>()[3 * i + (i < 128 ? 2 : 0)] = 255;
    return colours;
  }

  testsupport::VtkMessageCapture messages_;
  std::shared_ptr<testing::ModelClock> clock_ = std::make_shared<testing::ModelClock>();
  int refines_ = 0, rests_ = 0;
  BoundarySurfaceScene scene_;
  std::unique_ptr<QWidget> window_;
  varnel::VtkOpenGLWidget* view_ = nullptr;
};

// Seen from above, the second image axis runs to the right: the low half
// (blue through the map) on the left, the high half (red) on the right.
TEST_F(BoundarySurfaceRenderTest, SlabSurfaceIsColouredThroughTheMapOverItsRange) {
  scene_.showSlabSurface(halves(0, 10), BoundarySurfaceScene::makeLookupTable(blueToRed()), 0.0, 1.0);
  const QImage image = draw();
  EXPECT_GT(share(image, {0.30, 0.2, 0.15, 0.6}, Hue::Blue), 0.9);
  EXPECT_GT(share(image, {0.55, 0.2, 0.15, 0.6}, Hue::Red), 0.9);
  EXPECT_GT(share(image, {0.0, 0.0, 0.1, 1.0}, Hue::Background), 0.9);
  EXPECT_GT(share(image, {0.9, 0.0, 0.1, 1.0}, Hue::Background), 0.9);

  // A narrower range puts both halves into the map's upper half.
  scene_.showSlabSurface(halves(0, 10), BoundarySurfaceScene::makeLookupTable(blueToRed()), -1.0, 0.0);
  EXPECT_GT(share(draw(), {0.30, 0.2, 0.15, 0.6}, Hue::Red), 0.9);
}

// All curves: the upper layer covers the lower one except where it has a gap.
TEST_F(BoundarySurfaceRenderTest, LayerSurfacesShowTheirColoursAndGapsShowWhatLiesBelow) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  scene_.hideSlabSurface();
  scene_.showLayerSurface("ILM", halves(nan, 20), {1.0, 0.0, 1.0});
  scene_.showLayerSurface("RPEBM", halves(5, 5), {0.0, 1.0, 0.0});
  const QImage image = draw();
  EXPECT_GT(share(image, {0.30, 0.2, 0.15, 0.6}, Hue::Green), 0.9);
  EXPECT_GT(share(image, {0.55, 0.2, 0.15, 0.6}, Hue::Magenta), 0.9);

  scene_.hideLayerSurface("ILM");
  EXPECT_GT(share(draw(), {0.55, 0.2, 0.15, 0.6}, Hue::Green), 0.9);
}

TEST_F(BoundarySurfaceRenderTest, TheAmbientPresetDimsTheSurfaceAndStudioLightsIt) {
  scene_.hideSlabSurface();
  scene_.showLayerSurface("RPEBM", halves(5, 5), {1.0, 1.0, 1.0});
  const double headlight = meanBrightness(draw());
  applyLightPreset(scene_.renderer(), "Ambient");
  const double ambient = meanBrightness(draw());
  applyLightPreset(scene_.renderer(), "Studio");
  const double studio = meanBrightness(draw());
  EXPECT_LT(ambient, 0.5 * headlight);
  EXPECT_GT(studio, 2 * ambient);
}

TEST_F(BoundarySurfaceRenderTest, ClearedSceneShowsOnlyTheBackground) {
  scene_.showSlabSurface(halves(0, 10), BoundarySurfaceScene::makeLookupTable(blueToRed()), 0.0, 1.0);
  draw();
  scene_.clearSurfaces();
  EXPECT_GT(share(draw(), {0.0, 0.0, 1.0, 1.0}, Hue::Background), 0.999);
}


// The first frame of the slab surface also builds what layer surfaces will
// need; it leaves no trace: the same props afterwards, the same picture as
// the next frame.
TEST_F(BoundarySurfaceRenderTest, TheFirstSlabFrameLeavesTheSceneAsItWas) {
  scene_.showSlabSurface(halves(0, 10), BoundarySurfaceScene::makeLookupTable(blueToRed()), 0.0, 1.0);
  const int props = scene_.renderer()->GetViewProps()->GetNumberOfItems();
  const QImage first = draw();
  EXPECT_EQ(scene_.renderer()->GetViewProps()->GetNumberOfItems(), props);
  EXPECT_EQ(first, draw());
}

// A hidden layer surface made ahead has its buffers built by frames at rest
// without a pixel of it showing, nor a prop left behind: here a green one
// amid the slab surface's heights, where it would show wherever it were drawn.
TEST_F(BoundarySurfaceRenderTest, LayerBuffersBuiltAheadLeaveThePictureAsItWas) {
  scene_.showSlabSurface(halves(0, 10), BoundarySurfaceScene::makeLookupTable(blueToRed()), 0.0, 1.0);
  const QImage before = draw();
  const int props = scene_.renderer()->GetViewProps()->GetNumberOfItems();
  scene_.stageLayerSurfaces({{"ILM", BoundarySurfaceScene::makeSurface(halves(5, 5)), 1, {0.0, 1.0, 0.0}}});
  QImage after;
  for (int frame = 0; frame < 5 && scene_.warmedLayers().empty(); ++frame) {
    scene_.drawFullDetailNext();
    after = draw();
  }
  EXPECT_EQ(scene_.warmedLayers(), std::vector<std::string>{"ILM"});
  EXPECT_FALSE(scene_.layerActor("ILM")->GetVisibility());
  EXPECT_EQ(scene_.renderer()->GetViewProps()->GetNumberOfItems(), props);
  EXPECT_EQ(after, before);
}

// Drawn at every fourth row and column, a surface keeps its extent and colour,
// and its gaps still show what lies below.
TEST_F(BoundarySurfaceRenderTest, ACoarseDrawingKeepsExtentColourAndGaps) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  vtkNew<GridSurfaceMapper> mapper;
  mapper->SetInputData(createSurfaceFromImage(halves(nan, 20)));
  mapper->ScalarVisibilityOff();
  mapper->setStride(4);
  vtkNew<vtkActor> coarse;
  coarse->SetMapper(mapper);
  coarse->GetProperty()->SetColor(1.0, 0.0, 1.0);
  scene_.renderer()->AddActor(coarse);
  scene_.hideSlabSurface();
  scene_.showLayerSurface("RPEBM", halves(5, 5), {0.0, 1.0, 0.0});
  const QImage image = draw();
  EXPECT_GT(share(image, {0.30, 0.2, 0.15, 0.6}, Hue::Green), 0.9);
  EXPECT_GT(share(image, {0.55, 0.2, 0.15, 0.6}, Hue::Magenta), 0.9);
  EXPECT_GT(share(image, {0.0, 0.0, 0.1, 1.0}, Hue::Background), 0.9);
  EXPECT_GT(share(image, {0.9, 0.0, 0.1, 1.0}, Hue::Background), 0.9);
  scene_.renderer()->RemoveActor(coarse);
}

// The slab surface drawn at every fourth row and column keeps its colour map
// and scalar range: the same halves as when drawn in full.
TEST_F(BoundarySurfaceRenderTest, ACoarseSlabSurfaceKeepsItsColourMapAndRange) {
  vtkNew<GridSurfaceMapper> mapper;
  mapper->SetInputData(createSurfaceFromImage(halves(0, 10)));
  mapper->SetLookupTable(BoundarySurfaceScene::makeLookupTable(blueToRed()));
  mapper->setStride(4);
  vtkNew<vtkActor> coarse;
  coarse->SetMapper(mapper);
  scene_.renderer()->AddActor(coarse);
  scene_.hideSlabSurface();
  const struct {
    double low, high;
    Hue left, right;
  } cases[] = {{0.0, 1.0, Hue::Blue, Hue::Red}, {-1.0, 0.0, Hue::Red, Hue::Red}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.low);
    mapper->SetScalarRange(c.low, c.high);
    const QImage image = draw();
    ASSERT_EQ(mapper->lastDrawn().stride, 4);
    EXPECT_GT(share(image, {0.30, 0.2, 0.15, 0.6}, c.left), 0.9);
    EXPECT_GT(share(image, {0.55, 0.2, 0.15, 0.6}, c.right), 0.9);
  }
  scene_.renderer()->RemoveActor(coarse);
}

// Fourteen new surfaces of 640 x 640: each frame is predicted within the
// budget (or the quarter over it that the aim tolerates; past that only a
// frame that builds one surface, on a loaded machine), builds what fits and
// asks for the next, until every surface is drawn at the stride the scene
// aims at.
TEST_F(BoundarySurfaceRenderTest, NewSurfacesReachTheAimedStrideOverFramesThatFitTheBudget) {
  int requests = 0;
  scene_.setRefineRequest([&] { ++requests; });
  testing::showFullSizeLayers(scene_);
  const auto mapper = [&](const char* key) { return static_cast<GridSurfaceMapper*>(scene_.layerMapper(key)); };
  // No finer than the screen shows, whatever the aim.
  const auto allAtAim = [&] {
    for (const char* key : varnel::kLayerKeys)
      if (mapper(key)->stride() != std::max(scene_.drawStride(), mapper(key)->screenStride())) return false;
    return true;
  };
  // The paces are learnt from real frames: under load the aim may move a
  // few times before every surface reaches it.
  constexpr int kMostFrames = 60;
  int frames = 0;
  do {
    requests = 0;
    draw();
    ++frames;
    int built = 0;
    for (const char* key : varnel::kLayerKeys) built += mapper(key)->lastDrawn().built ? 1 : 0;
    if (built != 1) {
      EXPECT_LE(scene_.predictedFrameMs(), 1.25 * BoundarySurfaceScene::kFrameBudgetMs) << "frame " << frames;
    }
    if (frames == 1) {
      EXPECT_LE(scene_.predictedFrameMs(), BoundarySurfaceScene::kFrameBudgetMs);
      EXPECT_FALSE(allAtAim());
    }
  } while (requests > 0 && frames < kMostFrames);
  // The last frame asked for no other: every surface is drawn at the aim.
  EXPECT_GT(frames, 1);
  std::string strides;
  for (const char* key : varnel::kLayerKeys) strides += " " + std::to_string(mapper(key)->stride());
  EXPECT_TRUE(allAtAim()) << "after " << frames << " frames, aiming at " << scene_.drawStride() << ", drawn at"
                          << strides;
}

// At rest the surfaces are drawn as fine as the screen shows them, in
// frames that each keep to the rest step's budget: fourteen 640 x 640
// surfaces in a 240 x 160 view, drawn coarse before. A frame that builds
// several surfaces' buffers is planned within the budget; the last draws
// each with squares of about a pixel, coarser than the grid (unless a frame
// that fine would not fit the budget), yet the picture of every grid square.
TEST_F(BoundarySurfaceRenderTest, AtRestFramesKeepToTheStepBudgetAndDrawWhatTheScreenShows) {
  NdArray wavy(varnel::DType::Float32, {640, 640});
  for (int i = 0; i < 640; ++i)
    for (int j = 0; j < 640; ++j) wavy.data<float>()[i * 640 + j] = 7.0F + 40.0F * std::sin(0.02F * i + 0.01F * j);
  testing::showFullSizeLayers(scene_);
  scene_.showLayerSurface("ILM", wavy, {0.0, 1.0, 0.0});
  int requests = 0;
  scene_.setRefineRequest([&] { ++requests; });
  applyDefaultCamera(scene_.renderer());
  const auto render = [&] {
    requests = 0;
    view_->renderWindow()->Render();
  };
  // Drawn coarse first, as while the camera moves on a slow machine.
  scene_.setFrameBudgetMs(1.0);
  for (int frame = 0; frame < 60 && (frame == 0 || requests > 0); ++frame) render();
  ASSERT_EQ(requests, 0);
  ASSERT_FALSE(scene_.drewFullDetail());

  const auto mapper = [&](const char* key) { return static_cast<GridSurfaceMapper*>(scene_.layerMapper(key)); };
  scene_.drawFullDetailNext();
  int frames = 0;
  do {
    render();
    ++frames;
    int built = 0;
    for (const char* key : varnel::kLayerKeys) built += mapper(key)->lastDrawn().built ? 1 : 0;
    if (built > 1) {
      EXPECT_LE(scene_.predictedFrameMs(), 1.25 * BoundarySurfaceScene::kRestStepMs) << "frame " << frames;
    }
  } while (requests > 0 && frames < 60);
  EXPECT_TRUE(scene_.drewFullDetail()) << "after " << frames << " frames at rest";
  for (const char* key : varnel::kLayerKeys) {
    EXPECT_GT(mapper(key)->screenStride(), 1) << key;
    EXPECT_EQ(mapper(key)->lastDrawn().stride, std::max(scene_.restStride(), mapper(key)->screenStride())) << key;
  }
  Compared compared;
  int area = 0;
  ASSERT_NO_FATAL_FAILURE(compareWithEverySquareDrawn(compared, area));
  EXPECT_LT(compared.differ, area / 100) << compared.differ << " pixels differ from every square drawn";
}

// At rest a machine without a load reaches the screen's detail even where
// the picture takes longer than a rest step: fourteen 640 x 640 surfaces in
// a 480 x 320 view, which shows them at a stride of two, take about 140 ms
// a picture at the clock's rates. It is drawn in pieces, each frame within
// the rest step by the clock; until the last, the window shows the picture
// drawn before; the last shows what one frame of them all draws.
TEST_F(BoundarySurfaceRenderTest, AtRestAPictureLongerThanTheRestStepIsDrawnInPiecesAndShownWhole) {
  ASSERT_NO_FATAL_FAILURE(resizeView(480, 320));
  testing::showFullSizeLayers(scene_);
  NdArray wavy(varnel::DType::Float32, {640, 640});
  for (int i = 0; i < 640; ++i)
    for (int j = 0; j < 640; ++j) wavy.data<float>()[i * 640 + j] = 7.0F + 40.0F * std::sin(0.02F * i + 0.01F * j);
  scene_.showLayerSurface("ILM", wavy, {0.0, 1.0, 0.0});
  int refines = 0, rests = 0;
  scene_.setRefineRequest([&] { ++refines; });
  scene_.setRestRequest([&] { ++rests; });
  applyDefaultCamera(scene_.renderer());
  const auto mapper = [&](const char* key) { return static_cast<GridSurfaceMapper*>(scene_.layerMapper(key)); };
  // Coarse, as while the camera moves.
  for (int n = 0; n < 60 && (n == 0 || refines > 0); ++n) {
    refines = 0;
    view_->renderWindow()->Render();
  }
  ASSERT_FALSE(scene_.drewFullDetail());
  const QImage before = view_->grabFramebuffer();

  scene_.drawFullDetailNext();
  int pieces = 0;
  std::vector<double> frameMs;
  do {
    refines = rests = 0;
    const double start = clock_->ms;
    view_->renderWindow()->Render();
    frameMs.push_back(clock_->ms - start);
    if (scene_.drewPiece()) {
      ++pieces;
      EXPECT_TRUE(view_->grabFramebuffer() == before) << "piece " << pieces << " shown";
    }
  } while (refines > 0 && frameMs.size() < 60);
  EXPECT_GT(pieces, 1);
  for (double ms : frameMs) EXPECT_LE(ms, BoundarySurfaceScene::kRestStepMs);
  EXPECT_TRUE(scene_.drewFullDetail());
  EXPECT_FALSE(scene_.restCapped());
  EXPECT_EQ(rests, 0);
  for (const char* key : varnel::kLayerKeys) {
    ASSERT_EQ(mapper(key)->screenStride(), 2) << key;
    EXPECT_EQ(mapper(key)->lastDrawn().stride, 2) << key;
  }
  const QImage inPieces = view_->grabFramebuffer();
  EXPECT_FALSE(inPieces == before);

  // The same picture in one frame.
  scene_.setRestStepMs(std::numeric_limits<double>::infinity());
  scene_.drawFullDetailNext();
  view_->renderWindow()->Render();
  ASSERT_FALSE(scene_.drewPiece());
  ASSERT_TRUE(scene_.drewFullDetail());
  EXPECT_TRUE(view_->grabFramebuffer() == inPieces) << "the pieces draw another picture than one frame does";

  // A change, with a rest asked for before any frame drew it: the next frame
  // shows it, whole.
  scene_.setRestStepMs(BoundarySurfaceScene::kRestStepMs);
  scene_.showLayerSurface("ILM", wavy, {0.0, 0.0, 1.0});
  scene_.drawFullDetailNext();
  view_->renderWindow()->Render();
  EXPECT_FALSE(scene_.drewPiece());
  EXPECT_GT(share(view_->grabFramebuffer(), {0.3, 0.3, 0.4, 0.4}, Hue::Blue), 0.2);
}

// Software OpenGL fills the pixels of a frame's triangles after its draw
// calls have returned: a piece of the picture at rest takes about as much
// again as its draw calls, in proportion, and a frame of every surface fills
// the whole view besides. Each piece is planned by that, within the rest
// step; a full-size layer too long for one is drawn a band at a time; a
// picture whose draw calls fit one rest step but whose whole frame does not
// is still drawn in pieces. Here, by the clock, the fill takes four tenths of
// the draw calls' time and a frame of every band 30 ms more.
TEST_F(BoundarySurfaceRenderTest, AtRestEveryPieceKeepsToTheRestStepWithTheFillAfterItsDrawCalls) {
  ASSERT_NO_FATAL_FAILURE(resizeView(480, 320));
  struct Fill {
    BoundarySurfaceScene* scene;
    testing::ModelClock* clock;
    int layers;
  };
  const struct {
    const char* name;
    int layers;
    double trianglesPerMs;
  } cases[] = {
      {"fourteen layers, 143 ms of draw calls a picture", 14, 20000.0},
      {"four layers, 41 ms", 4, 20000.0},
      {"one layer, 102 ms", 1, 2000.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoundarySurfaceScene scene;
    scene.setClock(clock_);
    clock_->trianglesPerMs = c.trianglesPerMs;
    const NdArray large = NdArray::full(varnel::DType::Float32, {640, 640}, 7.0);
    scene.hideSlabSurface();
    for (int k = 0; k < c.layers; ++k) {
      scene.addLayer(varnel::kLayerKeys[static_cast<std::size_t>(k)]);
      scene.showLayerSurface(varnel::kLayerKeys[static_cast<std::size_t>(k)], large, {1.0, 0.0, 0.0});
    }
    int refines = 0;
    scene.setRefineRequest([&] { ++refines; });
    view_->renderWindow()->RemoveRenderer(scene_.renderer());
    view_->renderWindow()->AddRenderer(scene.renderer());
    applyDefaultCamera(scene.renderer());
    // Before the scene's own end observer, so the frame's clock counts it.
    Fill fill{&scene, clock_.get(), c.layers};
    vtkNew<vtkCallbackCommand> filling;
    filling->SetClientData(&fill);
    filling->SetCallback([](vtkObject*, unsigned long, void* data, void*) {
      const Fill& f = *static_cast<Fill*>(data);
      double triangles = 0;
      bool everyBand = true;
      for (int k = 0; k < f.layers; ++k) {
        auto* mapper = static_cast<GridSurfaceMapper*>(f.scene->layerMapper(varnel::kLayerKeys[static_cast<std::size_t>(k)]));
        triangles += mapper->lastDrawn().triangles;
        for (int band = 0; band < mapper->bandCount(); ++band) everyBand = everyBand && mapper->lastDrawn(band).triangles > 0;
      }
      f.clock->ms += 0.4 * triangles / f.clock->trianglesPerMs + (everyBand ? 30.0 : 0.0);
    });
    scene.renderer()->AddObserver(vtkCommand::EndEvent, filling, 1.0);
    // Coarse first, as while the camera moves.
    for (int n = 0; n < 60 && (n == 0 || refines > 0); ++n) {
      refines = 0;
      view_->renderWindow()->Render();
    }
    for (int rest = 0; rest < 3; ++rest) {
      scene.drawFullDetailNext();
      int frames = 0;
      do {
        refines = 0;
        const double start = clock_->ms;
        view_->renderWindow()->Render();
        EXPECT_LE(clock_->ms - start, BoundarySurfaceScene::kRestStepMs) << "rest " << rest << ", frame " << frames;
      } while (refines > 0 && ++frames < 100);
      EXPECT_TRUE(scene.drewFullDetail()) << "rest " << rest;
      EXPECT_FALSE(scene.restCapped()) << "rest " << rest;
    }
    for (int k = 0; k < c.layers; ++k) {
      auto* mapper = static_cast<GridSurfaceMapper*>(scene.layerMapper(varnel::kLayerKeys[static_cast<std::size_t>(k)]));
      EXPECT_EQ(mapper->lastDrawn().stride, mapper->screenStride());
    }
    view_->renderWindow()->RemoveRenderer(scene.renderer());
    view_->renderWindow()->AddRenderer(scene_.renderer());
  }
}

// A load that comes while the view is still: the next rest's first piece
// goes by the rates of a calmer machine, yet keeps to the rest step with
// draw calls now twice as slow; the pieces after it go by its times.
TEST_F(BoundarySurfaceRenderTest, ARestsFirstPieceLeavesRoomForALoadItsRatesDoNotKnow) {
  ASSERT_NO_FATAL_FAILURE(resizeView(480, 320));
  testing::showFullSizeLayers(scene_);
  applyDefaultCamera(scene_.renderer());
  int refines = 0;
  scene_.setRefineRequest([&] { ++refines; });
  const auto rest = [&](std::vector<double>& frameMs) {
    scene_.drawFullDetailNext();
    do {
      refines = 0;
      const double start = clock_->ms;
      view_->renderWindow()->Render();
      frameMs.push_back(clock_->ms - start);
    } while (refines > 0 && frameMs.size() < 100);
  };
  std::vector<double> calm, loaded;
  for (int time = 0; time < 3; ++time) rest(calm);
  ASSERT_TRUE(scene_.drewFullDetail());
  clock_->trianglesPerMs /= 2.0;
  rest(loaded);
  EXPECT_TRUE(scene_.drewFullDetail());
  EXPECT_FALSE(scene_.restCapped());
  for (std::size_t frame = 0; frame < loaded.size(); ++frame)
    EXPECT_LE(loaded[frame], BoundarySurfaceScene::kRestStepMs) << "frame " << frame;
}

// At rest the picture is the one every grid square draws, though the
// screen shows the surface's squares two to a pixel and it draws every
// other one: a ridge or a step one frame wide (an edit of one frame), a
// frame left out, a ripple from frame to frame are drawn at every square
// where they are. The camera tilted, as a drag leaves it, so the walls of
// a ridge face it.
TEST_F(BoundarySurfaceRenderTest, AtRestThePictureIsTheOneEveryGridSquareDraws) {
  ASSERT_NO_FATAL_FAILURE(resizeView(480, 320));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Added to a gentle wave, per frame.
  const std::map<std::string, std::function<float(int frame)>> cases = {
      {"a gentle wave", [](int) { return 0.0F; }},
      {"a ridge one odd frame wide", [](int f) { return f == 321 ? -30.0F : 0.0F; }},
      {"a ridge one even frame wide", [](int f) { return f == 320 ? 4.0F : 0.0F; }},
      {"a step between two frames", [](int f) { return f > 320 ? 20.0F : 0.0F; }},
      {"one frame left out", [nan](int f) { return f == 321 ? nan : 0.0F; }},
      {"a ridge beside a frame left out", [nan](int f) { return f == 321 ? nan : f == 323 ? 4.0F : 0.0F; }},
      {"a ripple from frame to frame", [](int f) { return std::sin(1.2F * static_cast<float>(f)); }},
      {"a faint ripple", [](int f) { return 0.1F * std::sin(1.2F * static_cast<float>(f)); }},
  };
  scene_.hideSlabSurface();
  int refines = 0;
  scene_.setRefineRequest([&] { ++refines; });
  const auto render = [&] {
    refines = 0;
    view_->renderWindow()->Render();
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    NdArray heights(varnel::DType::Float32, {640, 640});
    for (int i = 0; i < 640; ++i)
      for (int j = 0; j < 640; ++j)
        heights.data<float>()[i * 640 + j] = 7.0F + 3.0F * std::sin(0.02F * i + 0.01F * j) + change(i);
    scene_.showLayerSurface("ILM", heights, {0.0, 1.0, 0.0});
    applyDefaultCamera(scene_.renderer());
    scene_.renderer()->GetActiveCamera()->Elevation(40);
    scene_.renderer()->GetActiveCamera()->OrthogonalizeViewUp();
    scene_.renderer()->ResetCameraClippingRange();
    render();
    scene_.drawFullDetailNext();
    for (int frames = 0; frames == 0 || (refines > 0 && frames < 60); ++frames) render();
    ASSERT_TRUE(scene_.drewFullDetail());
    ASSERT_FALSE(scene_.restCapped());
    ASSERT_EQ(mapperOf("ILM")->lastDrawn().stride, 2);
    Compared compared;
    int area = 0;
    ASSERT_NO_FATAL_FAILURE(compareWithEverySquareDrawn(compared, area));
    EXPECT_LE(compared.differ, area / 10000) << compared.differ << " pixels differ from every square drawn";
  }
}

// A surface that bends sharply everywhere draws every square at the stride
// the screen shows it (at rest), and is planned at that cost; coarser (while
// the camera moves) it costs what its stride says, however rough.
TEST_F(BoundarySurfaceRenderTest, ARoughSurfaceIsDrawnInFullOnlyAsFineAsTheScreenShows) {
  NdArray rough(varnel::DType::Float32, {64, 64});
  for (int i = 0; i < 64 * 64; ++i) rough.data<float>()[i] = 5.0F + std::sin(1.2F * static_cast<float>(i / 64));
  vtkNew<GridSurfaceMapper> mapper;
  mapper->SetInputData(createSurfaceFromImage(rough));
  vtkNew<vtkActor> actor;
  actor->SetMapper(mapper);
  scene_.renderer()->AddActor(actor);
  scene_.hideSlabSurface();
  const auto full = static_cast<double>(mapper->fullTriangles());
  struct Case {
    int screen, stride;
    double share;  // of the full surface's triangles
  };
  for (const Case& c : {Case{2, 2, 1.0}, Case{4, 4, 1.0}, Case{2, 4, 1.0 / 16}, Case{1, 2, 1.0 / 4}}) {
    SCOPED_TRACE(::testing::Message() << "screen " << c.screen << ", stride " << c.stride);
    mapper->setScreenStride(c.screen);
    mapper->setStride(c.stride);
    EXPECT_NEAR(mapper->bandTrianglesAt(0, c.stride), c.share * full, 0.1 * c.share * full);
    draw();
    EXPECT_NEAR(mapper->lastDrawn().triangles, c.share * full, 0.1 * c.share * full);
  }
  scene_.renderer()->RemoveActor(actor);
}

// A rest keeps the aim its first frame took: a load that comes and goes
// from frame to frame (the draw calls ten times slower every other frame,
// enough to move a frame of fourteen 640 x 640 surfaces past what a rest
// frame may take) builds no surface twice on the way to the picture.
TEST_F(BoundarySurfaceRenderTest, ARestKeepsItsAimWhileALoadComesAndGoes) {
  ASSERT_NO_FATAL_FAILURE(resizeView(480, 320));
  testing::showFullSizeLayers(scene_);
  int refines = 0;
  scene_.setRefineRequest([&] { ++refines; });
  applyDefaultCamera(scene_.renderer());
  const auto mapper = [&](const char* key) { return static_cast<GridSurfaceMapper*>(scene_.layerMapper(key)); };
  for (int frame = 0; frame < 60 && (frame == 0 || refines > 0); ++frame) {
    refines = 0;
    view_->renderWindow()->Render();
  }
  ASSERT_EQ(refines, 0);
  const double rate = clock_->trianglesPerMs;
  std::map<std::pair<std::string, int>, int> builds;  // per band
  scene_.drawFullDetailNext();
  int frames = 0;
  do {
    refines = 0;
    clock_->trianglesPerMs = frames % 2 == 0 ? rate : rate / 10;
    view_->renderWindow()->Render();
    for (const char* key : varnel::kLayerKeys)
      for (int band = 0; band < mapper(key)->bandCount(); ++band)
        builds[{key, band}] += mapper(key)->lastDrawn(band).built ? 1 : 0;
  } while (++frames < 100 && refines > 0);
  EXPECT_TRUE(scene_.drewFullDetail()) << "after " << frames << " frames";
  for (const auto& [band, count] : builds) EXPECT_LE(count, 1) << band.first << " band " << band.second;
}

// A change of the camera or of a surface ends the rest: a rest still
// building (several frames of large surfaces) whose camera turns, or whose
// surface changes, draws its next frame within the frame budget again, not
// the rest step's, and asks for a rest once the change has been drawn.
TEST_F(BoundarySurfaceRenderTest, AChangeDuringARestDrawsWithinTheFrameBudgetAgain) {
  NdArray grid = rowWaves(640, 640, 5.0F, 3.0F, 0.05F);
  testing::showFullSizeLayers(scene_);
  int refines = 0, rests = 0;
  scene_.setRefineRequest([&] { ++refines; });
  scene_.setRestRequest([&] { ++rests; });
  // Budgets that take a rest of fourteen 640 x 640 surfaces a few frames to build.
  scene_.setFrameBudgetMs(5.0);
  scene_.setRestStepMs(40.0);
  applyDefaultCamera(scene_.renderer());
  const auto frame = [&] {
    refines = rests = 0;
    view_->renderWindow()->Render();
  };
  for (int n = 0; n < 60 && (n == 0 || refines > 0); ++n) frame();
  ASSERT_GT(rests, 0);  // coarser than the screen shows
  const struct {
    const char* change;
    std::function<void()> make;
  } changes[] = {
      {"camera turned", [&] { scene_.renderer()->GetActiveCamera()->Azimuth(5); }},
      {"camera zoomed", [&] { scene_.renderer()->GetActiveCamera()->Zoom(1.1); }},
      {"surface edited", [&] {
         grid.data<float>()[0] += 1.0F;
         scene_.showLayerSurface("ILM", grid, {0.0, 1.0, 0.0});
       }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.change);
    // New heights everywhere, drawn: the rest builds every surface anew, a few a frame.
    grid.data<float>()[1] += 1.0F;
    for (const char* key : varnel::kLayerKeys) scene_.showLayerSurface(key, grid, {1.0, 0.0, 0.0});
    frame();
    scene_.drawFullDetailNext();
    frame();
    ASSERT_GT(refines, 0) << "the rest is done in one frame";
    ASSERT_TRUE(scene_.drewPiece());
    EXPECT_GT(scene_.predictedFrameMs(), 1.25 * scene_.frameBudgetMs());
    change.make();
    frame();
    EXPECT_LE(scene_.predictedFrameMs(), 1.25 * scene_.frameBudgetMs());
    EXPECT_FALSE(scene_.drewPiece()) << "the change is not shown";
    EXPECT_FALSE(scene_.drewFullDetail());
    for (int n = 0; n < 60 && refines > 0; ++n) frame();
    EXPECT_GT(rests, 0);
  }
}

// Every picture shows the surfaces as they are now: an edit is in the next
// frame, drawn coarse while the camera moves (here: under a budget no frame
// fits) as at rest. The slab surface's halves swap colours.
TEST_F(BoundarySurfaceRenderTest, AnEditIsInTheNextFrameAtWhateverStride) {
  ASSERT_NO_FATAL_FAILURE(resizeView(480, 320));
  const vtkSmartPointer<vtkLookupTable> table = BoundarySurfaceScene::makeLookupTable(blueToRed());
  auto* mapper = static_cast<GridSurfaceMapper*>(scene_.slabMapper());
  int refines = 0;
  scene_.setRefineRequest([&] { ++refines; });
  const struct {
    const char* when;
    double budgetMs;
    bool atRest;
  } cases[] = {{"while the camera moves", 0.001, false}, {"at rest", BoundarySurfaceScene::kFrameBudgetMs, true}};
  float low = 0.0F, high = 10.0F;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    scene_.setFrameBudgetMs(c.budgetMs);
    for (int edit = 0; edit < 3; ++edit) {
      // The picture before, drawn to the end: its buffers hold it.
      for (int frame = 0; frame < 60 && (frame == 0 || refines > 0); ++frame) {
        refines = 0;
        if (c.atRest) scene_.drawFullDetailNext();
        draw();
      }
      std::swap(low, high);
      scene_.showSlabSurface(halves(low, high, 256), table, 0.0, 1.0);
      if (c.atRest) scene_.drawFullDetailNext();
      const QImage image = draw();
      EXPECT_EQ(mapper->lastDrawn().stride > 1, !c.atRest);
      // Away from the middle, where a coarse grid blends the halves.
      EXPECT_GT(share(image, {0.20, 0.2, 0.1, 0.6}, low < high ? Hue::Blue : Hue::Red), 0.9) << "edit " << edit;
      EXPECT_GT(share(image, {0.70, 0.2, 0.1, 0.6}, low < high ? Hue::Red : Hue::Blue), 0.9) << "edit " << edit;
    }
  }
}

// A rest frame never draws a surface coarser than the picture it replaces
// while its buffers hold that picture: here three surfaces drawn at the
// screen's detail, then rests under a load that slows the full grid's draws
// (whose rates, learnt then, would cap the aim coarser).
TEST_F(BoundarySurfaceRenderTest, ARestNeverDrawsCoarserThanThePictureItReplaces) {
  ASSERT_NO_FATAL_FAILURE(resizeView(480, 320));
  const NdArray grid = rowWaves(256, 256, 5.0F, 3.0F, 0.05F);
  scene_.addLayer("BM");
  scene_.hideSlabSurface();
  const char* const keys[] = {"ILM", "RPEBM", "BM"};
  for (const char* key : keys) scene_.showLayerSurface(key, grid, {0.0, 1.0, 0.0});
  applyDefaultCamera(scene_.renderer());
  int refines = 0;
  scene_.setRefineRequest([&] { ++refines; });
  const auto rest = [&] {
    scene_.drawFullDetailNext();
    for (int frame = 0; frame < 60 && (frame == 0 || refines > 0); ++frame) {
      refines = 0;
      view_->renderWindow()->Render();
    }
  };
  rest();
  for (const char* key : keys) ASSERT_EQ(static_cast<GridSurfaceMapper*>(scene_.layerMapper(key))->lastDrawn().stride, 1);
  clock_->fullGridLoadMs = 100.0;
  for (int time = 0; time < 5; ++time) {
    rest();
    for (const char* key : keys)
      EXPECT_EQ(static_cast<GridSurfaceMapper*>(scene_.layerMapper(key))->lastDrawn().stride, 1)
          << key << ", rest " << time;
  }
}

// A load caps the picture at rest coarser than the screen shows: frames held
// up outside their draw calls, or the draw calls slowed, past what a rest
// frame may take. Once it has gone, however long it lasted, the next
// rest (the scene asks for one) reaches the screen's detail, each frame that
// builds several surfaces planned within the rest step's budget (or the
// quarter over it the aim tolerates), without input.
TEST_F(BoundarySurfaceRenderTest, APictureCappedByALoadReachesTheScreensDetailOnceTheLoadHasGone) {
  NdArray grid;
  ASSERT_NO_FATAL_FAILURE(showWavingLayers(grid));
  const auto& keys = kWavingKeys;
  // At rest as the view has it: frames while the scene asks for the next.
  int overBudget = 0;
  const auto rest = [&] {
    scene_.drawFullDetailNext();
    for (int frame = 0; frame < 60; ++frame) {
      refines_ = rests_ = 0;
      view_->renderWindow()->Render();
      // Past the tolerance only drawing from built buffers, or building one
      // surface at most.
      int built = 0;
      for (const char* key : keys) built += mapperOf(key)->lastDrawn().built ? 1 : 0;
      if (built > 1 && scene_.predictedFrameMs() > 1.25 * BoundarySurfaceScene::kRestStepMs) ++overBudget;
      if (refines_ == 0) return;
    }
  };
  const auto atScreenDetail = [&] {
    for (const char* key : keys)
      if (mapperOf(key)->lastDrawn().stride != mapperOf(key)->screenStride()) return false;
    return true;
  };
  // Drawn coarser first, as while the camera moves: how fast the machine
  // draws at a stride of two is known too.
  scene_.setFrameBudgetMs(20.0);
  for (int frame = 0; frame < 60 && (frame == 0 || refines_ > 0); ++frame) {
    refines_ = 0;
    view_->renderWindow()->Render();
  }
  ASSERT_EQ(mapperOf("ILM")->lastDrawn().stride, 2);
  scene_.setFrameBudgetMs(BoundarySurfaceScene::kFrameBudgetMs);
  rest();
  ASSERT_TRUE(atScreenDetail());
  ASSERT_EQ(rests_, 0);
  ASSERT_EQ(mapperOf("ILM")->screenStride(), 1);

  vtkNew<vtkCallbackCommand> outside;
  outside->SetClientData(clock_.get());
  outside->SetCallback([](vtkObject*, unsigned long, void* clock, void*) {
    static_cast<testing::ModelClock*>(clock)->ms += 1000.0;
  });
  const struct {
    const char* load;
    double outsideMs;  // each frame, beside its draw calls
    double slowdown;   // of the draw calls
  } loads[] = {{"outside the draw calls", 1000.0, 1.0}, {"in the draw calls", 0.0, 50.0}};
  const double rate = clock_->trianglesPerMs;
  for (const auto& load : loads) {
    SCOPED_TRACE(load.load);
    // After the scene's own start observer, so the frame's clock counts it.
    const unsigned long tag =
        load.outsideMs > 0 ? scene_.renderer()->AddObserver(vtkCommand::StartEvent, outside, -1.0) : 0;
    clock_->trianglesPerMs = rate / load.slowdown;
    for (int time = 0; time < 10 && !scene_.restCapped(); ++time) rest();
    // An edit under the load: no buffers hold the new surfaces finer than the cap.
    grid.data<float>()[0] += 1.0F;
    showWavingLayers(grid, false);
    for (int time = 0; time < 10 && (time == 0 || !scene_.restCapped()); ++time) rest();
    ASSERT_TRUE(scene_.restCapped());
    EXPECT_GT(rests_, 0);
    EXPECT_FALSE(atScreenDetail());
    for (int time = 0; time < 20; ++time) rest();  // a long load
    if (tag) scene_.renderer()->RemoveObserver(tag);
    clock_->trianglesPerMs = rate;

    overBudget = 0;
    int retries = 0;
    for (; retries < 40 && rests_ > 0; ++retries) rest();
    EXPECT_TRUE(atScreenDetail()) << "after " << retries << " rests";
    EXPECT_EQ(retries, 1);
    EXPECT_FALSE(scene_.restCapped());
    EXPECT_EQ(overBudget, 0);
  }
}

// A process that has only drawn under a load knows no faster rate at any
// stride, not even as its best: the rates of a capped rest, drawn coarser,
// would keep the cap for good. The scene's next try once the load has gone
// measures the machine as it is and reaches the screen's detail; while the
// load lasts, each try's frames keep to the rest step but for a frame of
// one surface.
TEST_F(BoundarySurfaceRenderTest, ARestCappedSinceTheStartReachesTheScreensDetailAtTheNextTryOnceTheLoadHasGone) {
  NdArray grid;
  ASSERT_NO_FATAL_FAILURE(showWavingLayers(grid));
  const auto& keys = kWavingKeys;
  // At rest, frames while the scene asks for the next; those over the rest
  // step that draw more than one surface counted.
  int overStep = 0;
  const auto rest = [&] {
    rests_ = 0;
    scene_.drawFullDetailNext();
    for (int frame = 0; frame < 60; ++frame) {
      refines_ = 0;
      const double start = clock_->ms;
      view_->renderWindow()->Render();
      int drawn = 0;
      for (const char* key : keys) drawn += mapperOf(key)->lastDrawn().triangles > 0 ? 1 : 0;
      if (drawn > 1 && clock_->ms - start > BoundarySurfaceScene::kRestStepMs) ++overStep;
      if (refines_ == 0) return;
    }
  };
  const auto atScreenDetail = [&] {
    for (const char* key : keys)
      if (mapperOf(key)->lastDrawn().stride != mapperOf(key)->screenStride()) return false;
    return true;
  };
  const double rate = clock_->trianglesPerMs;
  clock_->trianglesPerMs = rate / 50.0;
  for (int time = 0; time < 10 && !scene_.restCapped(); ++time) rest();
  // An edit under the load: no buffers hold the new surfaces finer than the cap.
  grid.data<float>()[0] += 1.0F;
  showWavingLayers(grid, false);
  for (int time = 0; time < 10 && (time == 0 || !scene_.restCapped()); ++time) rest();
  ASSERT_TRUE(scene_.restCapped());
  ASSERT_EQ(mapperOf("ILM")->screenStride(), 1);
  overStep = 0;
  for (int time = 0; time < 20; ++time) rest();  // a long load, tried again and again
  EXPECT_TRUE(scene_.restCapped());
  EXPECT_GT(rests_, 0);
  EXPECT_EQ(overStep, 0);

  clock_->trianglesPerMs = rate;
  rest();
  EXPECT_TRUE(atScreenDetail());
  EXPECT_FALSE(scene_.restCapped());
  EXPECT_EQ(rests_, 0);
  EXPECT_EQ(overStep, 0);
}

// Each band of a surface drawn in bands is timed by its own draw calls: a
// frame of the slab surface's eight bands takes, by the clock, what their
// triangles take, and the aim while the camera moves is the finest stride
// that fits the budget (here every grid square). Timed from the frame's
// start, later bands would seem slower and the surface be drawn coarser.
TEST_F(BoundarySurfaceRenderTest, EachBandIsTimedByItsOwnDrawCalls) {
  scene_.setScreenBound(false);
  scene_.showSlabSurface(rowWaves(1024, 256, 7.0F, 5.0F, 0.1F), BoundarySurfaceScene::makeLookupTable(blueToRed()),
                         0.0, 1.0);
  auto* mapper = static_cast<GridSurfaceMapper*>(scene_.slabMapper());
  ASSERT_EQ(mapper->bandCount(), 8);
  int refines = 0;
  scene_.setRefineRequest([&] { ++refines; });
  applyDefaultCamera(scene_.renderer());
  // Built, then drawn from built buffers a few times, as the camera moves.
  for (int frame = 0; frame < 60 && (frame < 5 || refines > 0); ++frame) {
    refines = 0;
    view_->renderWindow()->Render();
  }
  ASSERT_EQ(refines, 0);
  EXPECT_FALSE(mapper->lastDrawn().built);
  EXPECT_EQ(scene_.drawStride(), 1);
  EXPECT_EQ(mapper->lastDrawn().stride, 1);
  double bandsMs = 0;
  for (int band = 0; band < 8; ++band) {
    const GridSurfaceMapper::Drawn& drawn = mapper->lastDrawn(band);
    EXPECT_NEAR(drawn.ms, drawn.triangles / clock_->trianglesPerMs, 1e-6) << "band " << band;
    bandsMs += drawn.ms;
  }
  EXPECT_NEAR(mapper->lastDrawn().ms, bandsMs, 1e-6);
}

// A band keeps a surface, with its graphics buffers, per stride it was
// drawn at: going back and forth between the strides of a moving camera
// and of the picture at rest (2 where the screen shows no finer) builds
// each once.
TEST_F(BoundarySurfaceRenderTest, StridesDrawnInTurnAreBuiltOnceEach) {
  vtkNew<vtkPolyData> surface;
  putSurfaceArrays(surface, surfaceArrays(rowWaves(256, 256, 5.0F, 3.0F, 0.05F)));
  vtkNew<GridSurfaceMapper> mapper;
  mapper->setBandRows(BoundarySurfaceScene::kBandRows);
  mapper->SetInputData(surface);
  vtkNew<vtkActor> actor;
  actor->SetMapper(mapper);
  vtkNew<vtkRenderer> renderer;
  renderer->AddActor(actor);
  view_->renderWindow()->RemoveRenderer(scene_.renderer());
  view_->renderWindow()->AddRenderer(renderer);
  applyDefaultCamera(renderer);
  std::map<int, int> builds;
  for (int stride : {4, 2, 4, 2, 1, 4, 2, 1, 8, 2}) {
    mapper->setStride(stride);
    view_->renderWindow()->Render();
    ASSERT_EQ(mapper->bandCount(), 2);
    for (int band = 0; band < 2; ++band) {
      ASSERT_EQ(mapper->lastDrawn(band).stride, stride);
      builds[stride] += mapper->lastDrawn(band).built ? 1 : 0;
    }
  }
  EXPECT_EQ(builds, (std::map<int, int>{{1, 2}, {2, 2}, {4, 2}, {8, 2}}));
  view_->renderWindow()->RemoveRenderer(renderer);
  view_->renderWindow()->AddRenderer(scene_.renderer());
}

// An edit of a few frames rebuilds the graphics buffers of the bands of rows
// holding them only: the next frame at rest draws the whole slab surface as
// fine as before, building a band's worth of it, not the surface's.
TEST_F(BoundarySurfaceRenderTest, AnEditRebuildsOnlyTheBandsOfTheFramesItChanged) {
  // A 256 x 256 surface in a 480 x 320 view: as fine as the screen shows it
  // is every grid square. Two bands: rows 0-128 and 128-255.
  static_assert(BoundarySurfaceScene::kBandRows == 128);
  ASSERT_NO_FATAL_FAILURE(resizeView(480, 320));
  NdArray grid = rowWaves(256, 256, 7.0F, 5.0F, 0.05F);
  const vtkSmartPointer<vtkLookupTable> table = BoundarySurfaceScene::makeLookupTable(blueToRed());
  scene_.showSlabSurface(grid, table, 0.0, 1.0);
  auto* mapper = static_cast<GridSurfaceMapper*>(scene_.slabMapper());
  // A rest step no load on the machine makes the frames miss: what is
  // tested is which bands build.
  scene_.setRestStepMs(1000.0);
  applyDefaultCamera(scene_.renderer());
  int refines = 0;
  scene_.setRefineRequest([&] { ++refines; });
  scene_.drawFullDetailNext();
  for (int frame = 0; frame < 60 && (frame == 0 || refines > 0); ++frame) {
    refines = 0;
    view_->renderWindow()->Render();
  }
  ASSERT_TRUE(scene_.drewFullDetail());
  ASSERT_EQ(mapper->screenStride(), 1);
  ASSERT_EQ(mapper->bandCount(), 2);

  // Heights within the surface's range, so no other scalar changes.
  const struct {
    int first, last;
    std::vector<bool> built;
  } edits[] = {{100, 100, {true, false}}, {128, 128, {true, true}}, {130, 190, {false, true}}};
  for (const auto& edit : edits) {
    SCOPED_TRACE(::testing::Message() << "rows " << edit.first << " to " << edit.last);
    for (int i = edit.first; i <= edit.last; ++i)
      for (int j = 0; j < 256; ++j) grid.data<float>()[i * 256 + j] = 7.0F + 0.1F * static_cast<float>(edit.first % 9);
    scene_.showSlabSurface(grid, table, 0.0, 1.0);
    scene_.drawFullDetailNext();
    view_->renderWindow()->Render();
    EXPECT_TRUE(scene_.drewFullDetail());
    for (int band = 0; band < 2; ++band) {
      EXPECT_EQ(mapper->lastDrawn(band).built, edit.built[static_cast<std::size_t>(band)]) << "band " << band;
      EXPECT_EQ(mapper->lastDrawn(band).stride, 1) << "band " << band;
    }
  }
}

// At rest, a band an edit changed that cannot be built beside the others
// drawn at the aim within the rest step's budget makes the picture one of
// several pieces, each within the rest step, the band built in one of
// them; the edit itself is shown in the frame after it, within the frame
// budget. Whether a band fits depends on the rates the frames learn: each
// try measures the picture's cost first and sets the rest step just above
// it, and one of three tries must show it.
TEST_F(BoundarySurfaceRenderTest, AnEditedBandThatDoesNotFitMakesTheRestAPictureInPieces) {
  // 512 x 128 squares in a tall view: as fine as the screen shows is every
  // square. Eight bands of 64 rows.
  ASSERT_NO_FATAL_FAILURE(resizeView(480, 960));
  NdArray grid = rowWaves(512, 128, 7.0F, 5.0F, 0.1F);
  auto* mapper = static_cast<GridSurfaceMapper*>(scene_.slabMapper());
  mapper->setBandRows(64);
  const vtkSmartPointer<vtkLookupTable> table = BoundarySurfaceScene::makeLookupTable(blueToRed());
  scene_.showSlabSurface(grid, table, 0.0, 1.0);
  applyDefaultCamera(scene_.renderer());
  int refines = 0;
  scene_.setRefineRequest([&] { ++refines; });
  const auto frames = [&](int most) {
    for (int frame = 0; frame < most && (frame == 0 || refines > 0); ++frame) {
      refines = 0;
      view_->renderWindow()->Render();
    }
  };
  // Coarse while the camera moves, then in full at rest: every band holds both.
  scene_.setFrameBudgetMs(1.0);
  frames(60);
  ASSERT_GT(mapper->stride(), 1);
  scene_.setFrameBudgetMs(BoundarySurfaceScene::kFrameBudgetMs);
  scene_.drawFullDetailNext();
  frames(60);
  ASSERT_TRUE(scene_.drewFullDetail());
  ASSERT_EQ(mapper->screenStride(), 1);
  ASSERT_EQ(mapper->bandCount(), 8);

  int shown = 0;
  for (int attempt = 0; attempt < 3 && shown == 0; ++attempt) {
    SCOPED_TRACE(::testing::Message() << "try " << attempt);
    // The picture from built buffers, a few times, so the rates settle; a
    // rest step with room for it, not for a band built beside it.
    scene_.setRestStepMs(BoundarySurfaceScene::kRestStepMs);
    for (int frame = 0; frame < 5; ++frame) {
      scene_.drawFullDetailNext();
      frames(1);
    }
    ASSERT_FALSE(mapper->lastDrawn().built);
    ASSERT_EQ(mapper->lastDrawn().stride, 1);
    const double restStepMs = 1.05 * scene_.predictedFrameMs();
    scene_.setRestStepMs(restStepMs);

    const int row = 64 * (1 + attempt) + 10;  // in band 1 + attempt
    for (int j = 0; j < 128; ++j) grid.data<float>()[row * 128 + j] = 7.0F + 0.1F * static_cast<float>(attempt);
    scene_.showSlabSurface(grid, table, 0.0, 1.0);
    // The edit's frame, as while the camera moves: the band drawn coarse.
    scene_.setFrameBudgetMs(1.0);
    frames(1);
    scene_.setFrameBudgetMs(BoundarySurfaceScene::kFrameBudgetMs);
    ASSERT_FALSE(scene_.drewPiece());
    ASSERT_GT(mapper->lastDrawn(1 + attempt).stride, 1);
    scene_.drawFullDetailNext();
    int pieces = 0, frame = 0;
    bool built = false;
    do {
      refines = 0;
      view_->renderWindow()->Render();
      EXPECT_LE(scene_.predictedFrameMs(), restStepMs) << "frame " << frame;
      pieces += scene_.drewPiece() ? 1 : 0;
      built = built || (mapper->lastDrawn(1 + attempt).built && mapper->lastDrawn(1 + attempt).stride == 1);
    } while (refines > 0 && ++frame < 60);
    EXPECT_TRUE(built);
    EXPECT_TRUE(scene_.drewFullDetail());
    EXPECT_EQ(mapper->lastDrawn().stride, 1);
    if (pieces == 0) continue;  // it fitted beside them all
    shown += 1;
  }
  EXPECT_EQ(shown, 1);
}

}  // namespace
}  // namespace scan_studio
