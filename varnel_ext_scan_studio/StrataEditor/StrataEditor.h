#pragma once

#include <QList>
#include <QLoggingCategory>
#include <QPointer>
#include <QRectF>
#include <QRgb>
#include <QString>
#include <QThreadPool>
#include <QTimer>
#include <QVariantMap>
#include <QVector>
#include <QWidget>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/core/CurveRecord.h"
#include "host/core/Guarded.h"
#include "host/core/NdArray.h"
#include "host/gui/ColorMap.h"
#include "host/gui/CurvePen.h"
#include "host/sdk/AppContext.h"
#include "host/utils/ONNXProvider.h"
#include "varnel_ext_scan_studio/StrataEditor/InferenceSessionCache.h"
#include "varnel_ext_scan_studio/StrataEditor/KeyFrameInterpolation.h"
#include "varnel_ext_scan_studio/StrataEditor/StrataEditorImages.h"
#include "varnel_ext_scan_studio/UpdateUIItems.h"
#include "ui_StrataEditorUI.h"
#include "ui_StrataSideCtrlPanelUI.h"

#ifdef VARNEL_HAS_VTK
#include <vtkSmartPointer.h>

#include <limits>

#include "varnel_ext_scan_studio/StrataEditor/FrameClock.h"
class vtkActor;
class vtkCameraOrientationWidget;
class vtkObject;
class vtkPolyData;
class vtkPolyDataMapper;
class vtkRenderer;
#endif

class QCheckBox;
class QCloseEvent;
class QComboBox;
class QIcon;
class QKeyEvent;
class QShowEvent;

namespace varnel {
class ColorBarItem;
class ColorButton;
class CurveEditorPlot;
class GraphicsLayoutWidget;
class ImageItem;
class IndicatorPlot;
class VtkOpenGLWidget;
}  // namespace varnel

namespace scan_studio {

Q_DECLARE_LOGGING_CATEGORY(lcStrataEditor)

class BoundarySurfaceScene;
class DefaultCameraFit;

class ScanStudio;

// The segmentation workspace hosted in the main window's tab: B-frame A (OCT
// with the OCTA overlay and the boundaries), B-frame B (fast or slow cut,
// where boundaries are edited), the en-face height map of one boundary and
// the 3-D view, plus the side control panel that the main window shows in its
// tool stack. It holds no scan data: every redraw pulls volumes, curves and
// control values from parentWindow's scan state, and edits are written back
// there.
//
// The class is spread over files by concern: StrataEditor.cpp (state,
// construction, wiring, theme, tab change), StrataEditorRedraw.cpp (the
// redraw and its volume cache), StrataEditorEnface.cpp (slab and square
// display), StrataEditor3D.cpp (3-D scene and its controls),
// StrataEditorLayout.cpp (column layout, transpose), StrataEditorEditing.cpp
// (editing, interpolation, frame stepping, colour bars, reset and close) and
// StrataEditorSegmentation.cpp (the AI run and its session).
class StrataEditor : public QWidget {
  Q_OBJECT

 public:
  // The widgets of one boundary row of the side panel, read at every redraw.
  struct LayerControls {
    varnel::ColorButton* color = nullptr;
    QComboBox* line = nullptr;    // index 0 "--" dashed, otherwise solid
    QCheckBox* visible = nullptr;
  };
  // Layer key -> its row's controls, in panel order.
  using CurveUiMapping = std::vector<std::pair<std::string, LayerControls>>;
  // The displayed volume pair (either may be null).
  struct VolumePair {
    varnel::NdArrayPtr oct;
    varnel::NdArrayPtr octa;
  };

  // Builds the forms, views, 3-D scene and connections; neither this widget
  // nor StrataCtrlPanelWidget has a Qt parent afterwards: the main window places
  // both. With a host context, the host's theme wins over `theme`.
  explicit StrataEditor(ScanStudio* parentWindow = nullptr, varnel::AppContext* app_context = nullptr,
                        const QString& theme = QStringLiteral("dark"));
  ~StrataEditor() override;

  // The named toolbar icons (the main window's table).
  static QIcon getIcon(const QString& iconName);

  // ---------------------------------------------------------------- links
  ScanStudio* parentWindow = nullptr;
  QPointer<varnel::AppContext> app_context;
  QString theme;

  // ---------------------------------------------------------------- forms and views
  Ui_StrataEditor ui{};
  Ui_StrataSideControlPanel controlPanel{};
  QPointer<QWidget> StrataCtrlPanelWidget;
  CurveUiMapping curve_ui_mapping;
  // Slab combo text ("1.ILM") -> layer key, in combo order.
  std::vector<std::pair<QString, std::string>> _slab_display_to_key;

  varnel::GraphicsLayoutWidget* gr_wid_bf_a = nullptr;
  varnel::GraphicsLayoutWidget* gr_wid_bf_b = nullptr;
  varnel::ColorBarItem* bframeA_cmpbar = nullptr;
  varnel::ColorBarItem* bframeB_cmpbar = nullptr;
  varnel::ColorBarItem* enfaceA_cmpbar = nullptr;
  varnel::GraphicsLayoutWidget* imgView_bframe_a = nullptr;
  varnel::GraphicsLayoutWidget* imgView_bframe_b = nullptr;
  varnel::GraphicsLayoutWidget* imgView_enface = nullptr;
  varnel::CurveEditorPlot* bframe_plot_a = nullptr;
  varnel::CurveEditorPlot* bframe_plot_b = nullptr;
  varnel::IndicatorPlot* enface_plot = nullptr;
  varnel::ImageItem* imgItem_bframe_oct_a = nullptr;
  varnel::ImageItem* imgItem_bframe_octa_a = nullptr;
  varnel::ImageItem* imgItem_bframe_oct_b = nullptr;
  varnel::ImageItem* imgItem_enface = nullptr;
  varnel::ImageItem* imgItem_enface_interp_line = nullptr;

  // ---------------------------------------------------------------- view state
  QString bframe_b_type = QStringLiteral("Fast");  // "Fast" or "Slow"
  bool isTranspose = false;
  int indicatorDirection = 1;  // 1, or 0 while transposed
  int indicatorDirection_enfaceA = 1;
  int indicatorDirection_enfaceB = 1;
  int _enface_display_side = 1;
  double _enface_frame_scale = 1.0;
  bool _enface_indicator_ready = false;

  // ---------------------------------------------------------------- interpolation
  bool enableInterpolation = false;
  // Layer key -> uint8 frames x columns, 1 where a column was edited by hand in a frame.
  std::optional<KeyMarks> interp_key_curve_ranges;

  // ---------------------------------------------------------------- inference
  int flatten_baseline = -1;  // handed to the crop before inference; never flattened here
  varnel::NdArrayPtr all_fluid_data;
  // The session with the device and model variant it was opened for.
  InferenceSessionCache ort_session;
  std::vector<varnel::DeviceRecord> available_devices;

  // ---------------------------------------------------------------- render caches
  // The OCT volume last handed to both curve editors, held so that its address
  // can never be taken by another volume while it is the key.
  varnel::NdArrayPtr _cached_volume_key;
  varnel::ColorMapPtr _cached_octa_cmap;
  std::optional<QVector<QRgb>> _cached_octa_lut;
  int _last_browse_frame_idx = -1;

  // ---------------------------------------------------------------- 3-D scene
#ifdef VARNEL_HAS_VTK
  varnel::VtkOpenGLWidget* glView = nullptr;
  vtkSmartPointer<vtkCameraOrientationWidget> cam_orient_manipulator;
  vtkSmartPointer<vtkRenderer> vtkRender;
  vtkSmartPointer<vtkPolyDataMapper> curve_vtk_mapper;
  vtkSmartPointer<vtkActor> curve_vtk_actor;
  vtkSmartPointer<vtkActor> curve_interp_vtk_actor;
  vtkSmartPointer<vtkPolyDataMapper> curve_interp_vtk_mapper;
  // Layer key -> (actor, mapper) of that layer's surface, in panel order.
  std::vector<std::pair<std::string, std::pair<vtkSmartPointer<vtkActor>, vtkSmartPointer<vtkPolyDataMapper>>>>
      _multi_curve_vtk_actors;
#endif
  std::array<double, 3> default_camera_position{762.55, 16.01, 619.85};
  std::array<double, 3> default_camera_focal_point{160.41, 141.85, 114.49};
  std::array<double, 3> default_camera_view_up{-0.65, -0.03, 0.76};
  bool _cam_orient_needs_init = true;

  // ---------------------------------------------------------------- construction (StrataEditor.cpp)
  void setupUI();
  void _on_theme_changed(const QVariantMap& event_data);

  // ---------------------------------------------------------------- redraw (StrataEditorRedraw.cpp)
  // Redraws the views the flags name from the scan state as it is now. The
  // main window and the tests' recording workspace rely on these being virtual.
  virtual void _refreshGUI(const UpdateUIItems& updateItems = {}, bool browse_mode = false);
  virtual void _refreshBrowseFrame();
  VolumePair _getOctVolumeData() const;
  void _ensureVolumeDataOnPlots(const varnel::NdArrayPtr& oct_data);
  void _invalidateVolumeCache();

  // ---------------------------------------------------------------- en-face (StrataEditorEnface.cpp)
  // Layer key of the selected slab (the combo text itself when it names none).
  std::string _get_slab_key() const;
  void _set_slab_by_key(const std::string& key);
  void _update_enface_square_state(const varnel::NdArray& slab);

  // ---------------------------------------------------------------- tab change (StrataEditor.cpp)
  virtual void onTabChanged(bool autoRange = false, bool roi_update = false);

  // ---------------------------------------------------------------- reset and close (StrataEditorEditing.cpp)
  virtual void reset_state();
  // event may be null: then QWidget's handler is not called.
  void closeEvent(QCloseEvent* event) override;

  // ================================================================ AI segmentation and boundary editing
  // (StrataEditorSegmentation.cpp, StrataEditorEditing.cpp): the run,
  // the inference backend, interpolation regions and their controls.
  std::vector<int> get_closest_within(const std::vector<int>& arr, int v, int d);
  // Only while interpolation is on, for the edit the curve editor just reported.
  void _update_interp_regions(const InterpRange& interp_range);
  void _setFrameIdxFromIndicator(int frame_idx);

  // What the AI run loads models and opens sessions with; null: the process's
  // own inference services. Tests hand in their own.
  const InferenceBackend* inference_backend = nullptr;
  // Asks Yes or No with No as the default; true only for Yes. None: the window's dialogs.confirm. Tests replace it.
  std::function<bool(QWidget* parent, const QString& title, const QString& text)> ask_question;

 private:
  const InferenceBackend& _inferenceBackend() const;
  // Logs a failed run with its cause, shows both and leaves the status text.
  void _reportRunFailure(const QString& status, const QString& cause);
  // Edits belong to the fast cut: the slow cut's row is a column across frames.
  bool _editsFastCut() const;
  // The interpolation switch, restart button and step box as the flag says.
  void _syncInterpolationControls();
  // The transpose button as isTranspose says.
  void _syncTransposeControl();

 public:
  // ================================================================ end of segmentation and editing members

  // ================================================================ 3-D scene and view layout
  // (StrataEditor3D.cpp, StrataEditorLayout.cpp): camera, boundary surfaces
  // and the worker that makes them.
  void _apply_default_3d_camera();
  // The 3-D step of the redraw: the slab layer's surface or every visible
  // layer's. Without VTK there is no scene and the step is skipped.
  void _refresh3DView(const varnel::CurveRecordPtr& record);
#ifdef VARNEL_HAS_VTK
  vtkSmartPointer<vtkPolyData> _create_surface_from_image(const varnel::NdArray& img);
  // A camera observer for diagnosis (nothing attaches it): logs the pose at debug level.
  void update_camera_parameters(vtkObject* caller, unsigned long event);
  // The scene that owns vtkRender and the surface actors and mappers above,
  // which are its objects under the workspace's names. Shared so that this
  // header needs only the class's name.
  std::shared_ptr<BoundarySurfaceScene> scene3d;
  // The default camera of vtkRender, refitted when the view changes size.
  std::shared_ptr<DefaultCameraFit> cameraFit_;
  // All Curves: when the layer surfaces to make have more points than this
  // together, they are made on a worker thread and shown once all are made,
  // the picture before them staying until then; fewer are made in the redraw.
  std::int64_t asyncSurfacePoints = std::int64_t{1} << 20;
  // Whether the surfaces of the last 3-D step are still being made.
  bool surfacesBeingMade() const;
  // Waits, without turning the event loop, until the worker has made what it
  // was given: the window takes those surfaces at its next turn.
  void waitForSurfaceWorker() { surfaceBuilder_.waitForDone(); }
  // What the 3-D view's frames and its waits for a rest are timed by (the
  // steady clock at first). A test gives a clock of fixed rates, whose time
  // passes as the scene draws or as the test makes it pass.
  void setClock3D(std::shared_ptr<FrameClock> clock);
  // The 3-D view may be at rest: drawn in full, or its rest tried again,
  // once no input came for long enough on that clock, else asked again when
  // it will have. What the rest timer calls; a test whose clock it made
  // pass calls it too.
  void onSceneMayRest();
  // The rest timer, running while a rest is waited for: a test runs it out
  // on its clock instead of the machine's.
  QTimer& restTimer() { return restTimer_; }
#endif
  // ================================================================ end of 3-D scene members

 public Q_SLOTS:
  // Own (StrataEditor.cpp).
  void onEnfaceA_Slab_changed();
  void onPermute_changed(const QString& state);
  void onFlip_changed(const QString& state);

  // AI segmentation and devices (StrataEditorSegmentation.cpp).
  void onGPU_changed();
  void onSparseCheckBoxChanged();
  void on_AISeg();
  // Editing, interpolation, layer styles and levels (StrataEditorEditing.cpp).
  void onRunInterpolation();
  void onSwitchInterpolation();
  void on_changedAllLayerVisibility(int state);
  void on_changedLayerVisibility(int state);
  void onCorrector_changed(const QString& text);
  void onDoubleSpinBox_enfaceA_cmbar_low_changed();
  void onDoubleSpinBox_enfaceA_cmbar_heigh_changed();
  void onDoubleSpinBox_bframeA_cmbar_low_changed();
  void onDoubleSpinBox_bframeA_cmbar_heigh_changed();
  void onDoubleSpinBox_bframeB_cmbar_low_changed();
  void onDoubleSpinBox_bframeB_cmbar_heigh_changed();
  void onIndicatorChanged(const QList<double>& indx);
  void onIndicatorEnfaceAChanged(const QList<double>& indx);
  void onIndicatorEnfaceBChanged(const QList<double>& indx);
  void onColormap_changed(varnel::ColorBarItem* cmpbar);
  void on_changedLayerBoundryStyle();
  void _on_SegData_Edited(int idx, const varnel::NdArray& curve);
  void _on_CurveEdit_range_changed(int idx, const QList<int>& bounds);
  void _on_CurveEditorType_Changed(const QString& editor_type);

  // 3-D scene (StrataEditor3D.cpp).
  void _on_all_curves_3d_changed(int state);
  void _on_3d_mode_changed(const QString& mode);
  void onResetCamera();
  // The reset button: the default camera, shown at the next frame.
  void onResetButton();
  // View layout (StrataEditorLayout.cpp).
  void onHideLeft();
  void onHideRight();
  void onTranspose();
  void onChangeBframeType();
  void onChangeBframeLayout();

 protected:
  void keyReleaseEvent(QKeyEvent* event) override;  // arrow keys (StrataEditorEditing.cpp)
  void showEvent(QShowEvent* event) override;       // orientation widget on first show (StrataEditor3D.cpp)

 private:
  // Construction steps (StrataEditor.cpp).
  void buildDeviceList();
  void buildColourButtons();
  void buildToolButtons();
  void buildColourBars();
  void buildViews();
  void build3DScene();        // StrataEditor3D.cpp
  void build3DLayerActors();  // StrataEditor3D.cpp
  void connectControls();
  void buildSlabList();
  void build3DModeList();
  void subscribeToTheme();
  // Runs a slot body: a failure is logged, never handed to the event loop.
  void guarded(const char* handler, const std::function<void()>& f);
  // Connects a signal to f, run guarded; f takes the signal's arguments or none.
  template <class Sender, class Signal, class F>
  void wire(Sender* sender, Signal signal, const char* handler, F f) {
    varnel::connectGuarded(sender, signal, this, lcStrataEditor(), handler, std::move(f));
  }
  // Sees a Ctrl or Meta release wherever the keyboard focus is, and a mouse
  // release anywhere, so the main window can end a Ctrl-browse; and when the
  // user last gave any input (the 3-D view is drawn in full only at rest).
  bool eventFilter(QObject* watched, QEvent* event) override;

  // What one redraw read from the scan state and the controls at its start.
  struct RedrawInputs {
    bool browse = false;
    int frameValue = 1;        // the frame spin box, counted from 1
    std::int64_t frame = 0;    // frameValue - 1: the first axis of volumes and curves
    bool flattened = false;
    double octLow = 0, octHigh = 255, octaLow = 0, octaHigh = 255;
    VolumePair volumes;
    varnel::CurveRecordPtr record;  // the window's drawnRecord()
    double frameRows = 0;           // of the frames the record lies on: its values beyond are gaps
    // B-frame A's grey image of this call, reused by B-frame B's fast cut.
    std::optional<varnel::NdArray> bframeAImage;

    bool octFrameFits() const;
    // The slow cut's column for this frame, kept inside `columns`.
    std::int64_t slowColumn(std::int64_t columns) const;
    // The frame the record's curves lie on, as a B-frame's picture covers it:
    // the record's permuted axis `acrossAxis` across, its rows down; empty without a record.
    QRectF recordFrame(int acrossAxis) const;
  };

  // Redraw steps (StrataEditorRedraw.cpp, StrataEditorEnface.cpp).
  void redrawBframeAOct(RedrawInputs& in);
  void redrawBframeAOcta(RedrawInputs& in);
  void redrawBframeACurves(RedrawInputs& in);
  void redrawBframeBOct(RedrawInputs& in);
  void redrawBframeBCurves(RedrawInputs& in);
  void redrawEnfaceImage(RedrawInputs& in);
  void redrawEnfaceInterpolation(RedrawInputs& in);
  void redrawEnfaceIndicators(RedrawInputs& in);
  const QVector<QRgb>& octaLookupTable();
  // The side panel row of a curve key; null (reported once) for a key without one.
  const LayerControls* layerControls(const std::string& key);
  static varnel::CurvePen layerPen(const LayerControls& controls);
  // Whether a curve array can be drawn at this frame over the displayed volume (reported once when not).
  bool curveFits(const RedrawInputs& in, const std::string& key, const varnel::NdArray& curve);
  // Logs a problem of the scan state at warning level once until the next reset.
  void warnOnce(const QString& message);

  varnel::EventBus::Subscription themeSubscription_ = 0;
  // Problems already reported by warnOnce.
  std::set<QString> reportedProblems_;

#ifdef VARNEL_HAS_VTK
  // Layer surfaces being made on the worker for one 3-D step (StrataEditor3D.cpp).
  struct SurfaceBuild;
  void buildLayerSurfacesAway(std::shared_ptr<SurfaceBuild> build);
  void installLayerSurfaces(const SurfaceBuild& build);
  bool showLayerSurfacesOf(const varnel::CurveRecord& record, std::uint64_t generation, bool stage);
  void stageAllCurves();
  // The 3-D step whose data the hidden layer surfaces were last made ahead for.
  std::uint64_t stagedGeneration_ = 0;
  // Counts the 3-D steps: surfaces made for an earlier one are never shown.
  // Atomic: a build that starts after a newer step began is skipped.
  std::atomic<std::uint64_t> surfaceGeneration_{0};
  // The step whose surfaces are being made, 0 when none.
  std::uint64_t madeGeneration_ = 0;
  // The 3-D view at rest: no input for restMs, no surfaces being made and no
  // frame owed. Then the scene drawn coarse is refined, a step per frame.
  static constexpr int restMs = 300;
  QTimer restTimer_;
  std::shared_ptr<FrameClock> clock3d_ = std::make_shared<FrameClock>();
  double lastInputMs_ = -std::numeric_limits<double>::infinity();
  // Tries of a rest capped by the rates learnt since the last input; each
  // waits twice as long as the one before, up to restMs << kMostRetryDoublings.
  int restRetries_ = 0;
  static constexpr int kMostRetryDoublings = 3;
  double lastRetryMs_ = -std::numeric_limits<double>::infinity();
  // The worker that makes layer surfaces, one build at a time; last member,
  // so it has finished before anything else of the workspace goes.
  QThreadPool surfaceBuilder_;
#endif
};

}  // namespace scan_studio
