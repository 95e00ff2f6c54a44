#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <array>
#include <functional>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "host/core/CurveRecord.h"
#include "host/core/NdArray.h"
#include "varnel_ext_scan_studio/DataLoaderSettings.h"
#include "varnel_ext_scan_studio/HeldScan.h"
#include "varnel_ext_scan_studio/ModalDialogs.h"
#include "varnel_ext_scan_studio/ScanLoad.h"
#include "varnel_ext_scan_studio/ScanNumber.h"
#include "varnel_ext_scan_studio/ScanPreparation.h"
#include "varnel_ext_scan_studio/ScanStudioUI.h"
#include "varnel_ext_scan_studio/UpdateUIItems.h"
#include "varnel_ext_scan_studio/VolumeOrientation.h"

class QCloseEvent;
class QComboBox;
class QDragEnterEvent;
class QDragLeaveEvent;
class QDragMoveEvent;
class QDropEvent;
class QIcon;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QMimeData;

namespace varnel {
class AppContext;
class WorkspaceManager;
}

namespace scan_studio {

class StepHold;
class StrataEditor;

// The workbench's main window. It owns the scan state that the segmentation
// workspace and the dialogs read and write through their parentWindow
// reference, derives the displayed volumes from the loaded ones, throttles
// frame browsing and hosts the workspace tab.
class ScanStudio : public QMainWindow {
  Q_OBJECT

 public:
  using TabInitializer = std::function<void(int idx)>;
  using FlattenOffset = std::variant<double, varnel::NdArray>;

  // parentWindow is the host's window (not the Qt parent: this is a top-level
  // window); kwargs may carry "theme" (default "dark"), other keys are ignored.
  explicit ScanStudio(QWidget* parentWindow = nullptr, varnel::AppContext* app_context = nullptr,
                      const QVariantMap& kwargs = {});
  ~ScanStudio() override;

  // Host references.
  varnel::AppContext* app_context = nullptr;
  QWidget* parentWindow = nullptr;
  QString theme = QStringLiteral("dark");

  // Scan state. Volumes are (frame, row, column); "_raw" as loaded, the others
  // after axis order and flip; "_flatten" flattened.
  varnel::NdArrayPtr oct_data;
  varnel::NdArrayPtr octa_data;
  std::array<std::int64_t, 3> volume_size{1, 1, 1};
  varnel::NdArrayPtr oct_data_raw;
  varnel::NdArrayPtr octa_data_raw;
  varnel::NdArrayPtr oct_data_flatten;
  varnel::NdArrayPtr octa_data_flatten;
  varnel::NdArrayPtr oct_data_flatten_raw;
  varnel::NdArrayPtr octa_data_flatten_raw;
  FlattenOffset flatten_offset = 0.0;  // 0, or frames x columns row shifts
  int flatten_baseline = -1;           // -1: not flattened
  std::array<int, 3> flatten_permute{0, 1, 2};
  // The scan held, role by role, where each role came from, and its boundary
  // store with where its edits are kept: what a later load keeps and asks,
  // what Save proposes and whether closing asks follow from it, and the path
  // fields are written from it. The load transaction replaces it; Save, Save
  // to WS and edits note where the edits are.
  HeldScan held_scan;
  std::array<double, 2> oct_data_range{0, 1};
  std::array<double, 2> octa_data_range{0, 1};
  ScanNumber resolution_width;
  ScanNumber scan_width_mm;
  ScanNumber resolution_height;
  ScanNumber scan_height_mm;
  ScanNumber resolution_depth;
  std::vector<std::pair<QString, TabInitializer>> tab_initializers;
  int current_tab_index = 0;
  QString last_opened_dir;
  QString oct_file_filters = QStringLiteral("OCT Files (*.foct  *.oct *.dcm *.img *.mat);;All Files (*)");
  QString octa_file_filters = QStringLiteral("OCTA Files (*.ssada  *.octa *.dcm *.img *.mat);;All Files (*)");
  QString seg_file_filters = QStringLiteral("Segmentation Files (*.json *.dcm *.mat);;All Files (*)");
  // OCT pattern -> companion OCTA pattern, in insertion order.
  std::vector<std::pair<QString, QString>> data_extension_pairs{{QStringLiteral(".foct"), QStringLiteral(".ssada")}};
  QStringList oct_file_extensions{QStringLiteral(".foct"), QStringLiteral(".dcm"), QStringLiteral(".img"), QStringLiteral(".mat")};
  QStringList octa_file_extensions{QStringLiteral(".ssada"), QStringLiteral(".dcm"), QStringLiteral(".img"), QStringLiteral(".mat")};
  QStringList seg_file_extensions{QStringLiteral(".json")};
  QString current_flatten_method = QStringLiteral("None");
  std::optional<DataLoaderSettings> data_loader_settings;  // none: the built-in readers
  Ui_ScanStudio ui{};
  QLabel* status_data_shape = nullptr;
  QLabel* status_mouse_pos = nullptr;
  QLabel* status_pixel_value_pos = nullptr;
  QPointer<scan_studio::StrataEditor> StrataEditor;
  varnel::CurveRecordPtr gCurve_data;  // the store's record of the orientation shown
  // What every view draws (B-frames, en-face, 3-D) and edits go to:
  // gCurve_data while it is of the volume held, else none. Boundaries of
  // another volume size stay held (Save writes them) but are drawn nowhere.
  varnel::CurveRecordPtr drawnRecord() const;
  // Why gCurve_data does not fit the volume held (intake::recordMisfit); empty when it does or either is missing.
  QString heldRecordMisfit() const;
  varnel::NdArrayPtr gRF_labelVolume;  // written by the workspace after a segmentation
  bool _drag_active = false;
  bool _frame_browse_pending = false;
  bool _frame_browse_ctrl_active = false;
  QTimer* _frame_browse_timer = nullptr;

  // While one lives, the scan state is being rewritten: redraws asked for by
  // events pumped meanwhile (progress dialogs) are held back, and one full
  // redraw runs when the outermost one ends if any was held back.
  class StateUpdate {
   public:
    explicit StateUpdate(ScanStudio& window);
    ~StateUpdate();
    StateUpdate(const StateUpdate&) = delete;
    StateUpdate& operator=(const StateUpdate&) = delete;

   private:
    ScanStudio& window_;
  };
  bool stateUpdating() const { return stateUpdates_ > 0; }

  // The modal dialogs and message boxes this window opens.
  ModalDialogs dialogs = ModalDialogs::standard();

  // Set-up and tab host.
  void setupUI();
  void initialize_tabs();
  void add_next_tab();
  void add_strata_editor_tab(int idx);
  // settings.ini beside this module, and reading it into the file-type tables.
  static QString settingsIniPath();
  void _read_settings_ini(const QString& path);

  // Reset and teardown.
  void _reset_for_new_data(bool clear_file_paths = false);
  void cleanup();

  // View transforms.
  void onTransform_changed();
  void on_changedOCTAVisibility();

  // Frame browsing.
  void _scheduleBrowseRefresh();
  static bool _isCtrlBrowseActive();
  void _refreshFrameViews(bool browse_mode = false);
  void _finishFrameBrowse(bool full_refresh = true);
  void _onFrameBrowseTick();

  // A step runs with the event loop turning (StepHold): user input is held
  // back, and the roads that would start other work refuse.
  bool busy() const { return step_ != nullptr; }
  // While busy: says in the status line that nothing started, and gives true.
  bool refusedWhileBusy();
  // Runs work on a WorkerStep (WorkerStep.h) under a StepHold while the
  // window paints; one long enough to be seen shows a box of its own
  // (StepBox), titled `title` and saying `label`, with the values the work
  // reports, closed before this returns. The work cannot be stopped: a close
  // meanwhile waits for it. A failure of the work is rethrown.
  void runBoxedStep(const QString& title, const QString& label,
                    const std::function<void(const std::function<void(int)>& report)>& work);
  // The same as a phase of a step under hold.
  void runBoxedStep(StepHold& hold, const QString& title, const QString& label,
                    const std::function<void(const std::function<void(int)>& report)>& work);

  // The named toolbar icons; a null icon for any other name.
  static QIcon getIcon(const QString& iconName);

  // Data intake and export. The readers choose a host reader by extension
  // and give none for a path that names no file they read.
  static varnel::NdArrayPtr loadOCTFile(const QString& filePath);
  static varnel::NdArrayPtr loadOCTAFile(const QString& filePath);
  static varnel::CurveRecordPtr loadCurveFile(const QString& filePath);
  static void loadDataFromFolder(const QString& folderPath);
  // Loads one file of kind "oct", "octa" or "seg", or with "group" the
  // selection picked in the group file at file_path; any other kind is refused.
  void load_droped_file(const QString& file_path, const QString& file_type,
                        const std::optional<GroupSelection>& group_data = std::nullopt);
  void on_octNameChanged();
  void on_octaNameChanged();
  void on_segNameChanged();
  void on_transferData(const QString& data_type);
  void on_saveData();
  void on_openFileDialog(const QString& fileType);

  // Drops. Kinds are "oct", "octa", "seg"; the empty text is no kind.
  QString _categorize_dropped_file(const QString& file_path) const;
  static QString _generic_file_data_type(const QString& file_path);
  // Files with an ending of the kinds; others, when given, learns the rest.
  QStringList _scan_directory_for_files(const QString& directory, QStringList* others = nullptr) const;
  void load_dropped_volume_files(const QStringList& volume_files, const QString& data_type = QStringLiteral("OCT"));
  void load_dropped_seg_files(const QStringList& seg_files);
  static QString _extract_dropped_path(const QMimeData* mime_data);
  void on_OCTFile_dropEvent(QDropEvent* event);
  void on_OCTAFile_dropEvent(QDropEvent* event);
  void on_SegFile_dropEvent(QDropEvent* event);
  void on_OCTFile_dragEnterEvent(QDragEnterEvent* event);
  void on_OCTAFile_dragEnterEvent(QDragEnterEvent* event);
  void on_SegFile_dragEnterEvent(QDragEnterEvent* event);
  void on_OCTFile_dragLeaveEvent(QDragLeaveEvent* event);
  void on_OCTAFile_dragLeaveEvent(QDragLeaveEvent* event);
  void on_SegFile_dragLeaveEvent(QDragLeaveEvent* event);
  void on_loadData_dragEnterEvent(QDragEnterEvent* event);
  void on_loadData_dragLeaveEvent(QDragLeaveEvent* event);
  void on_loadData_dropEvent(QDropEvent* event);
  void _update_datasource_dropdown();
  void updateResolution(const std::array<ScanNumber, 3>& resolution, const std::array<double, 2>& scan_size);

  // Runs f as a signal handler: a failure is logged, never passed to the event
  // loop. Widgets the window hands out (the workspace panels) wire through it too.
  void guarded(const char* handler, const std::function<void()>& f);

 public Q_SLOTS:
  void onROIChanged();
  void updateResolutionDlg();
  void onAutoROI();
  void onTabChanged(bool autoRange = false, bool roi_update = false);
  void onFrameIdx_changed();
  void onPermute_changed(const QString& state);
  void onFlip_changed(const QString& state);
  void loadData();
  void _on_OCTData_changed();
  void _on_OCTAData_changed();
  void _on_SegData_changed();
  void _on_Load_Settings();
  void _on_OCTFile_changed();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* obj, QEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

  // The workspace of a new tab; tests substitute a recording one.
  virtual scan_studio::StrataEditor* createStrataEditor();

 private:
  template <class Sender, class Signal, class F>
  void wire(const Sender* sender, Signal signal, const char* handler, F f);

  void connectDataSourceWidgets();
  bool flattenVolumes(const QString& method);
  // The host workspace's variables and the manager they came from: the
  // context's manager when there is a context, else the host window's.
  struct WorkspaceAccess {
    varnel::Dict data;
    varnel::WorkspaceManager* manager = nullptr;
  };
  WorkspaceAccess readWorkspace() const;
  // The window-level drops: files and folders, and "ws.<name>" texts.
  void dropFiles(QDropEvent* event);
  void dropWorkspaceVariable(QDropEvent* event, const QString& text);
  void loadVariableAsSegmentation(QDropEvent* event, const QString& name, const varnel::Value& value);
  void loadVariableAsVolume(QDropEvent* event, const QString& name, const varnel::NdArray& array, bool isOCT);
  void convertVariableToCurves(QDropEvent* event, const QString& name, const varnel::NdArray& labels);
  // True when nothing unsaved would be lost or the user agreed to lose it;
  // otherwise the status bar says that nothing was loaded.
  bool confirmDiscardCurves();
  // Why the current record does not fit the held volume ("the boundaries
  // of ... do not fit this scan of shape ..."); empty when it fits.
  QString curvesMisfit() const;
  // "; " and why the current record is not drawn over the held
  // volume, when it belongs to another volume size; empty when it fits.
  QString curvesMisfitNote() const;
  // Writes the files of the held data into the path fields (signals blocked).
  void showHeldFiles();
  // Shows text and note in the status bar: for timeout ms, or, with a note
  // to read (what was left out, what does not fit), until replaced.
  void showStatus(const QString& text, const QString& note, int timeout);
  // When the volume cannot be shown with the other modality held, says so
  // (naming the volume by what) and gives true; the scan stays as it is.
  bool refuseMismatchedVolume(const varnel::NdArray& volume, bool isOCT, const QString& what);
  // The axis order and flip texts the selectors show once the plan's scan is
  // in: the held ones, or a new scan's first; the record's then shown after a
  // reset or when boundaries are brought, where the selectors offer them.
  std::pair<QString, QString> orientationAfter(const ScanPlan& plan) const;
  void setFrameControls(const std::array<std::int64_t, 3>& shape);
  void exportName(QLineEdit* field, const char* fallback);
  void pickVolume(QComboBox* list, bool isOCT);
  // Loads a workspace variable's data into the role (none: empties it); true when loaded.
  bool loadWorkspaceData(ScanRole role, const QString& variable, const varnel::NdArrayPtr& volume,
                         const varnel::CurveRecordPtr& record);
  // The load transaction every road runs: reads what the request names,
  // decides from the held scan what stays, asks once about unsaved edits
  // when they would go, and replaces the scan in one step. The path fields
  // name the held data before any box opens.
  struct LoadOutcome {
    enum class Result { Loaded, Refused, NothingRead, Declined, Cancelled, Failed } result = Result::Failed;
    QString reason;   // why nothing loaded or the load failed
    QString details;  // a load's notes: files named that gave nothing, the variable a .mat gave
    QStringList leftOut;  // brought data left out because it does not fit, one line each
    std::optional<ScanRole> unreadable;  // for Failed: the role whose file could not be read
    bool loaded() const { return result == Result::Loaded; }
  };
  LoadOutcome loadScan(const LoadRequest& request);
  // The same under the load's busy state a road made to look into its files
  // first (beginLoad), so that a close during the look stops the load as one
  // during its reads does; empty: the load makes its own. It ends with the load.
  LoadOutcome loadScan(const LoadRequest& request, std::optional<StepHold>& hold);
  // Makes the busy state of a load; false (the status says why) while another step runs.
  bool beginLoad(std::optional<StepHold>& hold);
  // Installs what prepareScan made for the plan (ScanPreparation.h) instead of making it here,
  // with the selectors on the orientation it was made in.
  void commitScan(const LoadRequest& request, const ScanPlan& plan, const ScanPreparation& prepared,
                  const std::pair<QString, QString>& orientation);
  // Load Data's request: the whole scan the path fields name.
  LoadRequest fieldsRequest() const;
  // The files of a drop on the window, sorted by kind.
  struct WindowDrop {
    QStringList oct, octa, seg;         // dropped, or (OCT files) found in dropped folders
    QStringList folderOcta, folderSeg;  // found in dropped folders: taken only as the OCT's companions
    QStringList skipped;                // "name (why)", for the status and the box
  };
  // Loads one scan of the drop and says which file it took and what it left
  // out; true when the scan loaded.
  bool loadWindowDrop(const WindowDrop& drop, std::optional<StepHold>& hold);
  // load_droped_file under the hold the road looked into the file in (loadScan).
  void load_droped_file(const QString& file_path, const QString& file_type,
                        const std::optional<GroupSelection>& group_data, std::optional<StepHold>& hold);

  // The user put the OCTA path into its field by hand since the fields last
  // named the held data: a new OCT without companion keeps it in view.
  bool octaByHand_ = false;
  // The raw and flattened volumes in the orientation shown, for the
  // transforms to take instead of making them again; during a load's commit,
  // what its preparation made.
  std::vector<OrientedVolume> shownOriented_;
  int stateUpdates_ = 0;
  // The step running, while one does; set by its hold.
  friend class StepHold;
  StepHold* step_ = nullptr;
  // The user agreed to close during a step: the close that follows it asks nothing again.
  bool closeAgreed_ = false;
  bool redrawHeldBack_ = false;
  bool heldBackAutoRange_ = false;
};

}  // namespace scan_studio
