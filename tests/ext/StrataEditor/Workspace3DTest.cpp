// The workspace's 3-D view on a real OpenGL context: the surfaces the redraw
// builds from the curve record, the "All Curves" switch, the light presets,
// the default camera, the reset button and the orientation widget.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QImage>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QTimerEvent>

#include <vtkActor.h>
#include <vtkCallbackCommand.h>
#include <vtkCamera.h>
#include <vtkCameraOrientationWidget.h>
#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkLight.h>
#include <vtkLightCollection.h>
#include <vtkLookupTable.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderer.h>
#include <vtkRendererCollection.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "host/gui/ColorBarItem.h"
#include "host/gui/ColorButton.h"
#include "host/gui/ColorMap.h"
#include "host/gui/CurveEditorPlot.h"
#include "host/gui/VtkOpenGLWidget.h"
#include "host/utils/DataProcessing.h"
#include "tests/ext/ScanStudio/IntakeFixture.h"
#include "tests/ext/ScanStudio/ScanStudioFixture.h"
#include "tests/ext/StrataEditor/SceneTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ResizeFromOutside.h"
#include "tests/support/VtkMessageCapture.h"
#include "varnel_ext_scan_studio/StrataEditor/GridSurfaceMapper.h"

namespace scan_studio::testing {
namespace {

using ::testing::DoubleNear;
using ::testing::ElementsAre;
using ::testing::Pointwise;

vtkIdType pointsOf(vtkPolyDataMapper* mapper) {
  auto* data = vtkPolyData::SafeDownCast(mapper->GetInput());
  return data ? data->GetNumberOfPoints() : -1;
}

// A shown workspace over a small scan: 50 frames x 40 rows x 30 columns,
// with boundaries that rise along the frames (so a transpose shows). Its 3-D
// view times its frames and its waits for a rest by a clock of fixed rates.
class Workspace3DTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f.ws().setClock3D(clock);
    f.window->resize(1400, 900);
    f.window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f.window.get()));
    loadScan(f.w(), indexVolume(kFrames, 40, kColumns), nullptr, 30);
    record().setCurve("ILM", boundary(5));
    record().setCurve("NFLGCL", boundary(10));
    f.w().ui.spinBox_frameIdx->setMaximum(kFrames);
    // The user's last input: the view rests only as a test lets its clock pass.
    moveThePointer(100);
  }
  void TearDown() override {
    f.window.reset();
    EXPECT_TRUE(vtk.messages().empty()) << vtk.first();
  }

  StrataEditor& ws() { return f.ws(); }
  varnel::CurveRecord& record() { return *f.w().gCurve_data; }
  static varnel::NdArray boundary(float start) {
    varnel::NdArray c(varnel::DType::Float32, {kFrames, kColumns});
    for (int i = 0; i < kFrames * kColumns; ++i) c.data<float>()[i] = start + static_cast<float>(i / kColumns) * 0.2f;
    return c;
  }
  void redraw3D() { ws()._refreshGUI(UpdateUIItems{.enfaceB_img = true}); }
  vtkPolyData* slabSurface() { return vtkPolyData::SafeDownCast(ws().curve_vtk_mapper->GetInput()); }
  vtkActor* layerActor(const std::string& key) {
    for (const auto& [name, pair] : ws()._multi_curve_vtk_actors)
      if (name == key) return pair.first;
    return nullptr;
  }
  vtkPolyDataMapper* layerMapper(const std::string& key) {
    for (const auto& [name, pair] : ws()._multi_curve_vtk_actors)
      if (name == key) return pair.second;
    return nullptr;
  }
  vtkCamera* camera() { return ws().vtkRender->GetActiveCamera(); }
  // Counts the renders of the 3-D view from now on, once the ones owed are drawn.
  int& countRenders() {
    EXPECT_TRUE(QTest::qWaitFor([&] { return !ws().glView->renderRequested(); }));
    renderCounter->SetClientData(&renders);
    renderCounter->SetCallback([](vtkObject*, unsigned long, void* data, void*) { ++*static_cast<int*>(data); });
    ws().glView->renderWindow()->AddObserver(vtkCommand::EndEvent, renderCounter);
    return renders;
  }
  // Time without input passing on the view's clock, then the rest timer's
  // call, and the frame it asks for drawn.
  void quietFor(double ms) {
    clock->ms += ms;
    ws().onSceneMayRest();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ws().glView->renderRequested(); }));
  }
  // The view's own rest timer running out: the time it was started for
  // passes on the view's clock, then its event is delivered (on real time it
  // would fire whenever the machine gets to it). Gives the time passed.
  double restTimerRunsOut() {
    QTimer& timer = ws().restTimer();
    EXPECT_TRUE(timer.isActive()) << "no rest is waited for";
    if (!timer.isActive()) return std::numeric_limits<double>::infinity();
    const int ms = timer.interval();
    clock->ms += ms;
    QTimerEvent due(timer.timerId());
    QCoreApplication::sendEvent(&timer, &due);
    return ms;
  }
  // What a rest does once the view is drawn in full: the layer surfaces
  // made ahead, and the frames that build their buffers drawn.
  void finishRest() {
    ws().onSceneMayRest();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ws().surfacesBeingMade() && !ws().glView->renderRequested(); }));
  }
  // Input over the window, delivered now (a pointer moved through the X
  // server would arrive whenever): no rest until the view's clock has passed the wait.
  void moveThePointer(int x) {
    const QPointF at(x, 200);
    QMouseEvent move(QEvent::MouseMove, at, f.window->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(f.window.get(), &move);
  }
  // What the curve editor reports when the user lets go of an edited boundary.
  void editBoundary(int layerIndex, double row) {
    varnel::NdArray edited = varnel::NdArray::full(varnel::DType::Float64, {kColumns}, row);
    emit ws().bframe_plot_b->sigCurveChanged(layerIndex, edited);
    emit ws().bframe_plot_b->sigControlPointChanged(layerIndex, {5, 25});
  }

  static constexpr int kFrames = 50;
  static constexpr int kColumns = 30;
  int renders = 0;
  vtkNew<vtkCallbackCommand> renderCounter;
  testsupport::VtkMessageCapture vtk;
  std::shared_ptr<ModelClock> clock = std::make_shared<ModelClock>();
  WindowFixture f;
};

TEST_F(Workspace3DTest, StartsWithStudioLightsHiddenLayersAndTheOrientationWidgetOn) {
  EXPECT_EQ(ws().ui.comboBox_3d_mode->currentText(), "Studio");
  EXPECT_EQ(lightsOf(ws().vtkRender).size(), 4u);
  EXPECT_THAT(triple(ws().vtkRender->GetAmbient()), ElementsAre(0.12, 0.12, 0.12));
  ASSERT_EQ(ws()._multi_curve_vtk_actors.size(), 14u);
  vtkPropCollection* props = ws().vtkRender->GetViewProps();
  ASSERT_EQ(props->GetNumberOfItems(), 16);
  EXPECT_EQ(props->GetItemAsObject(0), ws().curve_vtk_actor.Get());
  EXPECT_EQ(props->GetItemAsObject(1), ws().curve_interp_vtk_actor.Get());
  EXPECT_EQ(props->GetItemAsObject(15), ws()._multi_curve_vtk_actors.back().second.first.Get());
  for (const auto& [key, pair] : ws()._multi_curve_vtk_actors) EXPECT_FALSE(pair.first->GetVisibility()) << key;
  EXPECT_FALSE(ws()._cam_orient_needs_init);
  EXPECT_TRUE(ws().cam_orient_manipulator->GetEnabled());
}

// However the window shrinks (the program, or a window manager through the X
// server), the 3-D view ends with a frame of its new size on the screen: the
// surface refitted and the orientation widget in its corner, as a fresh
// render draws them; not the old frame's top-left part.
TEST_F(Workspace3DTest, AShrunkWindowShowsAFreshFrameOfTheNewSize) {
  varnel::VtkOpenGLWidget* view = ws().glView;
  redraw3D();
  const double ratio = f.window->devicePixelRatioF();
  const struct {
    const char* by;
    std::function<void(QSize)> resize;
  } cases[] = {
      {"the program", [&](QSize size) { f.window->resize(size); }},
      {"another X client",
       [&](QSize size) { ASSERT_TRUE(testsupport::resizeFromOutside(f.window->winId(), size * ratio)); }},
  };
  for (const auto& shrink : cases) {
    SCOPED_TRACE(shrink.by);
    // The renderer at the view's size, its frame drawn.
    const auto drawnAtViewSize = [&] {
      const int* size = ws().vtkRender->GetSize();
      return QSize(size[0], size[1]) == view->size() * ratio && !view->renderRequested();
    };
    f.window->resize(1400, 900);
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.window->size() == QSize(1400, 900) && drawnAtViewSize(); }));
    const QSize before = view->size();
    shrink.resize(QSize(1000, 700));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->size() != before && drawnAtViewSize(); }));
    const QRect area(view->mapTo(f.window.get(), QPoint(0, 0)), view->size());
    const auto onScreen = [&] {
      return f.window->screen()->grabWindow(f.window->winId(), area.x(), area.y(), area.width(), area.height()).toImage();
    };
    view->renderWindow()->Render();
    const QImage fresh = view->grabFramebuffer();
    // Pixels of the screen that differ from the fresh frame.
    const auto differing = [&](const QImage& screen) {
      int differ = 0;
      for (int y = 0; y < fresh.height(); ++y)
        for (int x = 0; x < fresh.width(); ++x) {
          const QColor a = screen.pixelColor(x, y), b = fresh.pixelColor(x, y);
          differ += std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) > 24;
        }
      return differ;
    };
    // The window system shows the frame whenever it does: waited for, with the usual limit.
    QImage screen = onScreen();
    const bool shown = QTest::qWaitFor([&] {
      screen = onScreen();
      return screen.size() == fresh.size() && differing(screen) < fresh.width() * fresh.height() / 100;
    });
    EXPECT_TRUE(shown);
    ASSERT_EQ(screen.size(), fresh.size());
    // The fresh frame itself holds the surface in the middle and the
    // orientation widget at the top right, over the background.
    const auto background = [](QColor c) { return std::abs(c.red() - 43) + std::abs(c.blue() - 43) < 8; };
    EXPECT_FALSE(background(fresh.pixelColor(fresh.width() / 2, fresh.height() / 2)));
    int widget = 0;
    for (int y = 0; y < fresh.height() / 3; ++y)
      for (int x = 2 * fresh.width() / 3; x < fresh.width(); ++x) widget += !background(fresh.pixelColor(x, y));
    EXPECT_GT(widget, 200);
    const int differ = differing(screen);
    EXPECT_LT(differ, fresh.width() * fresh.height() / 100) << differ << " of " << fresh.width() * fresh.height()
                                                            << " pixels differ from a fresh frame";
  }
}

// The orientation widget's drawn extent in a frame of the empty scene: the
// box of the pixels that are not background. Empty when nothing is drawn.
QRect drawnMarker(const QImage& frame) {
  QRect box;
  for (int y = 0; y < frame.height(); ++y)
    for (int x = 0; x < frame.width(); ++x) {
      const QColor c = frame.pixelColor(x, y);
      if (std::abs(c.red() - 43) + std::abs(c.green() - 43) + std::abs(c.blue() - 43) > 12) box |= QRect(x, y, 1, 1);
    }
  return box;
}

// The orientation widget is drawn whole, inside the view, at the same size in
// the first frame and after the window is resized.
TEST(Workspace3DStart, TheOrientationWidgetHasOneSizeFromTheFirstFrame) {
  WindowFixture f;
  varnel::VtkOpenGLWidget* view = f.ws().glView;
  ASSERT_NE(view, nullptr);
  vtkRenderer* corner = f.ws().cam_orient_manipulator->GetDefaultRenderer();
  // The widget's corner of the window, in pixels, at every frame.
  struct Frame {
    QRect corner;
    QSize window;
  };
  std::vector<Frame> frames;
  vtkNew<vtkCallbackCommand> record;
  record->SetClientData(&frames);
  record->SetCallback([](vtkObject* caller, unsigned long, void* data, void*) {
    auto* window = static_cast<vtkRenderWindow*>(caller);
    vtkRendererCollection* renderers = window->GetRenderers();
    renderers->InitTraversal();
    vtkRenderer* top = nullptr;
    for (vtkRenderer* r = renderers->GetNextItem(); r; r = renderers->GetNextItem())
      if (r->GetLayer() == 1) top = r;
    if (!top) return;
    const int* origin = top->GetOrigin();
    const int* size = top->GetSize();
    static_cast<std::vector<Frame>*>(data)->push_back(
        {QRect(origin[0], origin[1], size[0], size[1]), QSize(window->GetActualSize()[0], window->GetActualSize()[1])});
  });
  view->renderWindow()->AddObserver(vtkCommand::EndEvent, record);
  ASSERT_EQ(corner->GetLayer(), 1);

  f.window->resize(1400, 900);
  f.window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(f.window.get()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !frames.empty() && !view->renderRequested(); }));
  const QImage first = view->grabFramebuffer();
  const Frame firstFrame = frames.front();
  f.window->resize(1100, 750);
  ASSERT_TRUE(QTest::qWaitFor([&] { return frames.back().window != firstFrame.window && !view->renderRequested(); }));
  const QImage resized = view->grabFramebuffer();
  const Frame last = frames.back();

  for (const Frame& frame : {firstFrame, last}) {
    EXPECT_EQ(frame.corner.width(), frame.corner.height()) << "a square corner";
    EXPECT_TRUE(QRect(QPoint(0, 0), frame.window).contains(frame.corner));
  }
  EXPECT_EQ(firstFrame.corner.size(), last.corner.size());
  // Drawn: whole (clear of the view's edges) and the same size.
  const QRect before = drawnMarker(first), after = drawnMarker(resized);
  ASSERT_FALSE(before.isEmpty());
  ASSERT_FALSE(after.isEmpty());
  for (const auto& [image, box] : {std::pair{first, before}, std::pair{resized, after}}) {
    EXPECT_GT(box.left(), image.width() / 2);
    EXPECT_LT(box.bottom(), image.height() / 2);
    EXPECT_GE(box.top(), 3);
    EXPECT_LE(box.right(), image.width() - 4) << "cut at the right edge";
  }
  EXPECT_NEAR(before.width(), after.width(), 3);
  EXPECT_NEAR(before.height(), after.height(), 3);
  view->renderWindow()->RemoveObserver(record);
}

TEST_F(Workspace3DTest, TheSlabSurfaceTakesTheEnfaceMapAndRangeAndTheDefaultCamera) {
  ws().ui.doubleSpinBox_enfaceA_cmbar_high->setValue(0.8);
  ws().ui.doubleSpinBox_enfaceA_cmbar_low->setValue(0.2);
  camera()->Azimuth(40);
  redraw3D();

  ASSERT_NE(slabSurface(), nullptr);
  EXPECT_EQ(slabSurface()->GetNumberOfPoints(), 50 * 50);  // frames x columns squared
  EXPECT_TRUE(ws().curve_vtk_actor->GetVisibility());
  EXPECT_THAT(triple(ws().curve_vtk_mapper->GetScalarRange()), ::testing::SizeIs(3));
  EXPECT_DOUBLE_EQ(ws().curve_vtk_mapper->GetScalarRange()[0], 0.2);
  EXPECT_DOUBLE_EQ(ws().curve_vtk_mapper->GetScalarRange()[1], 0.8);
  auto* table = vtkLookupTable::SafeDownCast(ws().curve_vtk_mapper->GetLookupTable());
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(table->GetNumberOfTableValues(), 256);
  const varnel::NdArray turbo = ws().enfaceA_cmpbar->colorMap()->getLookupTable(256);
  for (int i : {0, 100, 255}) {
    const unsigned char* entry = table->GetPointer(i);
    const std::uint8_t* expected = turbo.data<std::uint8_t>() + 3 * i;
    EXPECT_THAT(std::vector<int>(entry, entry + 4), ElementsAre(expected[0], expected[1], expected[2], 255)) << i;
  }
  EXPECT_THAT(triple(camera()->GetViewUp()), Pointwise(DoubleNear(1e-9), {-1.0, 0.0, 0.0}));
  EXPECT_THAT(triple(camera()->GetDirectionOfProjection()), Pointwise(DoubleNear(1e-9), {0.0, 0.0, -1.0}));

  // What the view shows: the surface in the map's colours over the dark grey.
  const QImage image = ws().glView->grabFramebuffer();
  int background = 0;
  int coloured = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      const int spread = std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()});
      background += std::abs(c.red() - 43) < 3 && spread < 3;
      coloured += spread > 60;
    }
  EXPECT_GT(background, image.width() * image.height() / 20);
  EXPECT_GT(coloured, image.width() * image.height() / 5);
}

// Heights rise along the frames: untransposed along x (down the screen),
// transposed along y.
TEST_F(Workspace3DTest, TransposingTurnsTheSurface) {
  redraw3D();
  double first[3], lastRow[3];
  slabSurface()->GetPoint(0, first);
  slabSurface()->GetPoint(49 * 50, lastRow);
  EXPECT_GT(first[2], lastRow[2]);
  ws().ui.pushButton_transp->click();
  double lastColumn[3];
  slabSurface()->GetPoint(0, first);
  slabSurface()->GetPoint(49, lastColumn);
  slabSurface()->GetPoint(49 * 50, lastRow);
  EXPECT_GT(first[2], lastColumn[2]);
  EXPECT_EQ(first[2], lastRow[2]);
}

TEST_F(Workspace3DTest, AllCurvesShowsEachVisibleLayerInItsColour) {
  record().setCurve("RPEBM", boundary(20));
  ws().curve_ui_mapping[1].second.color->setColor(QColor(255, 0, 0));  // ILM
  ws().controlPanel.checkBox_ilm->setChecked(true);
  ws().controlPanel.checkBox_nflgcl->setChecked(false);
  ws().ui.checkBox_all_curves_3d->click();

  EXPECT_FALSE(ws().curve_vtk_actor->GetVisibility());
  // The record holds curves of every layer; those whose box is checked are drawn.
  for (const auto& [key, controls] : ws().curve_ui_mapping)
    EXPECT_EQ(layerActor(key)->GetVisibility(), controls.visible->isChecked()) << key;
  EXPECT_TRUE(layerActor("ILM")->GetVisibility());
  EXPECT_FALSE(layerActor("NFLGCL")->GetVisibility());
  EXPECT_EQ(pointsOf(layerMapper("NFLGCL")), 0);
  EXPECT_EQ(pointsOf(layerMapper("ILM")), 50 * 50);
  EXPECT_FALSE(layerMapper("ILM")->GetScalarVisibility());
  EXPECT_THAT(triple(layerActor("ILM")->GetProperty()->GetColor()), ElementsAre(1.0, 0.0, 0.0));

  ws().controlPanel.checkBox_ilm->setChecked(false);
  redraw3D();
  EXPECT_FALSE(layerActor("ILM")->GetVisibility());
  EXPECT_EQ(pointsOf(layerMapper("ILM")), 0);

  // Back to one surface: only the slab's shows.
  ws().ui.checkBox_all_curves_3d->click();
  EXPECT_TRUE(ws().curve_vtk_actor->GetVisibility());
  for (const auto& [key, pair] : ws()._multi_curve_vtk_actors) EXPECT_FALSE(pair.first->GetVisibility()) << key;
}

// A gap: NaN, or a row off the frame's 40 (what a device stores where an
// A-scan has no boundary, what a damaged file holds). The squares around it
// are left out; the surface's bounds and the camera are those of the rows on
// the frame, 5 to 14.8 (heights 50 frames - row).
TEST_F(Workspace3DTest, GapsInABoundaryLeaveHolesAndKeepTheCameraFinite) {
  for (const float gap : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::max(), 3.4e38f, 1e5f,
                          -1e30f, 1e30f, 40.5f, -std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(::testing::Message() << "gap " << gap);
    varnel::NdArray ilm = boundary(5);
    for (int column = 0; column < kColumns; ++column) ilm.data<float>()[10 * kColumns + column] = gap;
    record().setCurve("ILM", ilm);
    redraw3D();
    EXPECT_LT(slabSurface()->GetNumberOfPolys(), 49 * 49);
    EXPECT_GT(slabSurface()->GetNumberOfPolys(), 0);
    const double* bounds = ws().curve_vtk_mapper->GetBounds();
    EXPECT_GE(bounds[4], 50 - 14.8 - 1e-3);
    EXPECT_LE(bounds[5], 50 - 5 + 1e-3);
    for (double v : triple(camera()->GetPosition())) EXPECT_TRUE(std::isfinite(v));
    for (double v : triple(camera()->GetFocalPoint())) EXPECT_TRUE(std::isfinite(v));
  }
}

// Boundaries of another volume size (held by a workspace drop, to be saved)
// are drawn by no surface: what was shown of the scan's own goes.
TEST_F(Workspace3DTest, BoundariesOfAnotherVolumeLeaveEverySurfaceEmpty) {
  ws().controlPanel.checkBox_ilm->setChecked(true);
  redraw3D();
  ASSERT_GT(slabSurface()->GetNumberOfPoints(), 0);
  auto other = std::make_shared<varnel::CurveRecord>(
      *varnel::DataProcessing::create_zero_curve_dict(2 * kFrames, 40, kColumns).at("None_012"));
  other->setCurve("ILM", varnel::NdArray::full(varnel::DType::Float32, {2 * kFrames, kColumns}, 12));
  (*f.w().held_scan.store.records)["None_012"] = f.w().gCurve_data = other;
  redraw3D();
  EXPECT_LE(pointsOf(ws().curve_vtk_mapper), 0);
  ws().ui.checkBox_all_curves_3d->click();
  for (const auto& [key, pair] : ws()._multi_curve_vtk_actors) {
    EXPECT_FALSE(pair.first->GetVisibility() && pointsOf(pair.second) > 0) << key;
  }
}

// A one-frame gap stays exactly where the boundary has it at every level of
// detail, on a sampled row or between two: the squares drawn are those of the
// full surface, each once; the gap is neither lost nor widened.
TEST_F(Workspace3DTest, AGapIsDrawnWhereItIsAtEveryStride) {
  auto* mapper = GridSurfaceMapper::SafeDownCast(ws().curve_vtk_mapper);
  ASSERT_NE(mapper, nullptr);
  constexpr int kSquares = 49;  // the 50 x 50 grid of 50 frames, columns squared
  for (int frame : {16, 21}) {
    varnel::NdArray ilm = boundary(5);
    for (int column = 0; column < kColumns; ++column)
      ilm.data<float>()[frame * kColumns + column] = std::numeric_limits<float>::quiet_NaN();
    record().setCurve("ILM", ilm);
    redraw3D();
    for (int stride : {1, 4, 16}) {
      SCOPED_TRACE(::testing::Message() << "gap in frame " << frame << ", stride " << stride);
      mapper->setStride(stride);
      // How many drawn quads cover each square of the grid (x: frame, y: column).
      std::vector<int> covered(kSquares * kSquares, 0);
      vtkIdType quads = 0;
      for (int band = 0; band < mapper->bandCount(); ++band) {
        vtkPolyData* drawn = mapper->bandSurface(band);
        ASSERT_NE(drawn, nullptr);
        for (vtkIdType cell = 0; cell < drawn->GetNumberOfCells(); ++cell, ++quads) {
          double bounds[6];
          drawn->GetCellBounds(cell, bounds);
          for (auto i = static_cast<int>(bounds[0]); i < static_cast<int>(bounds[1]); ++i)
            for (auto j = static_cast<int>(bounds[2]); j < static_cast<int>(bounds[3]); ++j)
              ++covered[i * kSquares + j];
        }
      }
      if (stride > 1) {
        EXPECT_LT(quads, kSquares * kSquares / 4);
      }
      std::string wrong;
      for (int i = 0; i < kSquares; ++i) {
        const int expected = i == frame - 1 || i == frame ? 0 : 1;
        for (int j = 0; j < kSquares; ++j)
          if (covered[i * kSquares + j] != expected && wrong.size() < 200)
            wrong += " (" + std::to_string(i) + "," + std::to_string(j) + ")x" + std::to_string(covered[i * kSquares + j]);
      }
      EXPECT_EQ(wrong, "");
    }
  }
  mapper->setStride(1);
}

// Drawn coarse (here: under a budget no frame fits), the view is drawn in
// full once the user leaves the window alone for the rest's wait on the
// view's clock; input that goes on puts that off, and a change of the camera
// draws coarse again until the next rest.
TEST_F(Workspace3DTest, AtRestTheViewIsDrawnInFull) {
  ws().scene3d->setFrameBudgetMs(0.001);
  auto* mapper = GridSurfaceMapper::SafeDownCast(ws().curve_vtk_mapper);
  ASSERT_NE(mapper, nullptr);
  redraw3D();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !ws().glView->renderRequested(); }));
  EXPECT_GT(mapper->lastDrawn().stride, 1);
  EXPECT_FALSE(ws().scene3d->drewFullDetail());

  // The pointer moving over the window for a second: no rest.
  for (int step = 0; step < 10; ++step) {
    moveThePointer(200 + 10 * step);
    quietFor(100);
    ASSERT_FALSE(ws().scene3d->drewFullDetail()) << "after " << 100 * (step + 1) << " ms of input";
  }
  quietFor(150);
  EXPECT_FALSE(ws().scene3d->drewFullDetail());
  quietFor(150);
  EXPECT_TRUE(ws().scene3d->drewFullDetail());
  EXPECT_EQ(mapper->lastDrawn().stride, 1);
  ASSERT_NO_FATAL_FAILURE(finishRest());

  moveThePointer(300);
  camera()->Azimuth(10);
  ws().glView->requestRender();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !ws().glView->renderRequested(); }));
  EXPECT_GT(mapper->lastDrawn().stride, 1);
  quietFor(300);
  EXPECT_TRUE(ws().scene3d->drewFullDetail());
  EXPECT_EQ(mapper->lastDrawn().stride, 1);
}

// A rest whose picture takes several frames (here: a rest step that holds
// one of three layer surfaces): the window keeps the picture before until
// the last piece; input stops the rest before its next piece, no frame
// drawn for it; once the user pauses, the rest begins anew and ends with
// the picture one frame of it all draws, orientation marker included.
TEST_F(Workspace3DTest, ARestInPiecesStopsAtInputAndEndsWithThePictureOfOneFrame) {
  record().setCurve("RPEBM", boundary(20));
  for (QCheckBox* box : {ws().controlPanel.checkBox_ilm, ws().controlPanel.checkBox_nflgcl,
                         ws().controlPanel.checkBox_rpebm})
    box->setChecked(true);
  ws().ui.checkBox_all_curves_3d->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !ws().surfacesBeingMade() && !ws().glView->renderRequested(); }));
  BoundarySurfaceScene& scene = *ws().scene3d;
  // Coarse first, as while the camera moves.
  scene.setFrameBudgetMs(0.001);
  camera()->Azimuth(10);
  ws().glView->requestRender();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !ws().glView->renderRequested(); }));
  ASSERT_FALSE(scene.drewFullDetail());
  const QImage coarse = ws().glView->grabFramebuffer();
  // Room for one 50 x 50 surface a frame at the clock's rates.
  scene.setRestStepMs(2.0 * 50 * 50 / clock->trianglesPerMs);

  // The rest's first piece drawn, the next asked for; then the pointer moves.
  const int& renders = countRenders();
  clock->ms += 300;
  ws().onSceneMayRest();
  ASSERT_TRUE(ws().glView->renderRequested());
  EXPECT_TRUE(ws().glView->grabFramebuffer() == coarse) << "a piece is shown";
  ASSERT_TRUE(scene.drewPiece());
  ASSERT_TRUE(ws().glView->renderRequested());
  ASSERT_EQ(renders, 1);
  moveThePointer(400);
  EXPECT_FALSE(ws().glView->renderRequested());
  for (int turn = 0; turn < 5; ++turn) QCoreApplication::processEvents();
  EXPECT_EQ(renders, 1);
  EXPECT_TRUE(ws().glView->grabFramebuffer() == coarse);

  // The rest begins anew through the view's own timer, 300 ms of its clock
  // after the input (1 ms more for the clock's rounding).
  double quiet = 0;
  while (!ws().glView->renderRequested() && quiet < 10000) quiet += restTimerRunsOut();
  EXPECT_NEAR(quiet, 300, 1) << "the rest began anew that long after the input";
  ASSERT_TRUE(QTest::qWaitFor([&] { return !ws().glView->renderRequested(); }));
  EXPECT_GE(renders, 1 + 3);
  ASSERT_TRUE(scene.drewFullDetail());
  ASSERT_FALSE(scene.drewPiece());
  const QImage inPieces = ws().glView->grabFramebuffer();
  EXPECT_FALSE(inPieces == coarse);
  scene.setRestStepMs(std::numeric_limits<double>::infinity());
  scene.drawFullDetailNext();
  ws().glView->requestRender();
  const QImage whole = ws().glView->grabFramebuffer();
  ASSERT_FALSE(scene.drewPiece());
  EXPECT_TRUE(whole == inPieces) << "the pieces draw another picture than one frame does";
}

// At rest on a machine too slow now for a rest frame of the screen's
// detail (here: a rest step no frame fits), the picture stays coarse and
// the view tries again less and less often, up to a try every 2.4 s of its
// clock however long that lasts; once frames fit again, the next try
// reaches full detail with no input, within 5 s.
TEST_F(Workspace3DTest, ARestCappedByItsBudgetIsTriedAgainAtLeastEveryFewSeconds) {
  auto* mapper = GridSurfaceMapper::SafeDownCast(ws().curve_vtk_mapper);
  ASSERT_NE(mapper, nullptr);
  // Drawn coarse first (a rest draws nothing coarser than the picture it replaces).
  ws().scene3d->setFrameBudgetMs(0.001);
  ws().scene3d->setRestStepMs(0.001);
  redraw3D();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !ws().glView->renderRequested(); }));
  quietFor(300);
  ASSERT_TRUE(ws().scene3d->restCapped());
  EXPECT_TRUE(ws().scene3d->drewFullDetail());
  EXPECT_GT(mapper->lastDrawn().stride, mapper->screenStride());
  ASSERT_NO_FATAL_FAILURE(finishRest());

  // A minute of the view's clock, 100 ms at a time: the milliseconds between tries.
  const int& renders = countRenders();
  std::vector<int> gaps;
  int sinceTry = 0;
  for (int step = 0; step < 600; ++step) {
    const int before = renders;
    ASSERT_NO_FATAL_FAILURE(quietFor(100));
    sinceTry += 100;
    if (renders == before) continue;
    gaps.push_back(sinceTry);
    sinceTry = 0;
  }
  ASSERT_GE(gaps.size(), 4U);
  EXPECT_LT(gaps[0], gaps[1]);
  EXPECT_LT(gaps[1], gaps[2]);
  EXPECT_LE(*std::max_element(gaps.begin(), gaps.end()), 2400) << "tries: " << gaps.size();
  EXPECT_LE(sinceTry, 2400);
  EXPECT_LE(gaps.size(), 30U);
  EXPECT_TRUE(ws().scene3d->restCapped());

  ws().scene3d->setRestStepMs(BoundarySurfaceScene::kRestStepMs);
  int waited = 0;
  for (; waited < 10000 && ws().scene3d->restCapped(); waited += 100) ASSERT_NO_FATAL_FAILURE(quietFor(100));
  EXPECT_LE(waited, 5000);
  EXPECT_FALSE(ws().scene3d->restCapped());
  EXPECT_TRUE(ws().scene3d->drewFullDetail());
  EXPECT_EQ(mapper->lastDrawn().stride, mapper->screenStride());
}

TEST_F(Workspace3DTest, WithoutARecordEverySurfaceIsEmptiedAndTheCameraStays) {
  ws().ui.checkBox_all_curves_3d->click();
  f.w().gCurve_data = nullptr;
  camera()->Azimuth(30);
  const std::vector<double> position = triple(camera()->GetPosition());
  redraw3D();
  for (const auto& [key, pair] : ws()._multi_curve_vtk_actors) {
    EXPECT_FALSE(pair.first->GetVisibility()) << key;
    EXPECT_EQ(pointsOf(pair.second), 0) << key;
  }
  EXPECT_EQ(triple(camera()->GetPosition()), position);
}

// The slab surface follows what changes it: a new colour map of the en-face
// bar, and an edit of the slab's boundary in B-frame B.
TEST_F(Workspace3DTest, TheSlabSurfaceFollowsTheEnfaceColourMapAndEdits) {
  redraw3D();
  ws().enfaceA_cmpbar->setColorMap(varnel::ColorMap::get(QStringLiteral("afmhot")));
  QCoreApplication::processEvents();
  auto* table = vtkLookupTable::SafeDownCast(ws().curve_vtk_mapper->GetLookupTable());
  ASSERT_NE(table, nullptr);
  const varnel::NdArray afmhot = varnel::ColorMap::get(QStringLiteral("afmhot"))->getLookupTable(256);
  for (int i : {0, 100, 255}) {
    const unsigned char* entry = table->GetPointer(i);
    const std::uint8_t* expected = afmhot.data<std::uint8_t>() + 3 * i;
    EXPECT_THAT(std::vector<int>(entry, entry + 3), ElementsAre(expected[0], expected[1], expected[2])) << i;
  }

  const auto heights = [&] {
    std::vector<double> z;
    for (vtkIdType i = 0; i < slabSurface()->GetNumberOfPoints(); ++i) z.push_back(slabSurface()->GetPoint(i)[2]);
    return z;
  };
  const std::vector<double> before = heights();
  ASSERT_EQ(ws()._get_slab_key(), "ILM");
  f.w().ui.spinBox_frameIdx->setMaximum(kFrames);
  f.w().ui.spinBox_frameIdx->setValue(20);
  const int ilm = 1;  // its place in the record
  emit ws().bframe_plot_b->sigCurveChanged(ilm, varnel::NdArray::full(varnel::DType::Float64, {kColumns}, 25.0));
  QCoreApplication::processEvents();
  EXPECT_EQ(record().curve("ILM")->at(19, 0), 25.0);
  EXPECT_NE(heights(), before) << "the edit shows on the surface";
}

TEST_F(Workspace3DTest, PresetsReplaceTheLightsAndUnknownNamesLeaveNone) {
  QComboBox* modes = ws().ui.comboBox_3d_mode;
  modes->setCurrentText("Ambient");
  std::vector<vtkLight*> lights = lightsOf(ws().vtkRender);
  ASSERT_EQ(lights.size(), 1u);
  EXPECT_EQ(lights[0]->GetIntensity(), 0.1);
  EXPECT_THAT(triple(ws().vtkRender->GetAmbient()), ElementsAre(1.0, 1.0, 1.0));
  modes->setCurrentText("Three Lights");
  EXPECT_EQ(lightsOf(ws().vtkRender).size(), 3u);
  modes->setCurrentText("Headlight");
  EXPECT_EQ(lightsOf(ws().vtkRender).size(), 1u);
  EXPECT_THAT(triple(ws().vtkRender->GetAmbient()), ElementsAre(0.15, 0.15, 0.15));
  // An unknown name leaves no preset light; at most VTK's own headlight,
  // which the render makes for a renderer without lights.
  ws()._on_3d_mode_changed("studio");
  for (vtkLight* light : lightsOf(ws().vtkRender)) EXPECT_TRUE(light->LightTypeIsHeadlight());
  EXPECT_THAT(triple(ws().vtkRender->GetAmbient()), ElementsAre(0.15, 0.15, 0.15));
}

TEST_F(Workspace3DTest, TheResetButtonRestoresTheDefaultViewAndShowsIt) {
  redraw3D();
  const std::vector<double> position = triple(camera()->GetPosition());
  camera()->Azimuth(50);
  camera()->Elevation(20);
  int& renders = countRenders();
  ws().ui.pushButton_reset->click();
  EXPECT_THAT(triple(camera()->GetPosition()), Pointwise(DoubleNear(1e-6), position));
  EXPECT_THAT(triple(camera()->GetViewUp()), Pointwise(DoubleNear(1e-9), {-1.0, 0.0, 0.0}));
  // Drawn with the next frame.
  EXPECT_TRUE(QTest::qWaitFor([&] { return renders >= 1; }));
}

TEST_F(Workspace3DTest, TheCameraLogWritesThePoseAtDebugLevel) {
  testsupport::LogCapture log;
  QLoggingCategory::setFilterRules("varnel_ext_scan_studio.StrataEditor.StrataEditor.debug=true");
  camera()->SetPosition(0, 0, 500);
  camera()->SetFocalPoint(128.5, 64, 0);
  camera()->SetViewUp(-1, 0, 0);
  ws().update_camera_parameters(camera(), 0);
  QLoggingCategory::setFilterRules({});
  EXPECT_TRUE(log.contains("Position: 0.00, 0.00, 500.00\nFocal Point: 128.50, 64.00, 0.00\nView Up: -1.00, 0.00, 0.00"));
}

// Browsing with Ctrl and stepping with the arrow keys leave the boundaries as
// they are: the 3-D view is not rendered again.
TEST_F(Workspace3DTest, BrowsingAndSteppingFramesRenderNothing) {
  redraw3D();
  int& count = countRenders();
  QSpinBox* frame = f.w().ui.spinBox_frameIdx;
  frame->setValue(10);
  QTest::keyPress(f.w().ui.centralwidget, Qt::Key_Control, Qt::ControlModifier);
  for (int i = 0; i < 5; ++i) QTest::keyRelease(&ws(), Qt::Key_Down, Qt::ControlModifier);
  QTest::keyRelease(f.w().ui.centralwidget, Qt::Key_Control, Qt::NoModifier);
  QTest::keyRelease(&ws(), Qt::Key_Down);
  QTest::qWait(100);
  EXPECT_EQ(frame->value(), 16);
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(ws().glView->renderRequested());
}

// With All Curves on, choosing another slab redraws the 3-D step, which
// leaves the picture as drawn: nothing renders. A turned camera (put back by
// the step) or a layer in another colour does render.
TEST_F(Workspace3DTest, AStepThatLeavesThePictureAsDrawnRendersNothing) {
  ws().controlPanel.checkBox_ilm->setChecked(true);
  ws().ui.checkBox_all_curves_3d->click();
  int& count = countRenders();
  QComboBox* slab = ws().ui.comboBox_enfaceA_Slab;
  slab->setCurrentIndex((slab->currentIndex() + 1) % slab->count());
  EXPECT_FALSE(ws().glView->renderRequested());
  QTest::qWait(50);
  EXPECT_EQ(count, 0);

  // The user turns the view; the next step puts the default camera back.
  camera()->Azimuth(30);
  ws().glView->requestRender();
  ASSERT_TRUE(QTest::qWaitFor([&] { return count == 1; }));
  redraw3D();
  EXPECT_TRUE(ws().glView->renderRequested());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !ws().glView->renderRequested(); }));

  ws().curve_ui_mapping[1].second.color->setColor(QColor(0, 0, 255));  // ILM
  redraw3D();
  EXPECT_TRUE(ws().glView->renderRequested());
}

// An edit with interpolation on redraws the 3-D step twice (the edit, then
// the frames filled between key frames); the view renders once, after the
// handlers returned.
TEST_F(Workspace3DTest, AnEditWithInterpolationRendersTheViewOnceAfterwards) {
  ws().controlPanel.pushButton_Switch_Interp->click();
  ASSERT_TRUE(ws().enableInterpolation);
  f.w().ui.spinBox_frameIdx->setValue(20);
  int& count = countRenders();
  editBoundary(1, 12.0);  // ILM
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(ws().glView->renderRequested());
  ASSERT_TRUE(QTest::qWaitFor([&] { return count > 0; }));
  QTest::qWait(50);
  EXPECT_EQ(count, 1);
  // The surface drawn is the edited one: frame 19 of ILM sits at height 50 frames - row 12.
  double point[3];
  slabSurface()->GetPoint(19 * 50, point);
  EXPECT_FLOAT_EQ(point[2], 50.0 - 12.0);
}

// All Curves: an edit of one layer rebuilds that layer's surface only; the
// others (and what the graphics card holds of them) stay as they are. The
// view shows it at once.
TEST_F(Workspace3DTest, AnEditInAllCurvesRebuildsOnlyTheEditedLayer) {
  record().setCurve("RPEBM", boundary(20));
  for (QCheckBox* box : {ws().controlPanel.checkBox_ilm, ws().controlPanel.checkBox_nflgcl, ws().controlPanel.checkBox_rpebm})
    box->setChecked(true);
  ws().ui.checkBox_all_curves_3d->click();
  f.w().ui.spinBox_frameIdx->setValue(20);
  std::vector<std::pair<std::string, vtkMTimeType>> before;
  for (const auto& [key, pair] : ws()._multi_curve_vtk_actors)
    if (pair.first->GetVisibility()) before.emplace_back(key, pair.second->GetInput()->GetMTime());
  ASSERT_GE(before.size(), 3u);

  // Drawn with the next frame, not when the camera next moves.
  int& count = countRenders();
  editBoundary(1, 12.0);  // ILM
  EXPECT_TRUE(ws().glView->renderRequested());
  EXPECT_TRUE(QTest::qWaitFor([&] { return count > 0; }));
  for (const auto& [key, time] : before) {
    vtkPolyData* surface = vtkPolyData::SafeDownCast(layerMapper(key)->GetInput());
    EXPECT_TRUE(layerActor(key)->GetVisibility()) << key;
    EXPECT_EQ(surface->GetNumberOfPoints(), 50 * 50) << key;
    EXPECT_EQ(surface->GetMTime() != time, key == "ILM") << key;
  }
  double point[3];
  vtkPolyData::SafeDownCast(layerMapper("ILM")->GetInput())->GetPoint(19 * 50, point);
  EXPECT_FLOAT_EQ(point[2], 50.0 - 12.0);
}

// Many large surfaces (here: any) are made on a worker: the switch returns
// with the picture before, and the surfaces, the camera and a render arrive
// once they are made.
TEST_F(Workspace3DTest, AllCurvesSurfacesMadeOnTheWorkerArriveWhenMade) {
  ws().asyncSurfacePoints = 0;
  record().setCurve("RPEBM", boundary(20));
  for (QCheckBox* box : {ws().controlPanel.checkBox_ilm, ws().controlPanel.checkBox_rpebm}) box->setChecked(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !ws().glView->renderRequested(); }));
  ws().ui.checkBox_all_curves_3d->click();
  EXPECT_EQ(pointsOf(layerMapper("ILM")), 0);
  EXPECT_FALSE(layerActor("ILM")->GetVisibility());
  EXPECT_FALSE(ws().glView->renderRequested());
  // Meanwhile any frame (an expose, a resize) shows the slab surface as before.
  EXPECT_TRUE(ws().curve_vtk_actor->GetVisibility());

  ASSERT_TRUE(QTest::qWaitFor([&] { return pointsOf(layerMapper("ILM")) == 50 * 50; }));
  EXPECT_FALSE(ws().curve_vtk_actor->GetVisibility());
  for (const char* key : {"ILM", "RPEBM"}) {
    EXPECT_TRUE(layerActor(key)->GetVisibility()) << key;
    EXPECT_EQ(pointsOf(layerMapper(key)), 50 * 50) << key;
  }
  EXPECT_TRUE(ws().glView->renderRequested());
  double point[3];
  vtkPolyData::SafeDownCast(layerMapper("RPEBM")->GetInput())->GetPoint(19 * 50, point);
  EXPECT_FLOAT_EQ(point[2], 50.0f - (20.0f + 19 * 0.2f));
}

// While the single surface rests, the layer surfaces are made and their
// buffers built, hidden: the first switch to All Curves shows them at once
// and its frame draws each from built buffers, as every later switch does.
TEST_F(Workspace3DTest, AtRestTheFirstAllCurvesSwitchIsPreparedUnseen) {
  record().setCurve("RPEBM", boundary(20));
  for (QCheckBox* box : {ws().controlPanel.checkBox_ilm, ws().controlPanel.checkBox_rpebm}) box->setChecked(true);
  // The layers All Curves would show: every one with a made surface, ready.
  const auto made = [&] {
    std::vector<std::string> keys;
    for (const auto& [key, pair] : ws()._multi_curve_vtk_actors)
      if (pointsOf(pair.second) > 0) keys.push_back(key);
    return keys;
  };
  quietFor(300);
  ASSERT_NO_FATAL_FAILURE(finishRest());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !made().empty() && ws().scene3d->warmedLayers() == made(); }));
  const std::vector<std::string> shown = made();
  EXPECT_THAT(shown, ::testing::IsSupersetOf({"ILM", "RPEBM"}));
  // Nothing of it shows meanwhile.
  EXPECT_TRUE(ws().curve_vtk_actor->GetVisibility());
  for (const auto& [key, pair] : ws()._multi_curve_vtk_actors) EXPECT_FALSE(pair.first->GetVisibility()) << key;

  ws().ui.checkBox_all_curves_3d->click();
  for (const std::string& key : shown) {
    EXPECT_TRUE(layerActor(key)->GetVisibility()) << key;
    EXPECT_EQ(pointsOf(layerMapper(key)), 50 * 50) << key;
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return !ws().glView->renderRequested(); }));
  for (const std::string& key : shown)
    EXPECT_FALSE(GridSurfaceMapper::SafeDownCast(layerMapper(key))->lastDrawn().built) << key;
}

// Surfaces made for a redraw that a newer one superseded are never shown:
// here All Curves is switched off again after they were made, before the
// window took them.
TEST_F(Workspace3DTest, SurfacesOfASupersededRedrawAreNeverShown) {
  ws().asyncSurfacePoints = 0;
  ws().controlPanel.checkBox_ilm->setChecked(true);
  ws().ui.checkBox_all_curves_3d->click();
  ws().waitForSurfaceWorker();  // made; the window has not taken them
  ws().ui.checkBox_all_curves_3d->click();
  QCoreApplication::sendPostedEvents();  // the made surfaces reach the window
  EXPECT_TRUE(ws().curve_vtk_actor->GetVisibility());
  for (const auto& [key, pair] : ws()._multi_curve_vtk_actors) EXPECT_FALSE(pair.first->GetVisibility()) << key;
  EXPECT_EQ(pointsOf(layerMapper("ILM")), 0);
}

// Scans of three shapes loaded one after another by the File tab (larger,
// smaller, then the first again) with the 3-D view live, both All Curves
// modes: after each the view comes to rest with every surface made (with the
// single surface, the layer surfaces made ahead) of the new scan's grid.
// Surfaces wider than the view's pixels are drawn from band surfaces of
// their own, whose mappers a new shape frees.
// The main window with its own workspace, which draws as the application's does.
class LiveWindow : public ScanStudio {
 public:
  using ScanStudio::ScanStudio;
  scan_studio::StrataEditor& workspace() const { return *StrataEditor; }
};

TEST(Workspace3DLoads, ScansOfOtherShapesLoadOneAfterAnotherOnALiveView) {
  struct Shape {
    std::int64_t frames, rows, columns;
  };
  const Shape shapes[] = {{8, 40, 256}, {16, 48, 384}, {6, 32, 192}, {8, 40, 256}};
  for (const bool allCurves : {false, true}) {
    SCOPED_TRACE(allCurves ? "All Curves" : "one surface");
    testsupport::VtkMessageCapture vtk;
    QTemporaryDir root;
    const std::unique_ptr<varnel::AppContext> context{varnel::AppContext::createDefault(root.path())};
    LiveWindow window(nullptr, context.get());
    PhantomFolder files;
    DialogRecorder dialogs{window};
    window.resize(1000, 700);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    StrataEditor& ws = window.workspace();
    ws.scene3d->setClock(std::make_shared<ModelClock>());
    ws.controlPanel.checkBox_all->setChecked(true);  // every layer shown
    if (allCurves) ws.ui.checkBox_all_curves_3d->click();
    // Layer surfaces with points: the drawn ones in All Curves, else those made ahead.
    const auto madeLayers = [&] {
      std::vector<std::pair<std::string, vtkIdType>> made;
      for (const auto& [key, pair] : ws._multi_curve_vtk_actors)
        if (pointsOf(pair.second) > 0) made.emplace_back(key, pointsOf(pair.second));
      return made;
    };
    // At rest: the picture complete, every layer's surface made (drawn, or
    // made ahead) of the scan's grid, none of an earlier scan's left.
    vtkIdType points = 0;
    const auto rested = [&] {
      if (ws.glView->renderRequested() || !ws.scene3d->drewFullDetail()) return false;
      const auto made = madeLayers();
      return made.size() == varnel::kLayerKeys.size() &&
             std::all_of(made.begin(), made.end(), [&](const auto& layer) { return layer.second == points; });
    };
    for (std::size_t n = 0; n < std::size(shapes); ++n) {
      const Shape& shape = shapes[n];
      SCOPED_TRACE(::testing::Message() << "scan " << n << ": " << shape.frames << " x " << shape.rows << " x "
                                        << shape.columns);
      const QString name = QStringLiteral("eye%1").arg(n);
      const QString oct = files.volume(name + ".foct", phantomVolume(shape.frames, shape.rows, shape.columns));
      const QString seg = files.record(name + ".vrn", phantomRecord(shape.frames, shape.rows, shape.columns));
      {
        const QSignalBlocker block(window.ui.lineEdit_OCTFilename);
        window.ui.lineEdit_OCTFilename->setText(oct);
        window.ui.lineEdit_SegFilename->setText(seg);
      }
      window.ui.pushButton_loadData->click();
      ASSERT_EQ(window.oct_data_raw->shape(), (varnel::Shape{shape.frames, shape.rows, shape.columns}));
      points = std::max(shape.frames, shape.columns) * std::max(shape.frames, shape.columns);
      ASSERT_TRUE(QTest::qWaitFor(rested, 30000))
          << "render owed " << ws.glView->renderRequested() << ", drawn in full " << ws.scene3d->drewFullDetail()
          << ", layers made " << madeLayers().size() << ", slab points " << pointsOf(ws.curve_vtk_mapper);
      if (allCurves) {
        EXPECT_FALSE(ws.curve_vtk_actor->GetVisibility());
      } else {
        EXPECT_TRUE(ws.curve_vtk_actor->GetVisibility());
        EXPECT_EQ(pointsOf(ws.curve_vtk_mapper), points);
      }
      // Frames at rest go on to build the buffers of the layers made ahead.
      ASSERT_TRUE(QTest::qWaitFor(
          [&] {
            return !ws.glView->renderRequested() &&
                   (allCurves || ws.scene3d->warmedLayers().size() == varnel::kLayerKeys.size());
          },
          30000));
    }
    EXPECT_TRUE(vtk.messages().empty()) << vtk.first();
  }
}

}  // namespace
}  // namespace scan_studio::testing
