/*
 * Builds the strata editor workspace: two B-frame plots, an en-face plot, their colour bars, a
 * side control panel with one row per boundary layer, and, where VTK and OpenGL allow, a 3-D
 * scene. The constructor runs the one-time module setup and takes the current theme before setupUI
 * builds everything in a fixed order. That order matters because later steps read members the
 * earlier ones fill. Most signals go through wire with a handler name for logging. An
 * application-wide event filter notes input for the 3-D view's rest rendering and ends the main
 * window's Ctrl-browse on key or mouse releases.
 */
#include "varnel_ext_scan_studio/StrataEditor/StrataEditor.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGraphicsGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QMenu>
#include <QPushButton>
#include <QSize>
#include <QSizePolicy>

#include <exception>
#include <mutex>

#include "host/gui/ColorBarItem.h"
#include "host/gui/ColorButton.h"
#include "host/gui/ColorMapMenu.h"
#include "host/gui/CurveEditorPlot.h"
#include "host/gui/GraphicsLayoutWidget.h"
#include "host/core/Guarded.h"
#include "host/gui/ImageItem.h"
#include "host/gui/IndicatorPlot.h"
#include "host/gui/PlotKit.h"
#include "host/gui/ViewBox.h"
#ifdef VARNEL_HAS_VTK
#include "host/gui/VtkOpenGLWidget.h"
#include "varnel_ext_scan_studio/StrataEditor/BoundarySurfaceScene.h"
#endif
#include "varnel_ext_scan_studio/DialogSupport.h"
#include "varnel_ext_scan_studio/ScanStudio.h"
#include "varnel_ext_scan_studio/ScanStudioModule.h"

namespace scan_studio {

// The category the module warnings and the guarded slot handlers log to.
Q_LOGGING_CATEGORY(lcStrataEditor, "varnel_ext_scan_studio.StrataEditor.StrataEditor")

namespace {

const QString kDarkMenuStyle = QStringLiteral(
    "QMenu {background-color: rgb(37, 37, 38); color: rgb(240, 240, 240);} "
    "QMenu::item:selected {background-color: rgb(0, 120, 212);}");
const QString kLightMenuStyle = QStringLiteral(
    "QMenu {background-color: rgb(240, 240, 240); color: rgb(37, 37, 38);} "
    "QMenu::item:selected {background-color: rgb(0, 120, 212);}");

// Any theme id other than "dark" gets the light menu style, including unknown ids.
const QString& menuStyleFor(const QString& theme) {
  return theme == QLatin1String("dark") ? kDarkMenuStyle : kLightMenuStyle;
}

// Makes the font each widget inherits from a form font its own, before the
// panel is first polished. Under the main window's style sheet, applying a sheet
// again (as every theme switch does) gives a widget that only inherits a font the
// application's font instead: the panel would come back with smaller text, lower
// buttons and tighter rows.
void keepInheritedFonts(QWidget* panel) {
  // A widget with no font of its own whose font still differs from the application's is inheriting
  // a form font. Setting that font on itself pins it; widgets already on the application font are
  // left alone.
  for (QWidget* w : panel->findChildren<QWidget*>())
    if (!w->testAttribute(Qt::WA_SetFont) && w->font() != QApplication::font(w)) w->setFont(w->font());
}

// One boundary row of the side panel: its key, default colour and widgets.
struct LayerRow {
  const char* key;
  QColor colour;
  // Pointers to members of the generated panel class let one table reach each row's layout, check
  // box and line-style combo.
  QHBoxLayout* Ui_StrataSideControlPanel::*row;
  QCheckBox* Ui_StrataSideControlPanel::*visible;
  QComboBox* Ui_StrataSideControlPanel::*line;
};

using P = Ui_StrataSideControlPanel;
// Panel order matters: it fixes where colour buttons are made, the order of curve_ui_mapping and
// the numbers of the slab combo entries.
const std::array<LayerRow, 14> kLayerRows{{
    {"PVD", QColor(172, 81, 252), &P::horizontalLayout_40, &P::checkBox_pvd, &P::comboBox_pvd_line},
    {"ILM", QColor(0, 255, 0), &P::horizontalLayout_2, &P::checkBox_ilm, &P::comboBox_ilm_line},
    {"NFLGCL", QColor(0, 255, 255), &P::horizontalLayout_4, &P::checkBox_nflgcl, &P::comboBox_nflgcl_line},
    {"GCLIPL", QColor(0, 155, 0), &P::horizontalLayout_5, &P::checkBox_gclipl, &P::comboBox_gclipl_line},
    {"IPLINL", QColor(255, 145, 0), &P::horizontalLayout_6, &P::checkBox_iplinl, &P::comboBox_iplinl_line},
    {"INLOPL", QColor(255, 0, 255), &P::horizontalLayout_7, &P::checkBox_inlopl, &P::comboBox_inlopl_line},
    {"OPLONL", QColor(255, 255, 0), &P::horizontalLayout_8, &P::checkBox_oplonl, &P::comboBox_oplonl_line},
    {"ELM", QColor(0, 155, 155), &P::horizontalLayout_9, &P::checkBox_elm, &P::comboBox_elm_line},
    {"EZ", QColor(255, 85, 55), &P::horizontalLayout_10, &P::checkBox_ez, &P::comboBox_ez_line},
    {"EZIZ", QColor(13, 255, 203), &P::horizontalLayout_11, &P::checkBox_eziz, &P::comboBox_eziz_line},
    {"IZRPE", QColor(255, 0, 255), &P::horizontalLayout_12, &P::checkBox_izrpe, &P::comboBox_izrpe_line},
    {"RPEBM", QColor(0, 0, 255), &P::horizontalLayout_13, &P::checkBox_rpebm, &P::comboBox_rpebm_line},
    {"SATHAL", QColor(255, 50, 150), &P::horizontalLayout_14, &P::checkBox_sathal, &P::comboBox_sathal_line},
    {"CHOROID", QColor(250, 250, 55), &P::horizontalLayout_21, &P::checkBox_choroid, &P::comboBox_choroid_line},
}};

// Once per process: the 3-D toolkit's absence is reported and the plotting
// kit's background is in force before the first plot exists.
void loadStrataEditorModule() {
  static std::once_flag once;
  // call_once runs the body at most once per process even if several editors are built at once.
  std::call_once(once, [] {
    if (!VTK_AVAILABLE) {
      qCWarning(lcStrataEditor, "VTK modules not available in StrataEditor: %s",
                "the host's gui library was built without VTK");
      qCWarning(lcStrataEditor, "VTK-related functionality will be disabled.");
    }
    // Set here so the background option is already in force when the first plot is created in
    // setupUI.
    varnel::PlotKit::setConfigOption(QStringLiteral("background"), plotBackground());
  });
}

// Whether the 3-D view can be shown on this platform (asked once).
bool openGLAvailable() {
#ifdef VARNEL_HAS_VTK
  // The lambda runs on the first call only, so the platform is queried and the warning logged at
  // most once.
  static const bool available = [] {
    const bool ok = varnel::VtkOpenGLWidget::platformShowsOpenGL();
    if (!ok) qCWarning(lcStrataEditor, "OpenGL is not available on this display: the 3-D view is left out.");
    return ok;
  }();
  return available;
#else
  return false;
#endif
}

// A graphics layout widget with no margins around its central layout.
varnel::GraphicsLayoutWidget* tightCanvas(QWidget* parent) {
  auto* canvas = new varnel::GraphicsLayoutWidget(parent);
  // Zero margins let the plot or colour bar fill the widget edge to edge.
  canvas->centralLayout()->setContentsMargins(0, 0, 0, 0);
  return canvas;
}

}  // namespace

// ---------------------------------------------------------------- construction

StrataEditor::StrataEditor(ScanStudio* window, varnel::AppContext* context, const QString& themeName)
    : QWidget(nullptr), parentWindow(window), app_context(context), theme(themeName) {
  // Runs before setupUI so the plot background option applies to the plots built there.
  loadStrataEditorModule();
  // A theme manager registered as "theme_manager" overrides the themeName argument; without a
  // context or manager, the argument stays.
  if (app_context) {
    if (auto* themes = qobject_cast<varnel::ThemeManager*>(app_context->get_component(QStringLiteral("theme_manager"))))
      theme = themes->current_theme();
  }
  setupUI();
}

StrataEditor::~StrataEditor() {
#ifdef VARNEL_HAS_VTK
  // A build under way posts its surfaces to this widget: let it end first.
  surfaceBuilder_.clear();
  surfaceBuilder_.waitForDone();
#endif
  // Only a subscription that subscribeToTheme actually made is ended, so an editor built without a
  // context skips this.
  if (app_context && themeSubscription_) app_context->event_bus()->unsubscribe(themeSubscription_);
  // A side panel that was never placed has no owner but us.
  if (StrataCtrlPanelWidget && !StrataCtrlPanelWidget->parent()) delete StrataCtrlPanelWidget.data();
}

QIcon StrataEditor::getIcon(const QString& iconName) { return ScanStudio::getIcon(iconName); }

void StrataEditor::guarded(const char* handler, const std::function<void()>& f) {
  varnel::guardedSlot(lcStrataEditor(), handler, f);
}

void StrataEditor::setupUI() {
  // The side panel is a separate top-level widget with no parent; the destructor deletes it only
  // if nothing has reparented it.
  ui.setupUi(this);
  StrataCtrlPanelWidget = new QWidget();
  StrataCtrlPanelWidget->setObjectName(QStringLiteral("StrataCtrlPanelWidget"));
  controlPanel.setupUi(StrataCtrlPanelWidget);

  buildDeviceList();
  buildColourButtons();
  // Runs after buildColourButtons so the new buttons get their fonts pinned too, and before the
  // panel is first polished.
  keepInheritedFonts(StrataCtrlPanelWidget);
  wire(controlPanel.comboBox_corrector, &QComboBox::currentTextChanged, "onCorrector_changed",
       [this](const QString& text) { onCorrector_changed(text); });
  buildToolButtons();
  // The sparse and keep-fluid check boxes stay hidden, but the sparse one is still wired and can
  // be shown later.
  controlPanel.checkBox_sparse->hide();
  wire(controlPanel.checkBox_sparse, &QCheckBox::clicked, "onSparseCheckBoxChanged",
       [this] { onSparseCheckBoxChanged(); });
  controlPanel.checkBox_keep_fluid->hide();
  // Without a parent window the save button is left unconnected; with one, the click runs through
  // the window's own guarded wrapper.
  if (parentWindow) {
    connect(controlPanel.pushButton_save_to_file, &QPushButton::clicked, parentWindow,
            [w = parentWindow] { w->guarded("on_saveData", [w] { w->on_saveData(); }); });
  }
  // The colour bars must exist before buildViews, which hands them their image items.
  buildColourBars();
  buildViews();
  // openGLAvailable is asked only when VTK is built in, so the platform query and its warning
  // happen only then.
  if (VTK_AVAILABLE && openGLAvailable()) build3DScene();
  // Needs curve_ui_mapping filled by buildColourButtons, since it wires each row's controls.
  connectControls();
  buildSlabList();
  build3DLayerActors();
  wire(ui.checkBox_all_curves_3d, &QCheckBox::stateChanged, "_on_all_curves_3d_changed",
       [this](int state) { _on_all_curves_3d_changed(state); });
  // Built last among the widgets; its initial selection fires the 3-D mode handler once the combo
  // is wired.
  build3DModeList();
  subscribeToTheme();
  // The main window ends a Ctrl-browse on the Ctrl release and on a mouse
  // release; events taken by the views never reach its own filter.
  qApp->installEventFilter(this);
}

void StrataEditor::buildDeviceList() {
  QComboBox* devices = controlPanel.comboBox_gpu;
  devices->addItem(QStringLiteral("AUTO"));
  // Combo index 0 is AUTO, so device i sits at combo index i + 1; a device without a name is
  // listed as an empty entry.
  available_devices = varnel::get_available_devices();
  for (const varnel::DeviceRecord& device : available_devices)
    devices->addItem(QString::fromStdString(device.name.value_or(std::string())));
  devices->setCurrentIndex(0);
  // Wired after setCurrentIndex(0), so filling the combo and choosing AUTO does not call
  // onGPU_changed.
  wire(devices, &QComboBox::currentIndexChanged, "onGPU_changed", [this] { onGPU_changed(); });
}

// Each row's colour button goes between its check box and its line-style
// combo; the layer style table takes the three in panel order.
void StrataEditor::buildColourButtons() {
  // Example: key "PVD" gives a button named "ui_pushButton_pvd_color", inserted at index 1 of its
  // row, after the check box.
  for (const LayerRow& row : kLayerRows) {
    auto* button = new varnel::ColorButton(row.colour, StrataCtrlPanelWidget);
    button->setObjectName(QStringLiteral("ui_pushButton_%1_color").arg(QString::fromLatin1(row.key).toLower()));
    (controlPanel.*row.row)->insertWidget(1, button);
    // One entry per row in panel order, keyed by the layer key; the later wiring and the slab list
    // iterate this vector.
    curve_ui_mapping.emplace_back(row.key, LayerControls{button, controlPanel.*row.line, controlPanel.*row.visible});
  }
}

void StrataEditor::buildToolButtons() {
  ui.pushButton_layoutdirection->setIcon(getIcon(QStringLiteral("hlayout")));
  ui.pushButton_bframe_type->setIcon(getIcon(QStringLiteral("fast")));
  ui.pushButton_bframe_type->setToolTip(QStringLiteral("Change to Slow Scan View"));
  wire(ui.pushButton_reset, &QPushButton::clicked, "onResetCamera", [this] { onResetButton(); });
  ui.pushButton_reset->setIcon(getIcon(QStringLiteral("reset")));
  wire(ui.pushButton_transp, &QPushButton::clicked, "onTranspose", [this] { onTranspose(); });
  ui.pushButton_transp->setIcon(getIcon(QStringLiteral("transpose-off")));
  ui.pushButton_transp->setToolTip(QStringLiteral("Transpose OFF"));
  QPushButton* interp = controlPanel.pushButton_Switch_Interp;
  interp->setText(QStringLiteral("Interpolation: OFF"));
  interp->setIcon(getIcon(QStringLiteral("OFF")));
  interp->setIconSize(QSize(21, 21));
  wire(interp, &QPushButton::clicked, "onSwitchInterpolation", [this] { onSwitchInterpolation(); });
  QPushButton* restart = controlPanel.pushButton_Restart_Interp;
  restart->setEnabled(false);
  restart->setIcon(getIcon(QStringLiteral("run-disabled")));
  wire(restart, &QPushButton::clicked, "onRunInterpolation", [this] { onRunInterpolation(); });
  wire(ui.pushButton_hide_right, &QPushButton::clicked, "onHideRight", [this] { onHideRight(); });
  ui.pushButton_hide_right->setIcon(getIcon(QStringLiteral("expand")));
  wire(ui.pushButton_hide_left, &QPushButton::clicked, "onHideLeft", [this] { onHideLeft(); });
  ui.pushButton_hide_left->setIcon(getIcon(QStringLiteral("expand")));
  wire(controlPanel.pushButton_ai_seg, &QPushButton::clicked, "on_AISeg", [this] { on_AISeg(); });
}

void StrataEditor::buildColourBars() {
  // One policy for both B-frame bars: they share the row with the spin boxes.
  QSizePolicy bframePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Minimum);
  bframePolicy.setHorizontalStretch(1);
  // Retaining size when hidden keeps the spin boxes in that row from shifting if a bar is hidden.
  bframePolicy.setRetainSizeWhenHidden(true);

  // bar is a reference to the member pointer, so the member is set before wire captures bar for
  // the handler.
  const auto makeBar = [this](const QString& colourMap, varnel::ColorBarItem*& bar, const char* handler) {
    bar = new varnel::ColorBarItem(colourMap, 0, 255, Qt::Horizontal);
    bar->hideAxis(QStringLiteral("bottom"));
    // The bar has taken the chosen map by the time it reports it.
    wire(bar, &varnel::ColorBarItem::sigColorMapChanged, handler, [this, bar] { onColormap_changed(bar); });
    // Styled from the theme at build time; later changes restyle the menus in _on_theme_changed.
    bar->colorMapMenu()->setStyleSheet(menuStyleFor(theme));
    return bar;
  };

  gr_wid_bf_a = tightCanvas(this);
  gr_wid_bf_a->setMaximumWidth(3000);
  gr_wid_bf_a->setMaximumHeight(22);
  makeBar(QStringLiteral("afmhot"), bframeA_cmpbar, "onColormap_changed");
  bframeA_cmpbar->setSizePolicy(bframePolicy);
  gr_wid_bf_a->addItem(bframeA_cmpbar);
  // Each canvas goes at a fixed index of its row with stretch 1, so it takes the space left beside
  // the spin boxes.
  ui.horizontalLayout_33->insertWidget(3, gr_wid_bf_a, 1);

  gr_wid_bf_b = tightCanvas(this);
  gr_wid_bf_b->setMaximumWidth(3000);
  gr_wid_bf_b->setMaximumHeight(22);
  makeBar(QStringLiteral("CET-L1"), bframeB_cmpbar, "onColormap_changed");
  bframeB_cmpbar->setSizePolicy(bframePolicy);
  gr_wid_bf_b->addItem(bframeB_cmpbar);
  ui.horizontalLayout_36->insertWidget(2, gr_wid_bf_b, 1);

  auto* enfaceBarCanvas = tightCanvas(this);
  enfaceBarCanvas->setMaximumHeight(22);
  makeBar(QStringLiteral("turbo"), enfaceA_cmpbar, "onColormap_changed");
  enfaceBarCanvas->addItem(enfaceA_cmpbar);
  ui.horizontalLayout_31->insertWidget(2, enfaceBarCanvas);
}

void StrataEditor::buildViews() {
  const auto makeView = [this](varnel::PlotItem* plot) {
    varnel::GraphicsLayoutWidget* view = tightCanvas(this);
    // "View All" would fit the plots behind the workspace's back; auto-range is the workspace's.
    view->sceneMenu()->actions().first()->setVisible(false);
    plot->setAspectLocked(true);
    plot->invertY(true);
    plot->hideAxis(QStringLiteral("left"));
    plot->hideAxis(QStringLiteral("bottom"));
    view->addItem(plot);
    return view;
  };

  imgItem_bframe_oct_a = new varnel::ImageItem();
  imgItem_bframe_octa_a = new varnel::ImageItem();
  // Only plot B is editable: its editor menu is on and its edit signals are wired below; plot A
  // has the menu off.
  bframe_plot_a = new varnel::CurveEditorPlot(/*enableEditorMenu=*/false, this);
  imgView_bframe_a = makeView(bframe_plot_a);
  bframe_plot_a->addItem(imgItem_bframe_oct_a);
  bframe_plot_a->addItem(imgItem_bframe_octa_a);
  ui.verticalLayout->insertWidget(1, imgView_bframe_a, 1);
  // Bar A drives only plot A's second image item, while bar B drives the first image of both
  // plots.
  bframeA_cmpbar->setImageItem(imgItem_bframe_octa_a);

  imgItem_bframe_oct_b = new varnel::ImageItem();
  bframe_plot_b = new varnel::CurveEditorPlot(/*enableEditorMenu=*/true, this);
  wire(bframe_plot_b, &varnel::CurveEditorPlot::sigCurveChanged, "_on_SegData_Edited",
       [this](int idx, const varnel::NdArray& curve) { _on_SegData_Edited(idx, curve); });
  wire(bframe_plot_b, &varnel::CurveEditorPlot::sigControlPointChanged, "_on_CurveEdit_range_changed",
       [this](int idx, const QList<int>& bounds) { _on_CurveEdit_range_changed(idx, bounds); });
  wire(bframe_plot_b, &varnel::CurveEditorPlot::sigCurveEditorTypeChanged, "_on_CurveEditorType_Changed",
       [this](const QString& type) { _on_CurveEditorType_Changed(type); });
  imgView_bframe_b = makeView(bframe_plot_b);
  bframe_plot_b->addItem(imgItem_bframe_oct_b);
  ui.verticalLayout_2->insertWidget(1, imgView_bframe_b, 1);
  bframeB_cmpbar->setImageItem(QList<varnel::ImageItem*>{imgItem_bframe_oct_a, imgItem_bframe_oct_b});

  imgItem_enface = new varnel::ImageItem();
  imgItem_enface_interp_line = new varnel::ImageItem();
  enface_plot = new varnel::IndicatorPlot(this);
  wire(enface_plot, &varnel::IndicatorPlot::sigIndicatorChanged, "onIndicatorChanged",
       [this](const QList<double>& indx) { onIndicatorChanged(indx); });
  imgView_enface = makeView(enface_plot);
  enface_plot->addItem(imgItem_enface);
  enface_plot->addItem(imgItem_enface_interp_line);
  enfaceA_cmpbar->setImageItem(imgItem_enface);
  ui.verticalLayout_3->insertWidget(1, imgView_enface, 1);
}

void StrataEditor::connectControls() {
  wire(ui.doubleSpinBox_bframeA_cmbar_low, &QDoubleSpinBox::valueChanged, "onDoubleSpinBox_bframeA_cmbar_low_changed",
       [this] { onDoubleSpinBox_bframeA_cmbar_low_changed(); });
  wire(ui.doubleSpinBox_bframeA_cmbar_high, &QDoubleSpinBox::valueChanged,
       "onDoubleSpinBox_bframeA_cmbar_heigh_changed", [this] { onDoubleSpinBox_bframeA_cmbar_heigh_changed(); });
  wire(ui.doubleSpinBox_bframeB_cmbar_low, &QDoubleSpinBox::valueChanged, "onDoubleSpinBox_bframeB_cmbar_low_changed",
       [this] { onDoubleSpinBox_bframeB_cmbar_low_changed(); });
  wire(ui.doubleSpinBox_bframeB_cmbar_high, &QDoubleSpinBox::valueChanged,
       "onDoubleSpinBox_bframeB_cmbar_heigh_changed", [this] { onDoubleSpinBox_bframeB_cmbar_heigh_changed(); });
  wire(ui.doubleSpinBox_enfaceA_cmbar_low, &QDoubleSpinBox::valueChanged, "onDoubleSpinBox_enfaceA_cmbar_low_changed",
       [this] { onDoubleSpinBox_enfaceA_cmbar_low_changed(); });
  wire(ui.doubleSpinBox_enfaceA_cmbar_high, &QDoubleSpinBox::valueChanged,
       "onDoubleSpinBox_enfaceA_cmbar_heigh_changed", [this] { onDoubleSpinBox_enfaceA_cmbar_heigh_changed(); });
  wire(ui.pushButton_layoutdirection, &QPushButton::clicked, "onChangeBframeLayout",
       [this] { onChangeBframeLayout(); });
  wire(ui.pushButton_bframe_type, &QPushButton::clicked, "onChangeBframeType", [this] { onChangeBframeType(); });

  // Three passes wire every row's colour, line style and visibility to shared handlers that are
  // not told which row changed.
  for (const auto& [key, controls] : curve_ui_mapping)
    wire(controls.color, &varnel::ColorButton::sigColorChanged, "on_changedLayerBoundryStyle",
         [this] { on_changedLayerBoundryStyle(); });
  for (const auto& [key, controls] : curve_ui_mapping)
    wire(controls.line, &QComboBox::currentTextChanged, "on_changedLayerBoundryStyle",
         [this] { on_changedLayerBoundryStyle(); });
  for (const auto& [key, controls] : curve_ui_mapping)
    wire(controls.visible, &QCheckBox::stateChanged, "on_changedLayerVisibility",
         [this](int state) { on_changedLayerVisibility(state); });
  wire(controlPanel.checkBox_all, &QCheckBox::stateChanged, "on_changedAllLayerVisibility",
       [this](int state) { on_changedAllLayerVisibility(state); });
}

void StrataEditor::buildSlabList() {
  // The mapping follows curve_ui_mapping order with a numbered label, e.g. "0.PVD", "1.ILM", so a
  // combo text maps back to its key.
  _slab_display_to_key.clear();
  int position = 0;
  for (const auto& [key, controls] : curve_ui_mapping) {
    const QString text = QStringLiteral("%1.%2").arg(position++).arg(QString::fromStdString(key));
    _slab_display_to_key.emplace_back(text, key);
    ui.comboBox_enfaceA_Slab->addItem(text);
  }
  // Wired after the items are added, so filling the combo does not refresh the en-face views.
  wire(ui.comboBox_enfaceA_Slab, &QComboBox::currentTextChanged, "onEnfaceA_Slab_changed",
       [this] { onEnfaceA_Slab_changed(); });
  _set_slab_by_key("ILM");
}

void StrataEditor::build3DModeList() {
  QComboBox* modes = ui.comboBox_3d_mode;
  // These strings are the preset names of lightPresets, in the same order and case.
  for (const char* mode : {"Headlight", "Three Lights", "Ambient", "Studio"}) modes->addItem(QString::fromLatin1(mode));
  wire(modes, &QComboBox::currentTextChanged, "_on_3d_mode_changed",
       [this](const QString& mode) { _on_3d_mode_changed(mode); });
  // Adding the first item made "Headlight" current; switching to "Studio" now emits
  // currentTextChanged, and the handler wired above runs once.
  modes->setCurrentText(QStringLiteral("Studio"));
}

// ---------------------------------------------------------------- theme

void StrataEditor::subscribeToTheme() {
  // Without a context nothing is subscribed, and the destructor's check on themeSubscription_
  // skips the unsubscribe.
  if (!app_context) return;
  // A workspace can be deleted while the host lives on: the destructor ends the subscription.
  themeSubscription_ = app_context->event_bus()->subscribe(
      QStringLiteral("theme_changed"), [this](const QVariantMap& event_data) { _on_theme_changed(event_data); });
}

void StrataEditor::_on_theme_changed(const QVariantMap& event_data) {
  // An event without "theme_id" is taken as the dark theme.
  theme = event_data.value(QStringLiteral("theme_id"), QStringLiteral("dark")).toString();
  const QString& style = menuStyleFor(theme);
  // Bars not yet built are skipped, so an early theme event does no harm.
  for (varnel::ColorBarItem* bar : {bframeA_cmpbar, bframeB_cmpbar, enfaceA_cmpbar})
    if (bar) bar->colorMapMenu()->setStyleSheet(style);
}

// ---------------------------------------------------------------- Ctrl release

bool StrataEditor::eventFilter(QObject* watched, QEvent* event) {
  // The window's own filter sees only what reaches its central widget; the
  // views and the 3-D widget take key and mouse events for themselves.
  const QEvent::Type type = event->type();
#ifdef VARNEL_HAS_VTK
  // Each key, button, move or wheel event stamps the last-input time and zeroes the rest retries,
  // whatever widget it targets.
  switch (type) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
      lastInputMs_ = clock3d_->nowMs();
      restRetries_ = 0;
      // A picture drawn in pieces at rest stops before its next piece; the
      // rest begins anew once input pauses.
      if (scene3d && scene3d->stopRest()) {
        glView->dropRenderRequest();
        // The pending render request is dropped and the rest timer restarted, so rest rendering
        // resumes only after restMs without input.
        restTimer_.start(restMs);
      }
      break;
    default:
      break;
  }
#endif
  // Only releases can end a browse, and only when there is a main window to finish it.
  if ((type == QEvent::KeyRelease || type == QEvent::MouseButtonRelease) && parentWindow) {
    // A browse counts as running while the window's Ctrl flag is set or its browse timer is
    // active.
    const bool browsing = parentWindow->_frame_browse_ctrl_active ||
                          (parentWindow->_frame_browse_timer && parentWindow->_frame_browse_timer->isActive());
    bool ends = false;
    if (type == QEvent::KeyRelease) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      ends = key == Qt::Key_Control || key == Qt::Key_Meta;
    } else {
      // A Ctrl-drag of the frame indicator ends with the full redraw although Ctrl is still down.
      ends = ScanStudio::_isCtrlBrowseActive();
    }
    if (browsing && ends)
      parentWindow->guarded("_finishFrameBrowse", [w = parentWindow] { w->_finishFrameBrowse(true); });
  }
  // The event is always passed on and never consumed here, so the views still receive it.
  return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------- tab change and refresh requests

void StrataEditor::onTabChanged(bool autoRange, bool roi_update) {
  // An ROI update refreshes only B-frame A's curve; any other tab change refreshes every item.
  if (roi_update)
    _refreshGUI(UpdateUIItems{.bframeA_curve = true});
  else
    _refreshGUI(UpdateUIItems::all());
  // With autoRange set, all three plots are refitted after the refresh, so they fit the freshly
  // shown data.
  if (!autoRange) return;
  bframe_plot_a->vb()->autoRange();
  bframe_plot_b->vb()->autoRange();
  enface_plot->vb()->autoRange();
}

void StrataEditor::onEnfaceA_Slab_changed() {
  // A new slab changes only the en-face images and the interpolation overlay; the B-frames are
  // left as they are.
  _refreshGUI(UpdateUIItems{.enfaceA_img = true, .enfaceA_interp = true, .enfaceB_img = true});
}

// Passes an UpdateUIItems with every field at its default.
void StrataEditor::onPermute_changed(const QString&) { _refreshGUI(UpdateUIItems{}); }

void StrataEditor::onFlip_changed(const QString&) { _refreshGUI(UpdateUIItems{}); }

}  // namespace scan_studio
