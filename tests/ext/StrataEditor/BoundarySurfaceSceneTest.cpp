#include "varnel_ext_scan_studio/StrataEditor/BoundarySurfaceScene.h"

#include <vtkCamera.h>
#include <vtkCommand.h>
#include <vtkLight.h>
#include <vtkLightCollection.h>
#include <vtkLookupTable.h>
#include <vtkPointData.h>
#include <vtkPolyData.h>
#include <vtkProperty.h>
#include <vtkRenderWindow.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/core/CurveRecord.h"
#include "host/core/NdArray.h"
#include "tests/ext/StrataEditor/SceneTestSupport.h"
#include "tests/support/VtkMessageCapture.h"
#include "varnel_ext_scan_studio/StrataEditor/DefaultCamera.h"
#include "varnel_ext_scan_studio/StrataEditor/LightPresets.h"
#include "varnel_ext_scan_studio/StrataEditor/SurfaceFromImage.h"

namespace scan_studio {
namespace {

using testing::lightsOf;
using testing::triple;

using ::testing::DoubleNear;
using ::testing::ElementsAre;
using ::testing::Pointwise;
using varnel::NdArray;

const std::vector<std::string> kKeys = {"ILM", "NFLGCL", "RPEBM"};

vtkIdType pointsShown(vtkPolyDataMapper* mapper) {
  auto* data = vtkPolyData::SafeDownCast(mapper->GetInput());
  return data ? data->GetNumberOfPoints() : -1;
}

void addLayers(BoundarySurfaceScene& scene) {
  for (const std::string& key : kKeys) scene.addLayer(key);
}

class BoundarySurfaceSceneTest : public ::testing::Test {
 protected:
  BoundarySurfaceSceneTest() {
    addLayers(scene);
    scene.addLayer("ILM");  // kept as it is
  }
  void TearDown() override { EXPECT_TRUE(vtkMessages.messages().empty()) << vtkMessages.first(); }

  testsupport::VtkMessageCapture vtkMessages;
  BoundarySurfaceScene scene;
  NdArray heights = NdArray::fromVector<float>({2, 2}, {1, 2, 3, 4});
};

TEST_F(BoundarySurfaceSceneTest, StartsWithEmptyHiddenLayersBehindTheSlabAndInterpolationSurfaces) {
  EXPECT_EQ(scene.layerKeys(), kKeys);
  vtkPropCollection* props = scene.renderer()->GetViewProps();
  ASSERT_EQ(props->GetNumberOfItems(), 5);
  EXPECT_EQ(props->GetItemAsObject(0), scene.slabActor());
  EXPECT_EQ(props->GetItemAsObject(1), scene.interpActor());
  EXPECT_EQ(props->GetItemAsObject(4), scene.layerActor("RPEBM"));
  EXPECT_EQ(scene.slabMapper()->GetInput(), nullptr);
  EXPECT_EQ(scene.interpActor()->GetProperty()->GetOpacity(), 0.5);
  for (const std::string& key : kKeys) {
    EXPECT_FALSE(scene.layerActor(key)->GetVisibility());
    EXPECT_EQ(pointsShown(scene.layerMapper(key)), 0);
  }
  EXPECT_EQ(scene.layerActor("CHOROID"), nullptr);
  EXPECT_THAT(triple(scene.renderer()->GetBackground()), ElementsAre(0.17, 0.17, 0.17));
}

TEST_F(BoundarySurfaceSceneTest, SlabSurfaceShowsAloneWithTableAndUnscaledRange) {
  scene.showLayerSurface("ILM", heights, {1, 0, 0});
  auto table = BoundarySurfaceScene::makeLookupTable(NdArray(varnel::DType::UInt8, {256, 3}));
  scene.showSlabSurface(heights, table, 0.2, 0.8);
  EXPECT_TRUE(scene.slabActor()->GetVisibility());
  EXPECT_FALSE(scene.layerActor("ILM")->GetVisibility());
  EXPECT_EQ(pointsShown(scene.slabMapper()), 4);
  EXPECT_THAT(triple(scene.slabMapper()->GetScalarRange()), ::testing::SizeIs(3));
  EXPECT_EQ(scene.slabMapper()->GetScalarRange()[0], 0.2);
  EXPECT_EQ(scene.slabMapper()->GetScalarRange()[1], 0.8);
  EXPECT_EQ(scene.slabMapper()->GetLookupTable(), table.Get());
  EXPECT_TRUE(scene.slabMapper()->GetScalarVisibility());
}

TEST_F(BoundarySurfaceSceneTest, LayerSurfacesShowInTheirColoursAndHiddenOnesAreEmptied) {
  scene.hideSlabSurface();
  EXPECT_TRUE(scene.showLayerSurface("ILM", heights, {1.0, 0.5, 0.0}));
  EXPECT_TRUE(scene.showLayerSurface("RPEBM", heights, {0.0, 0.0, 1.0}));
  EXPECT_TRUE(scene.hideLayerSurface("NFLGCL"));
  EXPECT_FALSE(scene.showLayerSurface("CHOROID", heights, {1, 1, 1}));

  EXPECT_FALSE(scene.slabActor()->GetVisibility());
  EXPECT_TRUE(scene.layerActor("ILM")->GetVisibility());
  EXPECT_FALSE(scene.layerMapper("ILM")->GetScalarVisibility());
  EXPECT_THAT(triple(scene.layerActor("ILM")->GetProperty()->GetColor()), ElementsAre(1.0, 0.5, 0.0));
  EXPECT_EQ(pointsShown(scene.layerMapper("RPEBM")), 4);
  EXPECT_FALSE(scene.layerActor("NFLGCL")->GetVisibility());
  EXPECT_EQ(pointsShown(scene.layerMapper("NFLGCL")), 0);

  // A layer hidden later loses its surface, so showing it again rebuilds it.
  scene.hideLayerSurface("ILM");
  EXPECT_EQ(pointsShown(scene.layerMapper("ILM")), 0);
}

TEST_F(BoundarySurfaceSceneTest, ClearingEmptiesEverySurfaceAndTheAllCurvesSwitchOnlyChangesVisibility) {
  scene.showLayerSurface("ILM", heights, {1, 0, 0});
  scene.setAllCurves(true);
  EXPECT_FALSE(scene.slabActor()->GetVisibility());
  EXPECT_FALSE(scene.layerActor("ILM")->GetVisibility());
  EXPECT_EQ(pointsShown(scene.layerMapper("ILM")), 4);
  scene.setAllCurves(false);
  EXPECT_TRUE(scene.slabActor()->GetVisibility());

  scene.showSlabSurface(heights, BoundarySurfaceScene::makeLookupTable(NdArray(varnel::DType::UInt8, {2, 4})), 0, 1);
  scene.showLayerSurface("RPEBM", heights, {1, 0, 0});
  scene.clearSurfaces();
  EXPECT_EQ(scene.slabMapper()->GetInput(), nullptr);
  for (const std::string& key : kKeys) {
    EXPECT_FALSE(scene.layerActor(key)->GetVisibility());
    EXPECT_EQ(pointsShown(scene.layerMapper(key)), 0);
  }
}

TEST(LookupTable, ThreeChannelMapsBecomeOpaqueAndFourChannelMapsKeepTheirAlpha) {
  NdArray rgb(varnel::DType::UInt8, {256, 3});
  NdArray rgba(varnel::DType::UInt8, {256, 4});
  for (int i = 0; i < 256; ++i) {
    for (int c = 0; c < 3; ++c) rgb.data<std::uint8_t>()[3 * i + c] = static_cast<std::uint8_t>((i + 40 * c) % 256);
    for (int c = 0; c < 4; ++c) rgba.data<std::uint8_t>()[4 * i + c] = static_cast<std::uint8_t>(255 - i);
  }
  auto opaque = BoundarySurfaceScene::makeLookupTable(rgb);
  ASSERT_EQ(opaque->GetNumberOfTableValues(), 256);
  for (int i : {0, 17, 255}) {
    const unsigned char* entry = opaque->GetPointer(i);
    EXPECT_THAT(std::vector<int>(entry, entry + 4), ElementsAre(i, (i + 40) % 256, (i + 80) % 256, 255)) << i;
  }
  auto translucent = BoundarySurfaceScene::makeLookupTable(rgba);
  const unsigned char* entry = translucent->GetPointer(10);
  EXPECT_THAT(std::vector<int>(entry, entry + 4), ElementsAre(245, 245, 245, 245));

  EXPECT_THROW(BoundarySurfaceScene::makeLookupTable(NdArray(varnel::DType::UInt8, {256, 2})), std::invalid_argument);
  EXPECT_THROW(BoundarySurfaceScene::makeLookupTable(NdArray(varnel::DType::Float32, {256, 3})), std::invalid_argument);
  EXPECT_THROW(BoundarySurfaceScene::makeLookupTable(NdArray(varnel::DType::UInt8, {0, 3})), std::invalid_argument);
}

// The four presets as the lighting table of the 3-D view gives them: per light
// its position, intensity and colour (every focal point is the origin), then
// the renderer's ambient light.
struct ExpectedLight {
  std::vector<double> position;
  double intensity;
  std::vector<double> color;
};
struct ExpectedPreset {
  std::string name;
  std::vector<ExpectedLight> lights;
  std::vector<double> ambient;
};
const std::vector<ExpectedPreset> kExpectedPresets{
    {"Headlight", {{{0, 0, 1}, 1.0, {1.0, 1.0, 1.0}}}, {0.15, 0.15, 0.15}},
    {"Three Lights",
     {{{500, 300, 500}, 0.8, {1.0, 1.0, 1.0}},
      {{-400, 200, 300}, 0.4, {0.95, 0.95, 1.0}},
      {{0, -300, -400}, 0.5, {1.0, 1.0, 1.0}}},
     {0.15, 0.15, 0.15}},
    {"Ambient", {{{0, 0, 1}, 0.1, {1.0, 1.0, 1.0}}}, {1.0, 1.0, 1.0}},
    {"Studio",
     {{{400, 400, 500}, 0.7, {1.0, 0.95, 0.9}},
      {{-350, 100, 300}, 0.35, {0.85, 0.9, 1.0}},
      {{0, -250, -350}, 0.45, {1.0, 1.0, 1.0}},
      {{0, 500, 200}, 0.25, {1.0, 1.0, 0.95}}},
     {0.12, 0.12, 0.12}},
};

// Every preset, applied after every other one: exactly its lights and its ambient light.
TEST(LightPresets, EachPresetReplacesAllLightsWithItsOwn) {
  std::vector<std::string> names;
  for (const LightPreset& p : lightPresets()) names.push_back(p.name);
  EXPECT_THAT(names, ElementsAre("Headlight", "Three Lights", "Ambient", "Studio"));

  vtkNew<vtkRenderer> renderer;
  for (const ExpectedPreset& before : kExpectedPresets) {
    for (const ExpectedPreset& preset : kExpectedPresets) {
      SCOPED_TRACE(before.name + " then " + preset.name);
      ASSERT_TRUE(applyLightPreset(renderer, before.name));
      ASSERT_TRUE(applyLightPreset(renderer, preset.name));
      const std::vector<vtkLight*> lights = lightsOf(renderer);
      ASSERT_EQ(lights.size(), preset.lights.size());
      for (std::size_t i = 0; i < lights.size(); ++i) {
        const ExpectedLight& expected = preset.lights[i];
        EXPECT_EQ(triple(lights[i]->GetPosition()), expected.position) << "light " << i;
        EXPECT_THAT(triple(lights[i]->GetFocalPoint()), ElementsAre(0, 0, 0)) << "light " << i;
        EXPECT_EQ(lights[i]->GetIntensity(), expected.intensity) << "light " << i;
        EXPECT_EQ(triple(lights[i]->GetDiffuseColor()), expected.color) << "light " << i;
        EXPECT_EQ(lights[i]->GetLightType(), VTK_LIGHT_TYPE_SCENE_LIGHT) << "light " << i;
      }
      EXPECT_EQ(triple(renderer->GetAmbient()), preset.ambient);
    }
  }
}

TEST(LightPresets, UnknownNameRemovesAllLightsAndKeepsTheAmbientLight) {
  vtkNew<vtkRenderer> renderer;
  applyLightPreset(renderer, "Ambient");
  EXPECT_FALSE(applyLightPreset(renderer, "studio"));
  EXPECT_TRUE(lightsOf(renderer).empty());
  EXPECT_THAT(triple(renderer->GetAmbient()), ElementsAre(1.0, 1.0, 1.0));
}

// The default camera needs a window for the fit; it is never rendered.
class DefaultCameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    addLayers(scene);
    window->SetSize(300, 200);
    window->AddRenderer(scene.renderer());
    camera()->SetPosition(5, 6, 7);
    camera()->SetFocalPoint(1, 2, 3);
    camera()->SetViewUp(0, 0, 1);
  }
  void TearDown() override { EXPECT_TRUE(vtkMessages.messages().empty()) << vtkMessages.first(); }
  vtkCamera* camera() { return scene.renderer()->GetActiveCamera(); }

  testsupport::VtkMessageCapture vtkMessages;
  BoundarySurfaceScene scene;
  vtkNew<vtkRenderWindow> window;
};

TEST_F(DefaultCameraTest, LooksDownOntoTheCentreOfWhatIsVisibleWithTheFirstAxisDownTheScreen) {
  // 41 x 41 heights from 10 to 30: bounds x 0..40, y 0..40, z 10..30.
  NdArray h(varnel::DType::Float32, {41, 41});
  for (int i = 0; i < 41 * 41; ++i) h.data<float>()[i] = 10.0f + 20.0f * static_cast<float>(i % 2);
  scene.showLayerSurface("ILM", h, {1, 1, 1});
  scene.slabActor()->SetVisibility(false);
  applyDefaultCamera(scene.renderer());

  EXPECT_THAT(triple(camera()->GetFocalPoint()), Pointwise(DoubleNear(1e-9), {20.0, 20.0, 20.0}));
  EXPECT_THAT(triple(camera()->GetViewUp()), Pointwise(DoubleNear(1e-9), {-1.0, 0.0, 0.0}));
  EXPECT_THAT(triple(camera()->GetDirectionOfProjection()), Pointwise(DoubleNear(1e-9), {0.0, 0.0, -1.0}));
  const double* position = camera()->GetPosition();
  EXPECT_NEAR(position[0], 20.0, 1e-9);
  EXPECT_NEAR(position[1], 20.0, 1e-9);
  EXPECT_GT(position[2], 30.0);  // moved back until everything fits
}

TEST_F(DefaultCameraTest, AFlatSurfaceCountsAsVisible) {
  scene.showLayerSurface("ILM", NdArray::full(varnel::DType::Float32, {3, 5}, 4.0), {1, 1, 1});
  applyDefaultCamera(scene.renderer());
  EXPECT_THAT(triple(camera()->GetFocalPoint()), Pointwise(DoubleNear(1e-9), {1.0, 2.0, 4.0}));
  EXPECT_THAT(triple(camera()->GetViewUp()), Pointwise(DoubleNear(1e-9), {-1.0, 0.0, 0.0}));
}

TEST_F(DefaultCameraTest, WithNothingVisibleOnlyTheFitRuns) {
  const vtkMTimeType before = scene.renderer()->GetMTime();
  applyDefaultCamera(scene.renderer());
  EXPECT_THAT(triple(camera()->GetViewUp()), ElementsAre(0, 0, 1));
  EXPECT_EQ(scene.renderer()->GetMTime(), before);
}

TEST(CameraParametersText, TwoRoundedDecimalsPerComponentOnThreeLines) {
  vtkNew<vtkCamera> camera;
  camera->SetFocalPoint(128.5, 64, 0);
  camera->SetPosition(0, 0, 500);
  camera->SetViewUp(-1, 0, 0);
  EXPECT_EQ(cameraParametersText(camera),
            "Position: 0.00, 0.00, 500.00\nFocal Point: 128.50, 64.00, 0.00\nView Up: -1.00, 0.00, 0.00");
  camera->SetFocalPoint(2.349, -2.341, -0.001);
  EXPECT_EQ(cameraParametersText(camera).substr(cameraParametersText(camera).find("Focal")),
            "Focal Point: 2.35, -2.34, -0.00\nView Up: -1.00, 0.00, 0.00");
}


// Level of detail: before each render the visible surfaces get a stride that
// keeps the frame within budget. Fourteen surfaces of 640 x 640 are too many
// triangles to draw in full at a first, conservative throughput; and none of
// them has graphics buffers yet, which costs a frame as much again: the first
// frame draws a few at the aim and the others coarser, within the budget,
// and asks for the next. One small surface is drawn in full at once.
TEST(BoundarySurfaceSceneDetail, ManyNewLargeSurfacesAreDrawnCoarserAndOneSmallOneInFull) {
  BoundarySurfaceScene scene;
  int refinements = 0;
  scene.setRefineRequest([&] { ++refinements; });
  testing::showFullSizeLayers(scene);
  scene.renderer()->InvokeEvent(vtkCommand::StartEvent);
  EXPECT_GT(scene.drawStride(), 1);
  EXPECT_LE(scene.predictedFrameMs(), BoundarySurfaceScene::kFrameBudgetMs);
  int atAim = 0;
  for (const char* key : varnel::kLayerKeys) {
    const int stride = static_cast<GridSurfaceMapper*>(scene.layerMapper(key))->stride();
    EXPECT_EQ(stride % scene.drawStride(), 0) << key;
    atAim += stride == scene.drawStride() ? 1 : 0;
  }
  EXPECT_GT(atAim, 0);
  EXPECT_LT(atAim, 14);
  scene.renderer()->InvokeEvent(vtkCommand::EndEvent);
  EXPECT_EQ(refinements, 1);
  // The surfaces themselves keep every point.
  EXPECT_EQ(vtkPolyData::SafeDownCast(scene.layerMapper("ILM")->GetInput())->GetNumberOfPoints(), 640 * 640);

  for (const char* key : varnel::kLayerKeys) scene.hideLayerSurface(key);
  scene.showLayerSurface("ILM", NdArray::full(varnel::DType::Float32, {50, 50}, 7.0), {1.0, 0.0, 0.0});
  scene.renderer()->InvokeEvent(vtkCommand::StartEvent);
  EXPECT_EQ(scene.drawStride(), 1);
  EXPECT_EQ(static_cast<GridSurfaceMapper*>(scene.layerMapper("ILM"))->stride(), 1);
  scene.renderer()->InvokeEvent(vtkCommand::EndEvent);
  EXPECT_EQ(refinements, 1);
}

// A grid is drawn in bands of rows, each at its own stride: at every stride,
// the bands together cover each square the full surface has exactly once,
// and leave out its gaps, on a band's edge row or beside it.
TEST(GridSurfaceMapperBands, TheBandsCoverTheFullSurfacesSquaresOnceAtEveryStride) {
  constexpr int kRows = 150, kColumns = 12;  // three bands: squares 0-63, 64-127, 128-148
  constexpr int edge = 64;
  for (int gapRow : {-1, edge - 1, edge, edge + 1, 2 * edge}) {
    NdArray heights(varnel::DType::Float32, {kRows, kColumns});
    for (int k = 0; k < kRows * kColumns; ++k) heights.data<float>()[k] = static_cast<float>(k % 7);
    // A gap point takes the four squares around it out.
    if (gapRow >= 0) heights.data<float>()[gapRow * kColumns + 5] = std::numeric_limits<float>::quiet_NaN();
    vtkNew<GridSurfaceMapper> mapper;
    mapper->setBandRows(edge);
    mapper->SetInputData(createSurfaceFromImage(heights));
    ASSERT_EQ(mapper->bandCount(), 3);
    for (int stride : {1, 2, 8, 64}) {
      SCOPED_TRACE(::testing::Message() << "gap in row " << gapRow << ", stride " << stride);
      mapper->setStride(stride);
      std::vector<int> covered((kRows - 1) * (kColumns - 1), 0);
      for (int band = 0; band < mapper->bandCount(); ++band) {
        vtkPolyData* drawn = mapper->bandSurface(band);
        for (vtkIdType cell = 0; cell < drawn->GetNumberOfCells(); ++cell) {
          double bounds[6];
          drawn->GetCellBounds(cell, bounds);
          for (auto i = static_cast<int>(bounds[0]); i < static_cast<int>(bounds[1]); ++i)
            for (auto j = static_cast<int>(bounds[2]); j < static_cast<int>(bounds[3]); ++j)
              ++covered[i * (kColumns - 1) + j];
        }
      }
      std::string wrong;
      for (int i = 0; i < kRows - 1; ++i)
        for (int j = 0; j < kColumns - 1; ++j) {
          const bool gap = (i == gapRow - 1 || i == gapRow) && (j == 4 || j == 5);
          if (covered[i * (kColumns - 1) + j] != (gap ? 0 : 1) && wrong.size() < 200)
            wrong += " (" + std::to_string(i) + "," + std::to_string(j) + ")x" +
                     std::to_string(covered[i * (kColumns - 1) + j]);
        }
      EXPECT_EQ(wrong, "");
    }
  }
}

// The slab surface is drawn in bands of 128 rows. The points each band
// draws at `stride`: (row, column, height, colour) of the input it was cut from.
std::vector<std::array<double, 4>> bandPoints(BoundarySurfaceScene& scene, int band, int stride) {
  auto* mapper = static_cast<GridSurfaceMapper*>(scene.slabMapper());
  mapper->setStride(stride);
  vtkPolyData* drawn = mapper->bandSurface(band);
  std::vector<std::array<double, 4>> points;
  for (vtkIdType k = 0; k < drawn->GetNumberOfPoints(); ++k) {
    const double* p = drawn->GetPoint(k);
    points.push_back({p[0], p[1], p[2], drawn->GetPointData()->GetScalars()->GetTuple1(k)});
  }
  return points;
}

NdArray ramp(std::int64_t side, float top) {
  NdArray heights(varnel::DType::Float32, {side, side});
  for (std::int64_t k = 0; k < heights.size(); ++k) heights.data<float>()[k] = top - static_cast<float>(k / side) * 0.1f;
  return heights;
}

// A scan of other frames whose grid has as many bands (two, here) is cut into
// its own rows: its last band ends on its last row, neither short of it nor past it.
TEST(SlabSurfaceBands, AGridOfOtherRowsInAsManyBandsIsCutIntoItsOwnRows) {
  BoundarySurfaceScene scene;
  const auto table = BoundarySurfaceScene::makeLookupTable(NdArray::full(varnel::DType::UInt8, {256, 3}, 200));
  auto* mapper = static_cast<GridSurfaceMapper*>(scene.slabMapper());
  for (const std::int64_t side : {200, 250, 140}) {
    SCOPED_TRACE(::testing::Message() << side << " rows");
    scene.showSlabSurface(ramp(side, 30.0f), table, 0.0, 1.0);
    ASSERT_EQ(mapper->bandCount(), 2);
    for (const int stride : {1, 4}) {
      const std::vector<std::array<double, 4>> last = bandPoints(scene, 1, stride);
      ASSERT_FALSE(last.empty());
      double lastRow = 0;
      for (const auto& p : last) lastRow = std::max(lastRow, p[0]);
      EXPECT_EQ(lastRow, static_cast<double>(side - 1)) << "stride " << stride;
      EXPECT_EQ(bandPoints(scene, 0, stride).front()[0], 0.0);
    }
  }
}

// An edit in one band that moves the height range changes every point's
// colour (the scalars run over the range): every band draws the new colours,
// not only the edited one.
TEST(SlabSurfaceBands, AnEditThatMovesTheHeightRangeRecoloursEveryBand) {
  BoundarySurfaceScene scene;
  const auto table = BoundarySurfaceScene::makeLookupTable(NdArray::full(varnel::DType::UInt8, {256, 3}, 200));
  NdArray heights = ramp(256, 30.0f);
  scene.showSlabSurface(heights, table, 0.0, 1.0);
  for (const int stride : {1, 2}) bandPoints(scene, 1, stride);  // cut, as a frame draws them
  for (std::int64_t j = 0; j < 256; ++j) heights.data<float>()[10 * 256 + j] = 90.0f;  // frame 10, band 0
  scene.showSlabSurface(heights, table, 0.0, 1.0);
  vtkPolyData* input = scene.slabMapper()->GetInput();
  for (const int stride : {1, 2}) {
    SCOPED_TRACE(::testing::Message() << "stride " << stride);
    for (const auto& p : bandPoints(scene, 1, stride)) {
      const auto k = static_cast<vtkIdType>(p[0]) * 256 + static_cast<vtkIdType>(p[1]);
      ASSERT_EQ(p[3], input->GetPointData()->GetScalars()->GetTuple1(k)) << "row " << p[0] << ", column " << p[1];
    }
  }
}

// The VTK objects of the scene and its mappers live on the thread that made
// them: a call that touches them from another thread ends the process at
// once, naming the function, instead of freeing a mapper's graphics
// resources without the window's OpenGL context some frames later.
TEST(SceneThreadDeathTest, CallsThatTouchVtkObjectsFromAnotherThreadEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BoundarySurfaceScene scene;
  scene.addLayer("ILM");
  const NdArray heights = NdArray::full(varnel::DType::Float32, {8, 8}, 1.0);
  auto* mapper = static_cast<GridSurfaceMapper*>(scene.layerMapper("ILM"));
  mapper->SetInputData(createSurfaceFromImage(heights));
  const struct {
    const char* call;
    std::function<void()> run;
  } calls[] = {
      {"GridSurfaceMapper::sync", [&] { mapper->bandCount(); }},
      {"GridSurfaceMapper::setStride", [&] { mapper->setStride(2); }},
      {"GridSurfaceMapper::syncAll", [&] { GridSurfaceMapper::syncAll({mapper}); }},
      {"BoundarySurfaceScene::showLayerSurfaces", [&] { scene.showLayerSurface("ILM", heights, {1, 0, 0}); }},
      {"BoundarySurfaceScene::hiddenLayerAims", [&] { scene.warmedLayers(); }},
      {"BoundarySurfaceScene::beforeRender", [&] { scene.renderer()->InvokeEvent(vtkCommand::StartEvent); }},
      {"BoundarySurfaceScene::hideLayerSurface", [&] { scene.hideLayerSurface("ILM"); }},
      {"BoundarySurfaceScene::hideSlabSurface", [&] { scene.hideSlabSurface(); }},
      {"BoundarySurfaceScene::screenStride", [&] { scene.screenStride(mapper); }},
      {"BoundarySurfaceScene::showsHeights", [&] { scene.showsHeights("ILM", 0); }},
      {"BoundarySurfaceScene::showsWhatWasDrawn", [&] { scene.showsWhatWasDrawn(); }},
      {"BoundarySurfaceScene::setClock", [&] { scene.setClock(std::make_shared<FrameClock>()); }},
      {"GridSurfaceMapper::fullTriangles", [&] { mapper->trianglesAt(2); }},
      {"GridSurfaceMapper::ComputeBounds", [&] { mapper->GetBounds(); }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.call);
    c.run();  // on the scene's thread: fine
    EXPECT_DEATH(std::thread(c.run).join(), std::string(c.call) + " called off the thread that owns the 3-D scene");
  }
}

// A frame reads the surfaces a new scan changed side by side, and makes the
// band surfaces of hidden layers ahead, without a pool body touching a VTK
// object: fourteen layers of one shape, then of another, drawn and made
// ahead at rest (a body that did would end the process, see above).
TEST(SceneThreads, FramesOfSurfacesOfANewShapeLeaveTheVtkObjectsToTheScenesThread) {
  BoundarySurfaceScene scene;
  vtkNew<vtkRenderWindow> window;
  window->AddRenderer(scene.renderer());
  for (const char* key : varnel::kLayerKeys) scene.addLayer(key);
  for (const int side : {64, 96, 48}) {
    SCOPED_TRACE(side);
    const NdArray heights = NdArray::full(varnel::DType::Float32, {side, side}, 3.0);
    std::vector<BoundarySurfaceScene::LayerHeights> shown;
    for (const char* key : varnel::kLayerKeys) shown.push_back({key, &heights, {1, 0, 0}, std::nullopt});
    scene.showLayerSurfaces(shown);
    scene.renderer()->InvokeEvent(vtkCommand::StartEvent);
    scene.renderer()->InvokeEvent(vtkCommand::EndEvent);
    for (const char* key : varnel::kLayerKeys) {
      auto* mapper = static_cast<GridSurfaceMapper*>(scene.layerMapper(key));
      EXPECT_EQ(mapper->bandTrianglesAt(0, 1), 2.0 * (side - 1) * (side - 1)) << key;
    }
    // Hidden and made ahead: frames at rest read them and build their bands.
    std::vector<BoundarySurfaceScene::MadeSurface> staged;
    for (const char* key : varnel::kLayerKeys)
      staged.push_back({key, BoundarySurfaceScene::makeSurface(heights), 7, {0, 1, 0}});
    scene.setAllCurves(false);
    scene.stageLayerSurfaces(staged);
    scene.drawFullDetailNext();
    scene.renderer()->InvokeEvent(vtkCommand::StartEvent);
    scene.renderer()->InvokeEvent(vtkCommand::EndEvent);
    for (const char* key : varnel::kLayerKeys) EXPECT_EQ(pointsShown(scene.layerMapper(key)), side * side) << key;
  }
}

}  // namespace
}  // namespace scan_studio
