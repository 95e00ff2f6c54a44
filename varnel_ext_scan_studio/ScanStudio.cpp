/*
 * Main window of the scan studio. setupUI builds the form and wires each control through guarded
 * connections, and it reads the extension lists from settings.ini. It also queues the tab chain,
 * which builds the StrataEditor after the constructor has returned. The loaded volumes, the held
 * scan and its boundary records are shared by all handlers. onTransform_changed turns them into
 * the shown volumes and the curve record of the chosen orientation. StateUpdate counts nested
 * updates and holds every redraw back until the outermost one ends. A single-shot timer throttles
 * frame changes to light browse refreshes while Ctrl or Meta is held.
 */
#include "varnel_ext_scan_studio/ScanStudio.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QSignalBlocker>
#include <QStyle>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "host/core/LibraryFolder.h"
#include "host/gui/GraphicsLayoutWidget.h"
#include "host/core/Guarded.h"
#include "host/utils/DataProcessing.h"
#include "varnel_ext_scan_studio/ScanStudioModule.h"
#include "varnel_ext_scan_studio/SettingsIni.h"
#include "varnel_ext_scan_studio/StepBox.h"
#include "varnel_ext_scan_studio/StepHold.h"
#include "varnel_ext_scan_studio/StrataEditor/StrataEditor.h"
#include "varnel_ext_scan_studio/VolumeOrientation.h"
#include "varnel_ext_scan_studio/WidgetEventHook.h"

namespace scan_studio {

using dp = varnel::DataProcessing;

namespace {

// Text of the flatten combo for no flattening. A reset also puts it into current_flatten_method.
const QString kNone = QStringLiteral("None");
// Key of the curve record whose RPEBM boundary flattenVolumes takes as its reference curve.
const QString kIdentityKey = QStringLiteral("None_012");
// At most one browse refresh per 16 ms, about 62 a second, while frames are stepped with Ctrl
// held.
constexpr int kBrowseIntervalMs = 16;

}  // namespace

// ---------------------------------------------------------------- construction

ScanStudio::ScanStudio(QWidget* hostWindow, varnel::AppContext* context, const QVariantMap& kwargs)
    : QMainWindow(nullptr),
      app_context(context),
      parentWindow(hostWindow),
      theme(kwargs.value(QStringLiteral("theme"), QStringLiteral("dark")).toString()) {
  loadScanStudioModule();
  setupUI();
}

ScanStudio::~ScanStudio() = default;

// Runs f through varnel::guardedSlot under the scan studio log category, tagged with the handler's
// name. The tab chain and the held-back redraw both go through it.
void ScanStudio::guarded(const char* handler, const std::function<void()>& f) {
  varnel::guardedSlot(lcScanStudio(), handler, f);
}

// Connects the signal through connectGuarded with this window as the receiver context, so each
// slot runs tagged with its handler name, as guarded does.
template <class Sender, class Signal, class F>
void ScanStudio::wire(const Sender* sender, Signal signal, const char* handler, F f) {
  varnel::connectGuarded(sender, signal, this, lcScanStudio(), handler, std::move(f));
}

void ScanStudio::setupUI() {
  // Single-shot: a tick restarts the timer only while Ctrl browsing goes on, so stopping it needs
  // nothing but stop().
  _frame_browse_timer = new QTimer(this);
  _frame_browse_timer->setSingleShot(true);
  _frame_browse_timer->setInterval(kBrowseIntervalMs);
  wire(_frame_browse_timer, &QTimer::timeout, "_onFrameBrowseTick", [this] { _onFrameBrowseTick(); });

  ui.setupUi(this);
  ui.centralwidget->setContextMenuPolicy(Qt::PreventContextMenu);
  // Drops are accepted on the window and on its central widget, whose events also pass through
  // this window's event filter.
  setAcceptDrops(true);
  ui.centralwidget->setAcceptDrops(true);
  ui.centralwidget->installEventFilter(this);

  wire(ui.pushButton_update_resolution, &QPushButton::clicked, "updateResolutionDlg", [this] { updateResolutionDlg(); });
  // The flatten method is chosen by the loaders, never by wheel or keyboard.
  WidgetEventHook::of(ui.comboBox_flatten)->swallow(QEvent::Wheel).swallow(QEvent::KeyPress).swallow(QEvent::KeyRelease);
  // The three view controls share onTransform_changed. Permute and flip get a second handler in
  // connectDataSourceWidgets, which runs after this one.
  wire(ui.comboBox_flatten, &QComboBox::currentTextChanged, "onTransform_changed", [this] { onTransform_changed(); });
  wire(ui.comboBox_permute, &QComboBox::currentTextChanged, "onTransform_changed", [this] { onTransform_changed(); });
  wire(ui.comboBox_flip, &QComboBox::currentTextChanged, "onTransform_changed", [this] { onTransform_changed(); });
  wire(ui.spinBox_roi_bot, &QSpinBox::valueChanged, "onROIChanged", [this] { onROIChanged(); });
  wire(ui.spinBox_roi_top, &QSpinBox::valueChanged, "onROIChanged", [this] { onROIChanged(); });
  wire(ui.pushButton_auto_roi, &QPushButton::clicked, "onAutoROI", [this] { onAutoROI(); });
  wire(ui.pushButton_transfer_oct, &QPushButton::clicked, "on_transferData", [this] { on_transferData(QStringLiteral("OCT")); });
  wire(ui.pushButton_transfer_octa, &QPushButton::clicked, "on_transferData", [this] { on_transferData(QStringLiteral("OCTA")); });
  wire(ui.pushButton_transfer_seg, &QPushButton::clicked, "on_transferData", [this] { on_transferData(QStringLiteral("Seg")); });
  wire(ui.lineEdit_transfer_oct_name, &QLineEdit::textChanged, "on_octNameChanged", [this] { on_octNameChanged(); });
  wire(ui.lineEdit_transfer_octa_name, &QLineEdit::textChanged, "on_octaNameChanged", [this] { on_octaNameChanged(); });
  wire(ui.lineEdit_transfer_seg_name, &QLineEdit::textChanged, "on_segNameChanged", [this] { on_segNameChanged(); });
  wire(ui.pushButton_load_settings, &QPushButton::clicked, "_on_Load_Settings", [this] { _on_Load_Settings(); });

  ui.statusbar->setStyleSheet(QStringLiteral("background-color: #16825d;color: #ffffff;font-size: 9pt;"));
  setWindowIcon(getIcon(QStringLiteral("windowIcon")));
  // The "Workspace" page goes; its widgets stay alive and wired.
  ui.tabWidget_dataSource->removeTab(0);
  // The flatten, flip and permute combos and their labels are hidden but stay wired. Code sets
  // them, and onTransform_changed reads their texts.
  for (QWidget* w : {static_cast<QWidget*>(ui.label_25), static_cast<QWidget*>(ui.label_26),
                     static_cast<QWidget*>(ui.label_27), static_cast<QWidget*>(ui.comboBox_flatten),
                     static_cast<QWidget*>(ui.comboBox_flip), static_cast<QWidget*>(ui.comboBox_permute)})
    w->hide();

  // addPermanentWidget reparents each label into the bar, to the right of temporary messages, in
  // the order mouse position, pixel value, data shape.
  status_data_shape = new QLabel(this);
  status_mouse_pos = new QLabel(this);
  status_pixel_value_pos = new QLabel(this);
  ui.statusbar->addPermanentWidget(status_mouse_pos);
  ui.statusbar->addPermanentWidget(status_pixel_value_pos);
  ui.statusbar->addPermanentWidget(status_data_shape);
  // The shape label cuts long messages short: the whole text shows as the bar's tool tip.
  connect(ui.statusbar, &QStatusBar::messageChanged, ui.statusbar, &QWidget::setToolTip);

  // Read before the source widgets are wired, so the extension lists, dialog filters and pairs
  // exist before any source handler can run.
  _read_settings_ini(settingsIniPath());
  _update_datasource_dropdown();
  connectDataSourceWidgets();

  // The chain builds only this one tab. An entry's index in this table is both where its panel
  // goes in the stacked widget and the page onTabChanged switches to.
  tab_initializers = {{QStringLiteral("StrataEditor"), [this](int idx) { add_strata_editor_tab(idx); }}};
  // Deferred to the event loop, so the constructor returns before the editor is built. An
  // exception there goes through guarded instead of out of the constructor.
  QTimer::singleShot(0, this, [this] { guarded("initialize_tabs", [this] { initialize_tabs(); }); });
}

void ScanStudio::connectDataSourceWidgets() {
  wire(ui.spinBox_frameIdx, &QSpinBox::valueChanged, "onFrameIdx_changed", [this] { onFrameIdx_changed(); });
  // Frames are stepped with the arrows, the wheel and the plots, not typed.
  WidgetEventHook::of(ui.spinBox_frameIdx)->swallow(QEvent::KeyPress).swallow(QEvent::KeyRelease);
  wire(ui.pushButton_refreshDatalist, &QPushButton::clicked, "_update_datasource_dropdown",
       [this] { _update_datasource_dropdown(); });
  wire(ui.comboBox_OCT, &QComboBox::currentIndexChanged, "_on_OCTData_changed", [this] { _on_OCTData_changed(); });
  wire(ui.comboBox_OCTA, &QComboBox::currentIndexChanged, "_on_OCTAData_changed", [this] { _on_OCTAData_changed(); });
  wire(ui.comboBox_Seg, &QComboBox::currentIndexChanged, "_on_SegData_changed", [this] { _on_SegData_changed(); });
  wire(ui.lineEdit_OCTFilename, &QLineEdit::textChanged, "_on_OCTFile_changed", [this] { _on_OCTFile_changed(); });
  // The fields are written from the held scan with their signals blocked: any other change is the user's.
  wire(ui.lineEdit_OCTAFilename, &QLineEdit::textChanged, "OCTA path put in", [this] { octaByHand_ = true; });

  // Hands a field's drop, drag-enter and drag-leave events to the window's member functions for
  // that role, through WidgetEventHook::replace.
  const auto dropTarget = [this](QWidget* field, void (ScanStudio::*drop)(QDropEvent*),
                                 void (ScanStudio::*enter)(QDragEnterEvent*), void (ScanStudio::*leave)(QDragLeaveEvent*)) {
    WidgetEventHook::of(field)
        ->replace(QEvent::Drop, [this, drop](QEvent* e) { (this->*drop)(static_cast<QDropEvent*>(e)); })
        .replace(QEvent::DragEnter, [this, enter](QEvent* e) { (this->*enter)(static_cast<QDragEnterEvent*>(e)); })
        .replace(QEvent::DragLeave, [this, leave](QEvent* e) { (this->*leave)(static_cast<QDragLeaveEvent*>(e)); });
  };
  dropTarget(ui.lineEdit_OCTFilename, &ScanStudio::on_OCTFile_dropEvent, &ScanStudio::on_OCTFile_dragEnterEvent,
             &ScanStudio::on_OCTFile_dragLeaveEvent);
  dropTarget(ui.lineEdit_OCTAFilename, &ScanStudio::on_OCTAFile_dropEvent, &ScanStudio::on_OCTAFile_dragEnterEvent,
             &ScanStudio::on_OCTAFile_dragLeaveEvent);
  dropTarget(ui.lineEdit_SegFilename, &ScanStudio::on_SegFile_dropEvent, &ScanStudio::on_SegFile_dragEnterEvent,
             &ScanStudio::on_SegFile_dragLeaveEvent);

  wire(ui.pushButton_openOCT, &QPushButton::clicked, "on_openFileDialog", [this] { on_openFileDialog(QStringLiteral("OCT")); });
  wire(ui.pushButton_openOCTA, &QPushButton::clicked, "on_openFileDialog", [this] { on_openFileDialog(QStringLiteral("OCTA")); });
  wire(ui.pushButton_openSeg, &QPushButton::clicked, "on_openFileDialog", [this] { on_openFileDialog(QStringLiteral("Seg")); });
  // The form takes "folder-open" from the desktop's icon theme; where the
  // theme has none, the borderless browse buttons would show nothing at all.
  if (!QIcon::hasThemeIcon(QStringLiteral("folder-open"))) {
    const QIcon folder = style()->standardIcon(QStyle::SP_DirOpenIcon);
    for (QPushButton* browse : {ui.pushButton_openOCT, ui.pushButton_openOCTA, ui.pushButton_openSeg})
      browse->setIcon(folder);
  }
  wire(ui.pushButton_loadData, &QPushButton::clicked, "loadData", [this] { loadData(); });
  // The load button takes drags and drops as well, through its own three handlers.
  WidgetEventHook::of(ui.pushButton_loadData)
      ->replace(QEvent::DragEnter, [this](QEvent* e) { on_loadData_dragEnterEvent(static_cast<QDragEnterEvent*>(e)); })
      .replace(QEvent::DragLeave, [this](QEvent* e) { on_loadData_dragLeaveEvent(static_cast<QDragLeaveEvent*>(e)); })
      .replace(QEvent::Drop, [this](QEvent* e) { on_loadData_dropEvent(static_cast<QDropEvent*>(e)); });

  // Connected after onTransform_changed, so they run second.
  wire(ui.comboBox_permute, &QComboBox::currentTextChanged, "onPermute_changed",
       [this] { onPermute_changed(ui.comboBox_permute->currentText()); });
  wire(ui.comboBox_flip, &QComboBox::currentTextChanged, "onFlip_changed",
       [this] { onFlip_changed(ui.comboBox_flip->currentText()); });
  wire(ui.checkBox_OCTA, &QCheckBox::stateChanged, "on_changedOCTAVisibility", [this] { on_changedOCTAVisibility(); });
}

QString ScanStudio::settingsIniPath() {
  // The package folder "varnel_ext_scan_studio" beside the library that holds
  // this code, wherever the host loaded it from.
  const auto folder = varnel::libraryFolderOf(reinterpret_cast<const void*>(&ScanStudio::settingsIniPath));
  // When the library's folder cannot be found, the executable's folder takes its place, giving
  // <appdir>/varnel_ext_scan_studio/settings.ini.
  const QString libraryFolder =
      folder ? QString::fromStdString(folder->string()) : QCoreApplication::applicationDirPath();
  return libraryFolder + QStringLiteral("/varnel_ext_scan_studio/settings.ini");
}

// A std::exception from reading or parsing is logged and shown in the bar for 5 s. Members
// assigned before the failure keep their new values; the later ones keep their old ones.
void ScanStudio::_read_settings_ini(const QString& path) {
  try {
    const IniFile ini = IniFile::read(path);
    const QString section = QStringLiteral("DATA_PAIRS");
    oct_file_extensions = splitPatternList(ini.value(section, QStringLiteral("OCTExtensions")));
    oct_file_filters = fileDialogFilter(QStringLiteral("OCT Files"), oct_file_extensions);
    octa_file_extensions = splitPatternList(ini.value(section, QStringLiteral("OCTAExtensions")));
    octa_file_filters = fileDialogFilter(QStringLiteral("OCTA Files"), octa_file_extensions);
    seg_file_extensions = splitPatternList(ini.value(section, QStringLiteral("SegExtensions")));
    seg_file_filters = fileDialogFilter(QStringLiteral("Segmentation Files"), seg_file_extensions);
    // OCT and OCTA extensions are paired by position, up to the shorter list. A repeated OCT
    // extension keeps its first slot but takes the later OCTA one. E.g. OCT [.a, .b, .a] with OCTA
    // [.x, .y, .z] gives (.a, .z), (.b, .y).
    std::vector<std::pair<QString, QString>> pairs;
    for (qsizetype i = 0; i < std::min(oct_file_extensions.size(), octa_file_extensions.size()); ++i) {
      const auto same = [&](const auto& p) { return p.first == oct_file_extensions[i]; };
      if (auto it = std::find_if(pairs.begin(), pairs.end(), same); it != pairs.end())
        it->second = octa_file_extensions[i];
      else
        pairs.emplace_back(oct_file_extensions[i], octa_file_extensions[i]);
    }
    data_extension_pairs = std::move(pairs);
  } catch (const std::exception& e) {
    qCritical("Failed to load settings.ini: %s", e.what());
    ui.statusbar->showMessage(QStringLiteral("Failed to load settings.ini"), 5000);
  }
}

// ---------------------------------------------------------------- tab host

void ScanStudio::initialize_tabs() {
  // Restarts the chain at the first entry. cleanup calls this again after it has deleted the
  // editor.
  current_tab_index = 0;
  add_next_tab();
}

// Builds one tab per event-loop turn and queues the next only after this one succeeded. Painting
// goes on between tabs, and a failing tab stops all later ones. Past the end of the table it does
// nothing.
void ScanStudio::add_next_tab() {
  if (current_tab_index >= static_cast<int>(tab_initializers.size())) return;
  const auto [key, initializer] = tab_initializers[static_cast<std::size_t>(current_tab_index)];
  try {
    initializer(current_tab_index);
  } catch (const std::exception& e) {
    // The window stays usable without this tab; the chain ends here.
    qCCritical(lcScanStudio, "Failed to create the %s tab: %s", qUtf8Printable(key), e.what());
    return;
  }
  ++current_tab_index;
  QTimer::singleShot(0, this, [this] { guarded("add_next_tab", [this] { add_next_tab(); }); });
}

scan_studio::StrataEditor* ScanStudio::createStrataEditor() {
  return new scan_studio::StrataEditor(this, app_context, theme);
}

// The editor goes into the horizontal layout, and its control panel into the stacked widget at the
// tab's index, which onTabChanged later selects.
void ScanStudio::add_strata_editor_tab(int idx) {
  scan_studio::StrataEditor* editor = createStrataEditor();
  StrataEditor = editor;
  ui.horizontalLayout_15->addWidget(editor);
  ui.stackedWidget->insertWidget(idx, editor->StrataCtrlPanelWidget);
}

// ---------------------------------------------------------------- reset and teardown

void ScanStudio::_reset_for_new_data(bool clear_file_paths) {
  try {
    // Scoped: a control an outer caller had blocked stays blocked.
    const std::array<QSignalBlocker, 9> quiet{
        QSignalBlocker(ui.comboBox_OCT),      QSignalBlocker(ui.comboBox_OCTA),    QSignalBlocker(ui.comboBox_Seg),
        QSignalBlocker(ui.comboBox_flatten),  QSignalBlocker(ui.comboBox_permute), QSignalBlocker(ui.comboBox_flip),
        QSignalBlocker(ui.spinBox_frameIdx),  QSignalBlocker(ui.spinBox_roi_top),  QSignalBlocker(ui.spinBox_roi_bot)};
    // With false, the source combos, path fields and transfer names keep what they hold; every
    // other control is reset.
    if (clear_file_paths) {
      ui.comboBox_OCT->setCurrentIndex(0);
      ui.comboBox_OCTA->setCurrentIndex(0);
      ui.comboBox_Seg->setCurrentIndex(0);
      ui.lineEdit_OCTFilename->clear();
      ui.lineEdit_OCTAFilename->clear();
      ui.lineEdit_SegFilename->clear();
      ui.lineEdit_transfer_oct_name->clear();
      ui.lineEdit_transfer_octa_name->clear();
      ui.lineEdit_transfer_seg_name->clear();
    }
    // One frame of at most one until onTransform_changed sets the shown volume's frame count. The
    // blockers above keep these setters from running the frame, ROI and transform handlers.
    ui.spinBox_frameIdx->setValue(1);
    ui.spinBox_frameIdx->setMaximum(1);
    ui.lineEdit_totalFrame->clear();
    ui.comboBox_flatten->setCurrentIndex(0);
    ui.comboBox_permute->setCurrentIndex(0);
    ui.comboBox_flip->setCurrentIndex(0);
    ui.spinBox_roi_top->setValue(0);
    ui.spinBox_roi_bot->setValue(0);
    ui.checkBox_OCTA->setChecked(true);
    ui.statusbar->clearMessage();
    for (QLabel* label : {status_data_shape, status_mouse_pos, status_pixel_value_pos})
      if (label) label->clear();
  } catch (const std::exception& e) {
    qCWarning(lcScanStudio, "Error resetting UI elements in _reset_for_new_data: %s", e.what());
  }

  // Every volume, raw and flattened, is dropped. Clearing shownOriented_ means no oriented copy of
  // the old scan can be reused for the next one.
  oct_data = nullptr;
  octa_data = nullptr;
  volume_size = {1, 1, 1};
  oct_data_raw = nullptr;
  octa_data_raw = nullptr;
  oct_data_flatten = nullptr;
  octa_data_flatten = nullptr;
  oct_data_flatten_raw = nullptr;
  octa_data_flatten_raw = nullptr;
  shownOriented_.clear();
  flatten_offset = 0.0;
  // -1 marks that no flattening is held. onTransform_changed tests it before it calls
  // flattenVolumes.
  flatten_baseline = -1;
  flatten_permute = {0, 1, 2};
  oct_data_range = {0, 1};
  octa_data_range = {0, 1};
  resolution_width = scan_width_mm = resolution_height = scan_height_mm = resolution_depth = 1;
  current_flatten_method = kNone;
  gCurve_data = nullptr;
  // The workspace keeps what was exported to it whatever the window holds.
  const QStringList unfiledExports = held_scan.unfiledExports;
  held_scan = {};
  held_scan.unfiledExports = unfiledExports;

  // An editor failing to reset is only logged, so the window's own reset above still stands.
  if (StrataEditor) {
    try {
      StrataEditor->reset_state();
    } catch (const std::exception& e) {
      qCWarning(lcScanStudio, "Error resetting StrataEditor state: %s", e.what());
    }
  }
  qCDebug(lcScanStudio, "ScanStudio state reset complete.");
}

// Does nothing before the editor exists. Otherwise it resets data and paths, takes the editor and
// its panel out of the layouts, and deletes them later. It then restarts the tab chain, which
// builds a fresh editor on later event-loop turns.
void ScanStudio::cleanup() {
  if (!StrataEditor) return;
  _reset_for_new_data(true);
  last_opened_dir.clear();
  scan_studio::StrataEditor* editor = StrataEditor;
  ui.horizontalLayout_15->removeWidget(editor);
  QWidget* panel = editor->StrataCtrlPanelWidget;
  if (panel) ui.stackedWidget->removeWidget(panel);
  try {
    editor->closeEvent(nullptr);
  } catch (const std::exception& e) {
    qCWarning(lcScanStudio, "Error during StrataEditor closeEvent: %s", e.what());
  }
  // Both leave the window's tree; Qt deletes them once control is back in the event loop.
  editor->deleteLater();
  if (panel) panel->deleteLater();
  // Nulled at once, so handlers running before the new editor exists return early on their
  // StrataEditor checks.
  StrataEditor = nullptr;
  initialize_tabs();
  ui.statusbar->showMessage(QStringLiteral("Layer Segmentation reset successfully"), 3000);
}

// A close can take two passes. The first asks about unsaved edits; with a step running, it asks
// the step to close the window when done and ignores this event. closeAgreed_ then lets that later
// close skip the question.
void ScanStudio::closeEvent(QCloseEvent* event) {
  // Boundary edits that no file holds are lost only when the user agrees.
  const bool agreed = std::exchange(closeAgreed_, false);
  if (!agreed && held_scan.closeLosesEdits() &&
      !dialogs.confirm(this, QStringLiteral("Unsaved Boundaries"), QStringLiteral("Discard unsaved boundary changes?"))) {
    // The step under way goes on as the user had agreed, its replacement of the boundaries too.
    ui.statusbar->showMessage(
        step_ && step_->replacesBoundaries()
            ? QStringLiteral("Not closed: %1 goes on and will replace the boundaries").arg(step_->what())
            : QStringLiteral("Not closed: the unsaved boundary changes are kept"),
        5000);
    event->ignore();
    return;
  }
  if (step_) {
    // The step stops where it can, else it is waited for; the window closes once it has ended.
    closeAgreed_ = true;
    ui.statusbar->showMessage(QStringLiteral("Closing once %1 has ended...").arg(step_->what()));
    step_->closeWhenDone();
    event->ignore();
    return;
  }
  // The editor sees the close only when no step is running, just before the base class accepts it.
  if (StrataEditor) {
    try {
      StrataEditor->closeEvent(event);
    } catch (const std::exception& e) {
      qCWarning(lcScanStudio, "Error during StrataEditor closeEvent: %s", e.what());
    }
  }
  QMainWindow::closeEvent(event);
}

// ---------------------------------------------------------------- arrow keys

void ScanStudio::keyReleaseEvent(QKeyEvent* event) {
  // Only with a plot widget focused: Down and Up step one frame, Right and Left ten, clamped to
  // the spin's range. E.g. frame 95 of 100 with Right goes to 100. Each setValue runs
  // onFrameIdx_changed.
  QWidget* focus = focusWidget();
  if (!focus || !qobject_cast<varnel::GraphicsLayoutWidget*>(focus)) return;
  QSpinBox* frame = ui.spinBox_frameIdx;
  if (event->key() == Qt::Key_Down)
    frame->setValue(std::min(frame->value() + 1, frame->maximum()));
  else if (event->key() == Qt::Key_Up)
    frame->setValue(std::max(frame->value() - 1, frame->minimum()));
  if (event->key() == Qt::Key_Right)
    frame->setValue(std::min(frame->value() + 10, frame->maximum()));
  else if (event->key() == Qt::Key_Left)
    frame->setValue(std::max(frame->value() - 10, frame->minimum()));
  QMainWindow::keyReleaseEvent(event);
}

// ---------------------------------------------------------------- view transforms

ScanStudio::StateUpdate::StateUpdate(ScanStudio& window) : window_(window) { ++window_.stateUpdates_; }

// Nested updates only count. The outermost one ending does the held-back redraw once, with
// auto-range if any held-back request asked for it. Both flags are cleared before that redraw
// runs.
ScanStudio::StateUpdate::~StateUpdate() {
  if (--window_.stateUpdates_ > 0 || !window_.redrawHeldBack_) return;
  window_.redrawHeldBack_ = false;
  const bool autoRange = window_.heldBackAutoRange_;
  window_.heldBackAutoRange_ = false;
  // Through guarded, since an exception leaving a destructor would end the program.
  window_.guarded("onTabChanged", [&] { window_.onTabChanged(autoRange); });
}

// Rebuilds what is shown after a flatten, permute or flip change. It flattens when needed, orients
// the raw and flattened volumes, picks the curve record of the orientation, and updates the frame
// count and ROI limits. All redraws end in one.
void ScanStudio::onTransform_changed() {
  // With nothing loaded, the controls change and nothing else happens.
  if (!oct_data && !octa_data) return;
  // Every redraw inside, the closing onTabChanged included, is held back and done once when this
  // leaves scope, also on an early return or a throw.
  StateUpdate update(*this);

  const QString method = ui.comboBox_flatten->currentText();
  // Flattens anew only when none is held (baseline -1) or the method changed. A refused flatten
  // returns with nothing else changed.
  if (method != kNone && (flatten_baseline == -1 || current_flatten_method != method) && !flattenVolumes(method))
    return;

  const QString permute = ui.comboBox_permute->currentText();
  const QString flip = ui.comboBox_flip->currentText();
  const AxisOrder order = parseAxisOrder(permute);
  const int flipAxis = flipAxisOf(flip);
  // Order matters: shown[0] to shown[3] are read back below as OCT, OCTA, flattened OCT and
  // flattened OCTA.
  const std::vector<varnel::NdArrayPtr> sources{oct_data_raw, octa_data_raw, oct_data_flatten_raw, octa_data_flatten_raw};
  std::vector<OrientedVolume> shown;
  if (orientsAnew(sources, order, flipAxis, shownOriented_))
    // A volume to make: on a worker, the window as it was until it is done.
    runBoxedStep(QStringLiteral("Orienting Data"), QStringLiteral("Orienting the volumes..."),
                 [&shown, sources, order, flipAxis, ahead = shownOriented_](const std::function<void(int)>& report) {
                   shown = orientVolumes(sources, order, flipAxis, ahead, report);
                 });
  else
    shown = orientVolumes(sources, order, flipAxis, shownOriented_);

  // The key comes from the permute and flip texts. A missing store or key throws before any shown
  // volume is replaced, so the view keeps its previous volumes.
  const std::string key = dp::generate_curve_dict_key(permute.toStdString(), flip.toStdString());
  if (!held_scan.store.records) throw std::runtime_error("no curve records are loaded");
  const auto record = held_scan.store.records->find(key);
  if (record == held_scan.store.records->end()) throw std::out_of_range("no curve record for the orientation " + key);
  gCurve_data = record->second;

  oct_data = shown[0].volume;
  octa_data = shown[1].volume;
  oct_data_flatten = shown[2].volume;
  octa_data_flatten = shown[3].volume;
  shownOriented_ = std::move(shown);

  // Frames are dim 0 and rows dim 1 of the shown OCT. For 300 rows, the top ROI is clamped to at
  // most 299 and the bottom to at most 300, before the maxima are set.
  if (oct_data) {
    const int frames = static_cast<int>(oct_data->dim(0));
    const int rows = static_cast<int>(oct_data->dim(1));
    ui.lineEdit_totalFrame->setText(QString::number(frames));
    ui.spinBox_frameIdx->setMaximum(frames);
    if (ui.spinBox_roi_top->value() > rows - 1) ui.spinBox_roi_top->setValue(rows - 1);
    if (ui.spinBox_roi_bot->value() > rows) ui.spinBox_roi_bot->setValue(rows);
    ui.spinBox_roi_top->setMaximum(rows - 1);
    ui.spinBox_roi_bot->setMaximum(rows);
    // The ROI is recomputed for the new orientation; its redraw is held back by the update.
    onAutoROI();
  }
  onTabChanged(true);
}

// Flattens the raw OCT and OCTA against the RPEBM curve of the kIdentityKey record, keeps the
// results and parameters, and writes the parameters into the held record store. Returns false,
// with the combo put back, when there is no reference or flattening throws.
bool ScanStudio::flattenVolumes(const QString& method) {
  // Keep the control on the method whose volumes are held, so nothing is shown under a name it was not made with.
  const auto refuse = [&](const QString& message) {
    const QSignalBlocker block(ui.comboBox_flatten);
    ui.comboBox_flatten->setCurrentText(current_flatten_method);
    ui.statusbar->showMessage(message, 5000);
    return false;
  };
  const varnel::NdArray* reference = nullptr;
  if (held_scan.store.records) {
    const auto identity = held_scan.store.records->find(kIdentityKey.toStdString());
    // A record that is present but null counts as missing.
    if (identity != held_scan.store.records->end() && identity->second) reference = identity->second->curve("RPEBM");
  }
  if (!reference) {
    qCWarning(lcScanStudio, "Cannot flatten by %s: the scan has no RPEBM boundary", qUtf8Printable(method));
    return refuse(QStringLiteral("Cannot flatten: the scan has no RPEBM boundary"));
  }

  // On the GUI thread, under a box that paints while it turns the event loop with input held back.
  StepHold hold(*this, QStringLiteral("Flatten Data"));
  StepBox box(hold, QStringLiteral("Flatten Data"), QStringLiteral("Flattening Data..."));
  // Lets the box paint before flattening blocks this thread.
  QCoreApplication::processEvents();
  varnel::FlattenResult result;
  try {
    result = dp::flatten_oct_octa(oct_data_raw, octa_data_raw,
                                  {.permute = "auto", .method = method.toStdString(), .reference_curve = reference});
  } catch (const std::exception& e) {
    qCWarning(lcScanStudio, "Flattening by %s failed: %s", qUtf8Printable(method), e.what());
    return refuse(QStringLiteral("Flattening failed: %1").arg(QString::fromUtf8(e.what())));
  }
  // Members change only after success, so a failure leaves the previous flatten and its method in
  // place.
  current_flatten_method = method;
  oct_data_flatten = result.oct;
  octa_data_flatten = result.octa;
  flatten_offset = result.offset;
  flatten_baseline = result.baseline;
  flatten_permute = result.permute;
  // The _raw copies keep the unoriented flattened volumes. onTransform_changed orients from them
  // and then overwrites oct_data_flatten with the shown form.
  oct_data_flatten_raw = oct_data_flatten;
  octa_data_flatten_raw = octa_data_flatten;
  box.setValue(90);
  // The held store is replaced by a copy carrying offset, baseline and permute. The store must
  // exist here, as the reference lookup above found a record in it.
  held_scan.store.records = dp::add_flatten_parameters_in_curve_dict(*held_scan.store.records, result.offset,
                                                                     result.baseline, result.permute);
  box.finish();
  return true;
}

// Computes the ROI rows from the shown OCT, else the shown OCTA. Both spins are set with signals
// blocked, then onROIChanged redraws once instead of once per spin.
void ScanStudio::onAutoROI() {
  if (!oct_data && !octa_data) {
    ui.statusbar->showMessage(QStringLiteral("No data is loaded"), 5000);
    return;
  }
  ui.statusbar->showMessage(QStringLiteral("Computing ROI..."), 5000);
  // repaint paints immediately, so the message shows while calculate_roi blocks.
  ui.statusbar->repaint();
  const varnel::RoiRows roi = dp::calculate_roi(oct_data ? *oct_data : *octa_data);
  {
    const QSignalBlocker quietTop(ui.spinBox_roi_top);
    const QSignalBlocker quietBottom(ui.spinBox_roi_bot);
    ui.spinBox_roi_top->setValue(roi.top);
    ui.spinBox_roi_bot->setValue(roi.bottom);
  }
  onROIChanged();
  ui.statusbar->showMessage(QStringLiteral("ROI updated"), 5000);
}

void ScanStudio::onROIChanged() {
  // Without an OCT nothing redraws, even when an OCTA is loaded.
  if (oct_data) onTabChanged(true, true);
}

void ScanStudio::on_changedOCTAVisibility() { onTabChanged(true); }

// Switches the stack to the StrataEditor page, found by its place in tab_initializers, and shows
// the three group boxes. Then it redraws the editor, or inside a StateUpdate only marks the redraw
// for its end. A held-back auto-range, once asked for, stays asked.
void ScanStudio::onTabChanged(bool autoRange, bool roi_update) {
  const auto entry = std::find_if(tab_initializers.begin(), tab_initializers.end(),
                                  [](const auto& e) { return e.first == QLatin1String("StrataEditor"); });
  // The table is filled only in setupUI, so this throws only if that entry is taken out.
  if (entry == tab_initializers.end()) throw std::logic_error("the tab table has no StrataEditor entry");
  ui.stackedWidget->setCurrentIndex(static_cast<int>(entry - tab_initializers.begin()));
  ui.groupBox_4->setVisible(true);
  ui.groupBox_frame->setVisible(true);
  ui.groupBox_5->setVisible(true);
  if (!StrataEditor) return;
  if (stateUpdating()) {
    redrawHeldBack_ = true;
    heldBackAutoRange_ = heldBackAutoRange_ || autoRange;
    return;
  }
  StrataEditor->onTabChanged(autoRange, roi_update);
}

void ScanStudio::onPermute_changed(const QString&) {
  // Skipped inside a StateUpdate, whose ending redraw covers it.
  if (StrataEditor && !stateUpdating()) StrataEditor->_refreshGUI(UpdateUIItems{});
}

void ScanStudio::onFlip_changed(const QString&) {
  if (StrataEditor && !stateUpdating()) StrataEditor->_refreshGUI(UpdateUIItems{});
}

// ---------------------------------------------------------------- frame browsing

bool ScanStudio::_isCtrlBrowseActive() {
  // Either modifier counts, so browsing follows whichever key the platform maps to Ctrl.
  return (QGuiApplication::keyboardModifiers() & (Qt::ControlModifier | Qt::MetaModifier)) != 0;
}

void ScanStudio::onFrameIdx_changed() {
  // With Ctrl or Meta held, frame changes get throttled browse refreshes. Otherwise any browse
  // ends and the frame is drawn in full.
  if (_isCtrlBrowseActive())
    _scheduleBrowseRefresh();
  else
    _finishFrameBrowse(true);
}

// The first change draws at once and starts the timer; changes while it runs only mark one as
// pending. E.g. five steps within 16 ms give one immediate and one trailing refresh.
void ScanStudio::_scheduleBrowseRefresh() {
  _frame_browse_ctrl_active = true;
  if (_frame_browse_timer->isActive()) {
    _frame_browse_pending = true;
    return;
  }
  _refreshFrameViews(true);
  _frame_browse_timer->start(kBrowseIntervalMs);
}

void ScanStudio::_onFrameBrowseTick() {
  // With nothing pending, the key still down only marks browsing active and the timer is not
  // restarted; a released key finishes with a full redraw.
  if (!_frame_browse_pending) {
    if (_isCtrlBrowseActive())
      _frame_browse_ctrl_active = true;
    else
      _finishFrameBrowse(true);
    return;
  }
  _frame_browse_pending = false;
  _refreshFrameViews(true);
  // After drawing the pending frame, ticking continues only while the key is down; otherwise
  // browsing ends with a full redraw.
  if (_isCtrlBrowseActive()) {
    _frame_browse_ctrl_active = true;
    _frame_browse_timer->start(kBrowseIntervalMs);
  } else {
    _finishFrameBrowse(true);
  }
}

void ScanStudio::_finishFrameBrowse(bool full_refresh) {
  // Stopping the timer and clearing both flags means no earlier tick or pending change survives a
  // full refresh.
  _frame_browse_timer->stop();
  _frame_browse_pending = false;
  _frame_browse_ctrl_active = false;
  if (full_refresh) _refreshFrameViews(false);
}

// Browse mode draws only the browse frame. Full mode resets _last_browse_frame_idx to -1, so the
// next browse frame is drawn anew, and refreshes the B-frame views and en-face indicators but not
// the en-face images.
void ScanStudio::_refreshFrameViews(bool browse_mode) {
  if (!StrataEditor) return;
  if (stateUpdating()) {
    // Drawn by the one full redraw that ends the update.
    redrawHeldBack_ = true;
    return;
  }
  if (browse_mode) {
    StrataEditor->_refreshBrowseFrame();
    return;
  }
  StrataEditor->_last_browse_frame_idx = -1;
  StrataEditor->_refreshGUI(UpdateUIItems{.bframeA_oct = true,
                                          .bframeA_curve = true,
                                          .bframeB_oct = true,
                                          .bframeA_octa = true,
                                          .bframeB_curve = true,
                                          .enfaceA_img = false,
                                          .enfaceA_indicators = true,
                                          .enfaceB_img = false},
                            false);
}

// ---------------------------------------------------------------- named icons

QIcon ScanStudio::getIcon(const QString& iconName) {
  // Only these names load. Any other name, or a resource that cannot be opened, gives a null
  // QIcon. The PNG is read from :/scan_studio/icons/<name>.png.
  static const char* const names[] = {"windowIcon", "hlayout",      "vlayout", "fast",         "slow",
                                      "normalSize", "reset",        "OFF",     "ON",           "run",
                                      "run-disabled", "transpose-on", "transpose-off", "expand", "collapse"};
  const auto known = std::find_if(std::begin(names), std::end(names),
                                  [&](const char* name) { return iconName == QLatin1String(name); });
  if (known == std::end(names)) return QIcon();
  QFile file(QStringLiteral(":/scan_studio/icons/%1.png").arg(iconName));
  if (!file.open(QIODevice::ReadOnly)) return QIcon();
  return QIcon(QPixmap::fromImage(QImage::fromData(file.readAll())));
}

}  // namespace scan_studio
