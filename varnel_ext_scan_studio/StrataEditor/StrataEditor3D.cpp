// The 3-D view: the scene built with the workspace, its camera, lights,
// orientation widget and the boundary surfaces the redraw puts into it. The
// scene itself (BoundarySurfaceScene, SurfaceFromImage, LightPresets,
// DefaultCamera) needs no Qt; this file binds it to the workspace's widgets.
// Built without VTK, the workspace has no scene: the 3-D step of the redraw
// and the 3-D handlers do nothing.
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QMetaObject>
#include <QShowEvent>

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "varnel_ext_scan_studio/ScanStudio.h"
#include "varnel_ext_scan_studio/ScanStudioModule.h"
#include "varnel_ext_scan_studio/StrataEditor/StrataEditor.h"

#ifdef VARNEL_HAS_VTK
#include <vtkCamera.h>
#include <vtkCameraOrientationWidget.h>
#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkLookupTable.h>
#include <vtkPolyData.h>
#include <vtkRenderer.h>

#include <set>

#include "host/gui/ColorBarItem.h"
#include "host/gui/ColorButton.h"
#include "host/gui/VtkOpenGLWidget.h"
#include "host/core/Parallel.h"
#include "varnel_ext_scan_studio/StrataEditor/BoundarySurfaceScene.h"
#include "varnel_ext_scan_studio/StrataEditor/DefaultCamera.h"
#include "varnel_ext_scan_studio/StrataEditor/LightPresets.h"
#include "varnel_ext_scan_studio/StrataEditor/OrientationMarker.h"
#include "varnel_ext_scan_studio/StrataEditor/SurfaceFromImage.h"
#endif

namespace scan_studio {

namespace si = strata_images;

// ---------------------------------------------------------------- scene construction

void StrataEditor::build3DScene() {
#ifdef VARNEL_HAS_VTK
  glView = new varnel::VtkOpenGLWidget(this);
  glView->setObjectName(QStringLiteral("glView"));
  cam_orient_manipulator = vtkSmartPointer<vtkCameraOrientationWidget>::New();
  scene3d = std::make_shared<BoundarySurfaceScene>();
  scene3d->setClock(clock3d_);
  vtkRender = scene3d->renderer();
  cameraFit_ = std::make_shared<DefaultCameraFit>(vtkRender);
  curve_vtk_actor = scene3d->slabActor();
  curve_vtk_mapper = scene3d->slabMapper();
  curve_interp_vtk_actor = scene3d->interpActor();
  curve_interp_vtk_mapper = scene3d->interpMapper();
  // The orientation widget needs the window's interactor and renderer first.
  glView->renderWindow()->AddRenderer(vtkRender);
  cam_orient_manipulator->SetParentRenderer(vtkRender);
  fitOrientationMarkerEveryFrame(cam_orient_manipulator, glView->renderWindow());
  // The scene asks for the next frame while it still draws surfaces coarser than it aims at.
  scene3d->setRefineRequest([this] { glView->requestRender(); });
  // A frame drawn coarse, wanting no other: in full once the view is at rest.
  restTimer_.setSingleShot(true);
  restTimer_.setInterval(restMs);
  connect(&restTimer_, &QTimer::timeout, this,
          [this] { guarded("Drawing the 3-D view in full", [this] { onSceneMayRest(); }); });
  scene3d->setRestRequest([this] { restTimer_.start(restMs); });
  // The picture complete: at rest, the All Curves surfaces are made ahead.
  scene3d->setFullDetailDrawn([this] {
    if (!ui.checkBox_all_curves_3d->isChecked() && stagedGeneration_ != surfaceGeneration_) restTimer_.start(restMs);
  });
  surfaceBuilder_.setMaxThreadCount(1);
  _apply_default_3d_camera();
  ui.verticalLayout_3->insertWidget(3, glView, 1);
#endif
}

void StrataEditor::build3DLayerActors() {
#ifdef VARNEL_HAS_VTK
  if (!scene3d) return;
  for (const auto& entry : curve_ui_mapping) {
    const std::string& key = entry.first;
    scene3d->addLayer(key);
    _multi_curve_vtk_actors.emplace_back(
        key, std::pair{vtkSmartPointer<vtkActor>(scene3d->layerActor(key)),
                       vtkSmartPointer<vtkPolyDataMapper>(scene3d->layerMapper(key))});
  }
#endif
}

// ---------------------------------------------------------------- 3-D controls

void StrataEditor::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!_cam_orient_needs_init) return;
#ifdef VARNEL_HAS_VTK
  if (!cam_orient_manipulator) return;
  try {
    if (glView) glView->renderWindow()->Render();
    cam_orient_manipulator->On();
    _cam_orient_needs_init = false;
  } catch (const std::exception& e) {
    qCWarning(lcStrataEditor, "Failed to initialize camera orientation manipulator: %s", e.what());
  }
#endif
}

void StrataEditor::onResetCamera() { _apply_default_3d_camera(); }

void StrataEditor::onResetButton() {
  onResetCamera();
#ifdef VARNEL_HAS_VTK
  // Shown with the next frame: the view would otherwise keep the old pose
  // until the pointer next moves over it, and the button would seem to do
  // nothing. (The transpose, the other caller, redraws the view itself: a
  // render here would draw the surfaces before their transposed ones.)
  if (VTK_AVAILABLE && glView) glView->requestRender();
#endif
}

void StrataEditor::_apply_default_3d_camera() {
#ifdef VARNEL_HAS_VTK
  if (!VTK_AVAILABLE || !vtkRender) return;
  try {
    cameraFit_->apply();
  } catch (const std::exception& e) {
    qCWarning(lcStrataEditor, "Error applying default 3D camera: %s", e.what());
  }
#endif
}

void StrataEditor::_on_all_curves_3d_changed(int) {
#ifdef VARNEL_HAS_VTK
  // Switched on, the slab surface stays until the layer surfaces replace it
  // (made on the worker, they come later): the view never shows nothing meanwhile.
  if (scene3d && !ui.checkBox_all_curves_3d->isChecked()) scene3d->setAllCurves(false);
#endif
  _refreshGUI(UpdateUIItems{.enfaceB_img = true});
}

void StrataEditor::_on_3d_mode_changed(const QString& mode) {
#ifdef VARNEL_HAS_VTK
  if (!VTK_AVAILABLE || !vtkRender) return;
  applyLightPreset(vtkRender, mode.toStdString());
  vtkRender->Modified();
  glView->requestRender();
#else
  Q_UNUSED(mode);
#endif
}

// ---------------------------------------------------------------- the redraw's 3-D step

#ifdef VARNEL_HAS_VTK
namespace {

// The layer colour of a side-panel row, without its alpha.
std::array<double, 3> layerColour(const StrataEditor::LayerControls& controls) {
  const QColor colour = controls.color->color();
  return {colour.redF(), colour.greenF(), colour.blueF()};
}

}  // namespace
#endif

#ifdef VARNEL_HAS_VTK
struct StrataEditor::SurfaceBuild {
  std::uint64_t generation = 0;
  // Every layer to show; those with heights below get their surface made.
  std::vector<BoundarySurfaceScene::MadeSurface> surfaces;
  std::vector<std::optional<varnel::NdArray>> heights;
  std::string failure;
  bool stage = false;  // made ahead: kept hidden
};

bool StrataEditor::surfacesBeingMade() const { return madeGeneration_ == surfaceGeneration_; }

void StrataEditor::buildLayerSurfacesAway(std::shared_ptr<SurfaceBuild> build) {
  madeGeneration_ = build->generation;
  // An older build not started yet would be dropped when done: never start it.
  surfaceBuilder_.clear();
  surfaceBuilder_.start([this, build] {
    if (build->generation != surfaceGeneration_) return;
    try {
      varnel::parallelFor(static_cast<std::int64_t>(build->surfaces.size()), [&](std::int64_t i) {
        const auto k = static_cast<std::size_t>(i);
        if (build->heights[k]) build->surfaces[k].surface = BoundarySurfaceScene::makeSurface(*build->heights[k]);
      });
    } catch (const std::exception& e) {
      build->failure = e.what();
    }
    build->heights.clear();
    QMetaObject::invokeMethod(
        this, [this, build] { guarded("Showing the layer surfaces", [&] { installLayerSurfaces(*build); }); },
        Qt::QueuedConnection);
  });
}

void StrataEditor::setClock3D(std::shared_ptr<FrameClock> clock) {
  clock3d_ = std::move(clock);
  if (scene3d) scene3d->setClock(clock3d_);
}

void StrataEditor::onSceneMayRest() {
  // What is owed comes first; its last frame, when coarse, asks again.
  if (!scene3d || surfacesBeingMade() || glView->renderRequested()) return;
  // A frame in full, or surfaces made ahead, would hold up input that goes on.
  const double now = clock3d_->nowMs();
  double quiet = now - lastInputMs_;
  // Capped by rates learnt under a load that may have gone, the rest is
  // tried again, each time after twice the wait, up to a few seconds: a
  // loaded machine spends little on the tries, and one whose load has gone
  // is drawn in full soon after, however long the load lasted.
  const bool retry = scene3d->drewFullDetail() && scene3d->restCapped();
  const double wait = retry ? restMs << std::min(restRetries_, kMostRetryDoublings) : restMs;
  if (retry) quiet = std::min(quiet, now - lastRetryMs_);
  if (quiet < wait) {
    restTimer_.start(static_cast<int>(std::ceil(wait - quiet)));
    return;
  }
  if (scene3d->drewFullDetail()) {
    stageAllCurves();
    // Unless the surfaces made ahead draw at rest anyway, or input stopped
    // the frames that build their buffers.
    if (surfacesBeingMade() || (!retry && !scene3d->warmingOwed())) return;
    if (retry) {
      ++restRetries_;
      lastRetryMs_ = now;
    }
  }
  scene3d->drawFullDetailNext();
  glView->requestRender();
}

void StrataEditor::installLayerSurfaces(const SurfaceBuild& build) {
  // A later 3-D step (or a reset) has drawn something newer.
  if (build.generation != surfaceGeneration_ || !scene3d) return;
  madeGeneration_ = 0;
  if (build.stage) {
    if (!build.failure.empty()) return;  // the switch makes them again and reports it
    scene3d->stageLayerSurfaces(build.surfaces);
    // Frames at rest build their buffers, the picture as it is.
    scene3d->drawFullDetailNext();
    glView->requestRender();
    return;
  }
  if (!build.failure.empty()) {
    warnOnce(QStringLiteral("The layer surfaces cannot be shown in 3-D: %1").arg(QString::fromStdString(build.failure)));
    return;
  }
  scene3d->hideSlabSurface();
  scene3d->installLayerSurfaces(build.surfaces);
  _apply_default_3d_camera();
  glView->requestRender();
}

// All Curves: the layer surfaces of the record, or with `stage` the same
// surfaces made ahead and kept hidden. Returns false when they are being
// made on the worker (and shown or kept, as asked, when made).
bool StrataEditor::showLayerSurfacesOf(const varnel::CurveRecord& record, std::uint64_t generation, bool stage) {
  const bool flattened = parentWindow->ui.comboBox_flatten->currentText() != QLatin1String("None");
  const bool transposed = isTranspose;
  const auto heights = [&](const varnel::NdArray& curve) {
    varnel::NdArray grid = si::boundaryHeight(record, curve, flattened);
    if (transposed) grid = si::transposed(grid);
    return _nearest_square_upsample(grid);
  };
  // Made ahead, a layer that cannot be shown is reported when it is to be.
  const auto cannotShow = [this, stage](const std::string& key, const char* why) {
    if (!stage)
      warnOnce(QStringLiteral("The %1 boundary cannot be shown in 3-D: %2").arg(QString::fromStdString(key), why));
  };
  // Up to 14 surfaces of the whole scan: their grids are made side by side.
  struct Shown {
    std::string key;
    const varnel::NdArray* curve;
    std::array<double, 3> rgb;
    std::optional<varnel::NdArray> grid;
    std::uint64_t print = 0;
    std::string problem;
  };
  std::vector<Shown> shown;
  std::set<std::string> drawn;
  for (const auto& [key, curve] : record.curves) {
    if (!scene3d->layerActor(key)) continue;
    drawn.insert(key);
    const LayerControls* controls = layerControls(key);
    if (controls && controls->visible->isChecked())
      shown.push_back(Shown{key, &curve, layerColour(*controls), std::nullopt, 0, {}});
    else
      scene3d->hideLayerSurface(key);
  }
  varnel::parallelFor(static_cast<std::int64_t>(shown.size()), [&](std::int64_t i) {
    Shown& layer = shown[static_cast<std::size_t>(i)];
    try {
      layer.grid = heights(*layer.curve);
      layer.print = BoundarySurfaceScene::heightsPrint(*layer.grid);
    } catch (const std::invalid_argument& e) {
      layer.problem = e.what();
    }
  });
  // Layers this record lacks would otherwise keep an earlier scan's surface.
  for (const std::string& key : scene3d->layerKeys())
    if (!drawn.count(key)) scene3d->hideLayerSurface(key);
  std::vector<BoundarySurfaceScene::LayerHeights> surfaces;
  std::int64_t toMake = 0;  // points of the surfaces that change
  for (const Shown& layer : shown) {
    if (layer.grid) {
      surfaces.push_back({layer.key, &*layer.grid, layer.rgb, layer.print});
      if (!scene3d->showsHeights(layer.key, layer.print)) toMake += layer.grid->size();
    } else {
      cannotShow(layer.key, layer.problem.c_str());
      scene3d->hideLayerSurface(layer.key);
    }
  }
  if (stage && toMake == 0) return true;
  if (toMake > asyncSurfacePoints || stage) {
    // Many large surfaces (the first All Curves, a transpose): made on the
    // worker while the window goes on; the camera and the render come with them.
    auto build = std::make_shared<SurfaceBuild>();
    build->generation = generation;
    build->stage = stage;
    for (Shown& layer : shown) {
      if (!layer.grid) continue;
      const bool same = scene3d->showsHeights(layer.key, layer.print);
      build->surfaces.push_back({layer.key, nullptr, layer.print, layer.rgb});
      build->heights.push_back(same ? std::nullopt : std::move(layer.grid));
    }
    buildLayerSurfacesAway(std::move(build));
    return false;
  }
  scene3d->hideSlabSurface();
  scene3d->showLayerSurfaces(surfaces);
  return true;
}

void StrataEditor::stageAllCurves() {
  // Made while the view rests in single-surface mode, so the first switch to
  // All Curves finds its surfaces made, their buffers built, and draws at
  // once like every later one. Again after a change of the data: only the
  // layers it changed are made anew.
  if (!scene3d || ui.checkBox_all_curves_3d->isChecked() || surfacesBeingMade()) return;
  const varnel::CurveRecordPtr record = parentWindow ? parentWindow->drawnRecord() : nullptr;
  const std::uint64_t generation = surfaceGeneration_;
  if (!record || stagedGeneration_ == generation) return;
  stagedGeneration_ = generation;
  try {
    showLayerSurfacesOf(*record, generation, true);
  } catch (const std::exception& e) {
    // The switch itself will make them and report what fails.
    qCWarning(lcStrataEditor, "Layer surfaces not made ahead: %s", e.what());
  }
}
#endif

void StrataEditor::_refresh3DView(const varnel::CurveRecordPtr& record) {
#ifdef VARNEL_HAS_VTK
  if (!VTK_AVAILABLE || !scene3d) return;
  const std::uint64_t generation = ++surfaceGeneration_;
  if (!record) {
    scene3d->clearSurfaces();
    glView->requestRender();
    return;
  }
  const bool flattened = parentWindow->ui.comboBox_flatten->currentText() != QLatin1String("None");
  // The surface grid of a boundary: its height map, transposed with the
  // en-face view, squared. Throws std::invalid_argument when the offset does not fit.
  const auto heights = [&](const varnel::NdArray& curve) {
    varnel::NdArray grid = si::boundaryHeight(*record, curve, flattened);
    if (isTranspose) grid = si::transposed(grid);
    return _nearest_square_upsample(grid);
  };
  const auto cannotShow = [this](const std::string& key, const char* why) {
    warnOnce(QStringLiteral("The %1 boundary cannot be shown in 3-D: %2").arg(QString::fromStdString(key), why));
  };

  if (!ui.checkBox_all_curves_3d->isChecked()) {
    const std::string key = _get_slab_key();
    const varnel::NdArray* curve = record->curve(key);
    std::optional<varnel::NdArray> grid;
    if (!curve) {
      warnOnce(QStringLiteral("The scan has no %1 boundary to show in 3-D").arg(QString::fromStdString(key)));
    } else {
      try {
        grid = heights(*curve);
      } catch (const std::invalid_argument& e) {
        cannotShow(key, e.what());
      }
    }
    const varnel::ColorMapPtr map = enfaceA_cmpbar->colorMap();
    scene3d->showSlabSurface(grid ? *grid : varnel::NdArray(varnel::DType::Float32, {0, 0}),
                             BoundarySurfaceScene::makeLookupTable(map->getLookupTable(256)),
                             ui.doubleSpinBox_enfaceA_cmbar_low->value(), ui.doubleSpinBox_enfaceA_cmbar_high->value());
  } else if (!showLayerSurfacesOf(*record, generation, false)) {
    return;  // made on the worker: the camera and the render come with them
  }
  _apply_default_3d_camera();
  // Drawn with the next frame, after the 2-D views have painted: a burst of
  // redraws (an edit and its interpolation) renders once. A step that left
  // the picture as it was (another slab chosen while All Curves is on) renders nothing.
  if (!scene3d->showsWhatWasDrawn()) glView->requestRender();
#else
  Q_UNUSED(record);
#endif
}

#ifdef VARNEL_HAS_VTK
vtkSmartPointer<vtkPolyData> StrataEditor::_create_surface_from_image(const varnel::NdArray& img) {
  return createSurfaceFromImage(img);
}

void StrataEditor::update_camera_parameters(vtkObject* caller, unsigned long) {
  auto* camera = vtkCamera::SafeDownCast(caller);
  if (!camera) {
    qCWarning(lcStrataEditor, "update_camera_parameters: the caller is not a camera");
    return;
  }
  qCDebug(lcStrataEditor, "%s", cameraParametersText(camera).c_str());
}
#endif

}  // namespace scan_studio
