// The workspace's construction on its two forms, its wiring, theme following,
// slab selection and the tab-change requests.
#include <QAction>
#include <QCloseEvent>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGraphicsGridLayout>
#include <QHBoxLayout>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <stdexcept>

#include "host/gui/ColorBarItem.h"
#include "host/gui/ColorButton.h"
#include "host/gui/ColorMapMenu.h"
#include "host/gui/CurveEditorPlot.h"
#include "host/gui/GraphicsLayoutWidget.h"
#include "host/gui/ImageItem.h"
#include "host/gui/IndicatorPlot.h"
#include "host/gui/ViewBox.h"
#include "tests/ext/ScanStudio/ScanStudioFixture.h"
#include "tests/support/LogCapture.h"

#ifdef VARNEL_HAS_VTK
#include <vtkRenderer.h>
#endif

namespace scan_studio::testing {
namespace {

using Call = RecordingStrataEditor::Call;

// Logging category that the teardown test counts warnings under; the failing-handler test spells
// out the same string itself.
const QString kCategory = QStringLiteral("varnel_ext_scan_studio.StrataEditor.StrataEditor");

// The dark style sheet is compared character for character with the colour-map menus' sheets, so
// any change in spacing or colour values in the workspace breaks these tests.
const QString kDarkMenu = QStringLiteral(
    "QMenu {background-color: rgb(37, 37, 38); color: rgb(240, 240, 240);} "
    "QMenu::item:selected {background-color: rgb(0, 120, 212);}");
// The light sheet swaps the dark sheet's background and text colours. The theme test shows it is
// applied for every theme id other than exactly "dark", including "Dark" and "solarized".
const QString kLightMenu = QStringLiteral(
    "QMenu {background-color: rgb(240, 240, 240); color: rgb(37, 37, 38);} "
    "QMenu::item:selected {background-color: rgb(0, 120, 212);}");

// Keeps only the RefreshGUI entries, in recorded order, so tests can count redraw requests and
// ignore other recorded calls. It returns a fresh vector, so each call scans the log again.
std::vector<Call> refreshes(const RecordingStrataEditor& ws) {
  std::vector<Call> out;
  for (const Call& c : ws.calls)
    if (c.kind == Call::RefreshGUI) out.push_back(c);
  return out;
}

TEST(StrataEditorConstruction, SidePanelRowsTablesAndToolButtons) {
  WindowFixture f;
  StrataEditor& ws = f.ws();
  EXPECT_EQ(ws.parent(), f.w().ui.centralwidget);  // placed by the window, not by itself

  QComboBox* devices = ws.controlPanel.comboBox_gpu;
  // The device combo holds one entry per available device plus a leading "AUTO" entry at index 0,
  // which starts selected. For example, two devices give a count of 3.
  ASSERT_EQ(devices->count(), static_cast<int>(ws.available_devices.size()) + 1);
  EXPECT_EQ(devices->itemText(0), "AUTO");
  EXPECT_EQ(devices->currentIndex(), 0);

  // Each colour button sits between its row's check box and line-style combo.
  const std::vector<std::pair<std::string, QColor>> defaults{
      {"PVD", {172, 81, 252}}, {"ILM", {0, 255, 0}},     {"NFLGCL", {0, 255, 255}}, {"GCLIPL", {0, 155, 0}},
      {"IPLINL", {255, 145, 0}}, {"INLOPL", {255, 0, 255}}, {"OPLONL", {255, 255, 0}}, {"ELM", {0, 155, 155}},
      {"EZ", {255, 85, 55}},    {"EZIZ", {13, 255, 203}}, {"IZRPE", {255, 0, 255}},  {"RPEBM", {0, 0, 255}},
      {"SATHAL", {255, 50, 150}}, {"CHOROID", {250, 250, 55}}};
  // The mapping is ordered, so entry i must match defaults[i]. Reordering the layer list in the
  // workspace fails this loop even if every colour is still right.
  ASSERT_EQ(ws.curve_ui_mapping.size(), defaults.size());
  for (std::size_t i = 0; i < defaults.size(); ++i) {
    const auto& [key, controls] = ws.curve_ui_mapping[i];
    EXPECT_EQ(key, defaults[i].first);
    EXPECT_EQ(controls.color->color(), defaults[i].second) << key;
    // Object names are built from the lower-cased key. For example, "NFLGCL" must give
    // "ui_pushButton_nflgcl_color", "checkBox_nflgcl" and "comboBox_nflgcl_line".
    const QString lower = QString::fromStdString(key).toLower();
    EXPECT_EQ(controls.color->objectName(), "ui_pushButton_" + lower + "_color");
    EXPECT_EQ(controls.visible->objectName(), "checkBox_" + lower);
    EXPECT_EQ(controls.line->objectName(), "comboBox_" + lower + "_line");
    // Searches every horizontal layout under the control panel for the one holding this colour
    // button. If several held it, the last one found would be checked.
    QLayout* rowLayout = nullptr;
    for (QHBoxLayout* l : ws.StrataCtrlPanelWidget->findChildren<QHBoxLayout*>())
      if (l->indexOf(controls.color) >= 0) rowLayout = l;
    ASSERT_TRUE(rowLayout) << key;
    EXPECT_EQ(rowLayout->indexOf(controls.visible), 0) << key;
    EXPECT_EQ(rowLayout->indexOf(controls.color), 1) << key;
    EXPECT_EQ(rowLayout->indexOf(controls.line), 2) << key;
  }

  // Slab items carry no blank after the full stop; ILM is selected.
  ASSERT_EQ(ws.ui.comboBox_enfaceA_Slab->count(), 14);
  // Display texts are "index.KEY". _slab_display_to_key maps all 14 of them back to their keys, so
  // the current "1.ILM" yields "ILM".
  EXPECT_EQ(ws.ui.comboBox_enfaceA_Slab->itemText(0), "0.PVD");
  EXPECT_EQ(ws.ui.comboBox_enfaceA_Slab->itemText(13), "13.CHOROID");
  EXPECT_EQ(ws.ui.comboBox_enfaceA_Slab->currentText(), "1.ILM");
  EXPECT_EQ(ws._get_slab_key(), "ILM");
  EXPECT_EQ(ws._slab_display_to_key.size(), 14u);

  // The combo has four items, and items 0 to 2 are named here, so the current "Studio" must be the
  // fourth item, index 3.
  QComboBox* modes = ws.ui.comboBox_3d_mode;
  ASSERT_EQ(modes->count(), 4);
  EXPECT_EQ(modes->itemText(0), "Headlight");
  EXPECT_EQ(modes->itemText(1), "Three Lights");
  EXPECT_EQ(modes->itemText(2), "Ambient");
  EXPECT_EQ(modes->currentText(), "Studio");

  // Captions and tool tips give the starting states: normal B-frame view, transpose off,
  // interpolation off with 21x21 icons, and the restart-interpolation button disabled.
  EXPECT_EQ(ws.ui.pushButton_bframe_type->toolTip(), "Change to Slow Scan View");
  EXPECT_EQ(ws.ui.pushButton_transp->toolTip(), "Transpose OFF");
  EXPECT_EQ(ws.controlPanel.pushButton_Switch_Interp->text(), "Interpolation: OFF");
  EXPECT_EQ(ws.controlPanel.pushButton_Switch_Interp->iconSize(), QSize(21, 21));
  EXPECT_FALSE(ws.controlPanel.pushButton_Restart_Interp->isEnabled());
  // Each listed tool button must have a non-null icon. The button's object name labels any
  // failure.
  for (QPushButton* b : {ws.ui.pushButton_layoutdirection, ws.ui.pushButton_bframe_type, ws.ui.pushButton_reset,
                         ws.ui.pushButton_transp, ws.ui.pushButton_hide_left, ws.ui.pushButton_hide_right})
    EXPECT_FALSE(b->icon().isNull()) << b->objectName().toStdString();
  // The sparse and keep-fluid check boxes exist but start hidden.
  EXPECT_TRUE(ws.controlPanel.checkBox_sparse->isHidden());
  EXPECT_TRUE(ws.controlPanel.checkBox_keep_fluid->isHidden());
}

TEST(StrataEditorConstruction, ColourBarsViewsAndSceneInTheirPlaces) {
  WindowFixture f;
  StrataEditor& ws = f.ws();
  // Each bar starts with its own map: afmhot for B-frame A, CET-L1 for B-frame B, and turbo for
  // the en-face view.
  EXPECT_EQ(ws.bframeA_cmpbar->colorMap()->name(), "afmhot");
  EXPECT_EQ(ws.bframeB_cmpbar->colorMap()->name(), "CET-L1");
  EXPECT_EQ(ws.enfaceA_cmpbar->colorMap()->name(), "turbo");
  // Each bar sits between its column's low and high spin boxes.
  EXPECT_EQ(ws.ui.horizontalLayout_33->indexOf(ws.gr_wid_bf_a), 3);
  // In horizontalLayout_33 the low spin box at index 2 comes before the bar at index 3. In
  // horizontalLayout_36 the bar at index 2 comes before the high spin box at index 3.
  EXPECT_EQ(ws.ui.horizontalLayout_33->indexOf(ws.ui.doubleSpinBox_bframeA_cmbar_low), 2);
  EXPECT_EQ(ws.ui.horizontalLayout_36->indexOf(ws.gr_wid_bf_b), 2);
  EXPECT_EQ(ws.ui.horizontalLayout_36->indexOf(ws.ui.doubleSpinBox_bframeB_cmbar_high), 3);
  // The en-face bar has no named member, so it is taken as the third item of its row. If that item
  // is not a GraphicsLayoutWidget, the cast yields null and the ASSERT stops the test.
  auto* enfaceBar = qobject_cast<varnel::GraphicsLayoutWidget*>(ws.ui.horizontalLayout_31->itemAt(2)->widget());
  ASSERT_TRUE(enfaceBar);
  // The en-face bar's height is capped at 22 px and its width is unbounded. The B-frame A bar's
  // width is capped at 3000.
  EXPECT_EQ(enfaceBar->maximumHeight(), 22);
  EXPECT_EQ(ws.gr_wid_bf_a->maximumWidth(), 3000);
  EXPECT_EQ(enfaceBar->maximumWidth(), QWIDGETSIZE_MAX);

  // Each image view is the second item of its column's vertical layout.
  EXPECT_EQ(ws.ui.verticalLayout->indexOf(ws.imgView_bframe_a), 1);
  EXPECT_EQ(ws.ui.verticalLayout_2->indexOf(ws.imgView_bframe_b), 1);
  EXPECT_EQ(ws.ui.verticalLayout_3->indexOf(ws.imgView_enface), 1);
  for (varnel::GraphicsLayoutWidget* view : {ws.imgView_bframe_a, ws.imgView_bframe_b, ws.imgView_enface})
    EXPECT_FALSE(view->sceneMenu()->actions().first()->isVisible());
  // Every view's first scene-menu action is hidden, and plot A's editor menu is off.
  EXPECT_FALSE(ws.bframe_plot_a->isEditorMenuEnabled());
  // Overlays draw above what they cover.
  const auto added = ws.bframe_plot_a->vb()->addedItems();
  // The test reads the order of addedItems() as the stacking order, so each overlay must be added
  // to its view box after the image it covers.
  EXPECT_LT(added.indexOf(ws.imgItem_bframe_oct_a), added.indexOf(ws.imgItem_bframe_octa_a));
  const auto enface = ws.enface_plot->vb()->addedItems();
  EXPECT_LT(enface.indexOf(ws.imgItem_enface), enface.indexOf(ws.imgItem_enface_interp_line));
  for (varnel::ImageItem* item : {ws.imgItem_bframe_oct_a, ws.imgItem_bframe_octa_a, ws.imgItem_bframe_oct_b,
                                  ws.imgItem_enface, ws.imgItem_enface_interp_line})
    EXPECT_TRUE(item->isEmpty());
  // Before any scan is loaded, every image item is empty and plot A has no curves.
  EXPECT_EQ(ws.bframe_plot_a->curveCount(), 0);

#ifdef VARNEL_HAS_VTK
  // The offscreen platform has no OpenGL: the workspace goes without its 3-D scene.
  EXPECT_EQ(ws.glView, nullptr);
  EXPECT_EQ(ws.vtkRender, nullptr);
  EXPECT_TRUE(ws._multi_curve_vtk_actors.empty());
#endif
}

TEST(StrataEditorConstruction, SlabSelectionRedrawsOnlyOnARealChange) {
  WindowFixture f;
  RecordingStrataEditor& ws = f.ws();
  ws.calls.clear();
  // Selecting by key picks the display text "11.RPEBM" and issues exactly one refresh. That
  // refresh covers the en-face A image, its interpolation line and the en-face B image; every
  // field left out of the initializer must stay at its default.
  ws._set_slab_by_key("RPEBM");
  EXPECT_EQ(ws.ui.comboBox_enfaceA_Slab->currentText(), "11.RPEBM");
  EXPECT_EQ(ws._get_slab_key(), "RPEBM");
  ASSERT_EQ(refreshes(ws).size(), 1u);
  EXPECT_EQ(refreshes(ws)[0].items, (UpdateUIItems{.enfaceA_img = true, .enfaceA_interp = true, .enfaceB_img = true}));
  // Selecting the current key again, or an unknown key such as "FLUID", adds no refresh. The
  // unknown key also leaves RPEBM selected.
  ws._set_slab_by_key("RPEBM");
  ws._set_slab_by_key("FLUID");
  EXPECT_EQ(refreshes(ws).size(), 1u);
  EXPECT_EQ(ws._get_slab_key(), "RPEBM");
}

TEST(StrataEditorConstruction, EnfaceSquareState) {
  WindowFixture f;
  StrataEditor& ws = f.ws();
  struct Case {
    std::int64_t frames, columns;
    int side;
    double scale;
  };
  // The expected values follow one rule. With frames above zero, side is the larger of frames and
  // columns, and scale is side divided by frames. For example, 128x512 gives 512 and 512/128 = 4,
  // and 200x100 gives 200 and 1. Zero frames give side 1 and scale 1.
  for (const Case& c : std::vector<Case>{{128, 512, 512, 4.0}, {100, 300, 300, 3.0}, {512, 512, 512, 1.0},
                                         {200, 100, 200, 1.0}, {3, 512, 512, 512.0 / 3}, {0, 5, 1, 1.0}}) {
    ws._update_enface_square_state(varnel::NdArray(varnel::DType::Float32, {c.frames, c.columns}));
    EXPECT_EQ(ws._enface_display_side, c.side) << c.frames << "x" << c.columns;
    EXPECT_DOUBLE_EQ(ws._enface_frame_scale, c.scale) << c.frames << "x" << c.columns;
  }
}

// Controls that are wired to one of the workspace's own redraw requests.
TEST(StrataEditorWiring, SlabComboReachesItsHandler) {
  WindowFixture f;
  RecordingStrataEditor& ws = f.ws();
  ws.calls.clear();
  // Changing the combo's index directly, rather than through _set_slab_by_key, shows that the
  // signal connection reaches the handler. It must yield exactly one en-face refresh.
  ws.ui.comboBox_enfaceA_Slab->setCurrentIndex(4);
  ASSERT_EQ(refreshes(ws).size(), 1u);
  EXPECT_TRUE(refreshes(ws)[0].items.enfaceA_img);
}

TEST(StrataEditorWiring, SaveButtonReachesTheWindowsSave) {
  WindowFixture f;
  int asked = 0;
  // Replaces the window's save dialog with a counter that returns a default choice, so no real
  // dialog opens. The test checks only that the dialog was asked for once.
  f.w().dialogs.saveFile = [&](QWidget*, const QString&, const QString&, const QString&, const QString&) {
    ++asked;
    return SaveFileChoice{};
  };
  // Loads a small 2x4x3 index volume before the save button is clicked.
  loadScan(f.w(), indexVolume(2, 4, 3));
  f.ws().controlPanel.pushButton_save_to_file->click();
  EXPECT_EQ(asked, 1);
}

TEST(StrataEditorWiring, AFailingHandlerIsLoggedAndGoesNoFurther) {
  WindowFixture f;
  RecordingStrataEditor& ws = f.ws();
  // A redraw that throws (a curve record without a usable axis order).
  loadScan(f.w(), indexVolume(2, 4, 3));
  // Setting the curve record's axis order to an unusable string makes the next slab redraw throw.
  // The handler must catch the exception and log it, not let it escape the signal.
  f.w().gCurve_data->permute = "nonsense";
  testsupport::LogCapture log;
  ws.ui.comboBox_enfaceA_Slab->setCurrentIndex(5);
  // The count matches the exact message, including the handler's name and the quoted value.
  // Rewording the log line breaks this test.
  EXPECT_EQ(log.count("varnel_ext_scan_studio.StrataEditor.StrataEditor", QtCriticalMsg,
                      "Error in onEnfaceA_Slab_changed: permute \"nonsense\""),
            1);
}

TEST(StrataEditorTheme, WorkspaceTakesTheHostsThemeOverItsArgument) {
  ScanStudio window;
  // With no context, the default "dark" holds. Passing "light" without a context is taken as given
  // and also styles the colour-map menus.
  StrataEditor plain(&window);
  EXPECT_EQ(plain.theme, "dark");
  StrataEditor light(&window, nullptr, "light");
  EXPECT_EQ(light.theme, "light");
  EXPECT_EQ(light.bframeA_cmpbar->colorMapMenu()->styleSheet(), kLightMenu);

  QTemporaryDir root;
  // A context built directly on the temporary directory has no theme manager, so the "light"
  // argument is kept.
  std::unique_ptr<varnel::AppContext> bare(new varnel::AppContext(root.path()));
  StrataEditor noManager(&window, bare.get(), "light");
  EXPECT_EQ(noManager.theme, "light");

  std::unique_ptr<varnel::AppContext> host(varnel::AppContext::createDefault(root.path()));
  // qobject_cast yields null if "theme_manager" is missing or has another type. The test relies on
  // createDefault registering that component.
  qobject_cast<varnel::ThemeManager*>(host->get_component("theme_manager"))->set_theme("light");
  // The host's manager, already set to light, overrides the "dark" argument.
  StrataEditor managed(&window, host.get(), "dark");
  EXPECT_EQ(managed.theme, "light");
}

TEST(StrataEditorTheme, EveryThemeEventRestylesTheThreeColourMapMenus) {
  WindowFixture f;
  StrataEditor& ws = f.ws();
  struct Case {
    QVariantMap event;
    QString theme;
    QString style;
  };
  const std::vector<Case> cases{
      {{{"theme_id", "light"}}, "light", kLightMenu},
      {{}, "dark", kDarkMenu},  // no theme id: dark
      {{{"theme_id", "Dark"}}, "Dark", kLightMenu},  // the comparison is exact
      {{{"theme_id", "solarized"}}, "solarized", kLightMenu},
      {{{"theme_id", "dark"}}, "dark", kDarkMenu},
  };
  // Every case is published on the same bus to the same workspace, so each case starts from the
  // theme the previous case left. The last case returns to dark after three cases styled light.
  for (const Case& c : cases) {
    f.context->event_bus()->publish("theme_changed", c.event);
    EXPECT_EQ(ws.theme, c.theme);
    for (varnel::ColorBarItem* bar : {ws.bframeA_cmpbar, ws.bframeB_cmpbar, ws.enfaceA_cmpbar})
      EXPECT_EQ(bar->colorMapMenu()->styleSheet(), c.style) << c.theme.toStdString();
  }
  // Other menus keep their look.
  EXPECT_TRUE(ws.imgView_bframe_a->sceneMenu()->styleSheet().isEmpty());
}

// A workspace hears theme events for as long as it lives, and no longer: the
// host outlives the workspaces the window discards.
TEST(StrataEditorTheme, AWorkspacesThemeSubscriptionEndsWithIt) {
  WindowFixture f;
  varnel::EventBus& bus = *f.context->event_bus();
  // The baseline already includes subscriptions that exist before the scoped workspace, such as
  // the fixture's own. Only the change from this baseline is measured.
  const int subscribed = bus.subscriptionCount("theme_changed");
  {
    // A second workspace built on the same context adds exactly one subscription while it is in
    // scope.
    StrataEditor own(&f.w(), f.context.get());
    EXPECT_EQ(bus.subscriptionCount("theme_changed"), subscribed + 1);
  }
  // A handler left behind would run on a deleted workspace: no event goes out then.
  ASSERT_EQ(bus.subscriptionCount("theme_changed"), subscribed);

  // The discarded workspace is deleted by deferred delete. Sending the posted DeferredDelete
  // events forces that deletion now, so the count below reflects only the replacement.
  f.w().cleanup();  // discards the workspace and builds a new one
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_TRUE(f.w().StrataEditor);
  // The old workspace's subscription is gone and the new one has subscribed, so the net count
  // equals the baseline.
  ASSERT_EQ(bus.subscriptionCount("theme_changed"), subscribed);
  // The event reaches the live replacement, which must take the light theme.
  bus.publish("theme_changed", {{"theme_id", "light"}});
  EXPECT_EQ(f.w().StrataEditor->theme, "light");
}

TEST(StrataEditorTabChange, FullRedrawOrRoiOnlyThenAutoRange) {
  WindowFixture f;
  RecordingStrataEditor& ws = f.ws();
  // The window is shown at a fixed size, so the views have real geometry when their ranges are
  // fitted.
  f.w().resize(1200, 800);
  f.w().show();
  // A 4x20x30 volume gives plot A a 20x30 B-frame image, as the shape check below confirms.
  loadScan(f.w(), indexVolume(4, 20, 30));
  ws.calls.clear();

  // The qualified call bypasses RecordingStrataEditor's override and runs the workspace's own
  // handler. With default arguments it requests one refresh of every item.
  ws.StrataEditor::onTabChanged();
  ASSERT_EQ(refreshes(ws).size(), 1u);
  EXPECT_EQ(refreshes(ws)[0].items, UpdateUIItems::all());
  EXPECT_EQ(ws.imgItem_bframe_oct_a->image().shape(), (varnel::Shape{20, 30}));

  ws.calls.clear();
  // Each view zoomed onto a corner comes back to show all of its picture.
  const std::vector<std::pair<varnel::PlotItem*, QRectF>> views{{ws.bframe_plot_a, QRectF(0, 0, 30, 20)},
                                                                {ws.bframe_plot_b, QRectF(0, 0, 30, 20)},
                                                                {ws.enface_plot, QRectF(0, 0, 30, 30)}};
  // Zooms each view onto a 2x2 corner, so only a refit can bring its whole picture back into view.
  for (const auto& [plot, picture] : views) plot->vb()->setRange(QRectF(0, 0, 2, 2));
  // With roi_update set, the refresh narrows to the B-frame A curve alone. With autoRange set,
  // every view is refitted to its picture: 30x20 for both B-frames and 30x30 for the en-face view.
  ws.StrataEditor::onTabChanged(/*autoRange=*/true, /*roi_update=*/true);
  ASSERT_EQ(refreshes(ws).size(), 1u);
  EXPECT_EQ(refreshes(ws)[0].items, UpdateUIItems{.bframeA_curve = true});
  for (const auto& [plot, picture] : views) {
    // Each fitted range is widened by 1e-9 on every side, so floating-point rounding at the edges
    // cannot fail contains().
    const QRectF fitted = plot->vb()->viewRange().adjusted(-1e-9, -1e-9, 1e-9, 1e-9);
    EXPECT_TRUE(fitted.contains(picture)) << plot->metaObject()->className() << " " << fitted.width() << "x"
                                          << fitted.height();
  }
  // Without autoRange the views keep their ranges.
  for (const auto& [plot, picture] : views) plot->vb()->setRange(QRectF(0, 0, 2, 2));
  // With autoRange off and roi_update on, the 2x2 ranges stay, so no picture is fully contained.
  ws.StrataEditor::onTabChanged(false, true);
  for (const auto& [plot, picture] : views) EXPECT_FALSE(plot->vb()->viewRange().contains(picture));
}

TEST(StrataEditorTabChange, PermuteAndFlipRequestsHandTheNewVolumeOverAndDrawNothing) {
  WindowFixture f;
  RecordingStrataEditor& ws = f.ws();
  loadScan(f.w(), indexVolume(2, 4, 3));
  ws.StrataEditor::onTabChanged();
  // Keeps the drawn image so the test can check that the permute request does not redraw:
  // afterwards the item still shares this buffer.
  const varnel::NdArray drawn = ws.imgItem_bframe_oct_a->image();
  // A fresh volume is assigned before each request. The handler must hand the window's current
  // oct_data to the plots.
  f.w().oct_data = indexVolume(2, 4, 3);
  ws.onPermute_changed("1,0,2");
  EXPECT_EQ(ws.bframe_plot_a->volumeData(), f.w().oct_data);
  EXPECT_EQ(ws.bframe_plot_b->volumeData(), f.w().oct_data);
  EXPECT_TRUE(ws.imgItem_bframe_oct_a->image().sharesBufferWith(drawn));
  f.w().oct_data = indexVolume(2, 4, 3);
  // A flip request hands the new volume over to plot B in the same way.
  ws.onFlip_changed("Up-Down");
  EXPECT_EQ(ws.bframe_plot_b->volumeData(), f.w().oct_data);
}

// A B-frame plot whose clear() fails, with an ordinary error or with something else.
class FailingPlot : public varnel::CurveEditorPlot {
 public:
  // Chooses between throwing std::runtime_error and throwing a plain int, so both the
  // std::exception path and the catch-all path can be covered.
  bool ordinary = true;
  void clear() override {
    if (ordinary) throw std::runtime_error("plot broke");
    throw 42;
  }
};

// Closing clears the plots and closes the views; a plot that cannot be cleared
// keeps neither the others nor the views from their teardown, and a step that
// breaks off is reported.
TEST(StrataEditorTeardown, CloseClearsPlotsAndClosesViewsAndReportsAStepThatBreaksOff) {
  // Runs once for each failure kind, each time with a fresh fixture and workspace.
  for (const bool ordinary : {true, false}) {
    WindowFixture f;
    StrataEditor& ws = f.ws();
    f.w().show();
    loadScan(f.w(), indexVolume(2, 4, 3), nullptr, 2);
    ws.StrataEditor::onTabChanged();
    // Plot B must hold curves and the en-face view must be visible before closing, so their
    // teardown can be observed.
    ASSERT_GT(ws.bframe_plot_b->curveCount(), 0);
    ASSERT_TRUE(ws.imgView_enface->isVisible());
    FailingPlot failing;
    failing.ordinary = ordinary;
    varnel::CurveEditorPlot* const plotA = ws.bframe_plot_a;
    // Plot A is swapped for the stack-local failing plot during the close, then restored.
    // Restoring it keeps the workspace from holding a pointer to an object that dies at the end of
    // the iteration.
    ws.bframe_plot_a = &failing;

    testsupport::LogCapture log;
    QCloseEvent event;
    // The event starts ignored, so its being accepted afterwards can only come from closeEvent.
    event.ignore();
    ws.closeEvent(&event);
    ws.bframe_plot_a = plotA;

    // Only the non-standard exception is logged with "unknown failure". The runtime_error produces
    // no such line.
    EXPECT_EQ(log.count(kCategory, QtWarningMsg, "Error clearing PlotKit plot items in StrataEditor: unknown failure"),
              ordinary ? 0 : 1);
    // An ordinary failure is passed over; anything else ends the plot step there.
    EXPECT_EQ(ws.bframe_plot_b->curveCount() == 0, ordinary);
    // Whichever failure happens, all five graphics widgets end hidden.
    for (QWidget* view : std::initializer_list<QWidget*>{ws.imgView_bframe_a, ws.imgView_bframe_b, ws.imgView_enface,
                                                         ws.gr_wid_bf_a, ws.gr_wid_bf_b})
      EXPECT_FALSE(view->isVisible()) << view->objectName().toStdString();
    EXPECT_TRUE(event.isAccepted()) << "the event goes on to QWidget";
  }
}

// With the keyboard focus in a view, releasing Ctrl still ends the browse
// gesture with the full frame redraw.
TEST(StrataEditorCtrlBrowse, ReleaseInAViewEndsTheBrowse) {
  WindowFixture f;
  RecordingStrataEditor& ws = f.ws();
  // A maximum of 10 lets the spin box accept frame 3.
  f.w().ui.spinBox_frameIdx->setMaximum(10);
  f.w().show();
  // Holding Ctrl in a view and then changing the frame turns on the window's Ctrl-browse flag.
  QTest::keyPress(ws.imgView_bframe_b, Qt::Key_Control, Qt::ControlModifier);
  f.w().ui.spinBox_frameIdx->setValue(3);
  ASSERT_TRUE(f.w()._frame_browse_ctrl_active);
  ws.calls.clear();
  ws.imgView_bframe_b->setFocus();
  // Releasing Ctrl in the focused view must clear the flag, stop the browse timer and issue
  // exactly one refresh.
  QTest::keyRelease(ws.imgView_bframe_b, Qt::Key_Control, Qt::NoModifier);
  EXPECT_FALSE(f.w()._frame_browse_ctrl_active);
  EXPECT_FALSE(f.w()._frame_browse_timer->isActive());
  ASSERT_EQ(refreshes(ws).size(), 1u);
  EXPECT_FALSE(refreshes(ws)[0].flag1);  // the full redraw, not a browse one
}

// A Ctrl-drag of the frame indicator ends with the full redraw when the mouse
// is released, although Ctrl is still held.
TEST(StrataEditorCtrlBrowse, MouseReleaseInTheEnfaceViewEndsTheBrowse) {
  WindowFixture f;
  RecordingStrataEditor& ws = f.ws();
  f.w().ui.spinBox_frameIdx->setMaximum(10);
  f.w().show();
  QTest::keyPress(ws.imgView_enface, Qt::Key_Control, Qt::ControlModifier);
  // Moving the frame through the indicator callback while Ctrl is held starts the browse, just as
  // the spin box does.
  ws._setFrameIdxFromIndicator(4);
  ASSERT_TRUE(f.w()._frame_browse_ctrl_active);
  ws.calls.clear();
  // The release goes to the viewport with Ctrl still among the modifiers. It must still end the
  // browse with one full refresh at frame 4.
  QTest::mouseRelease(ws.imgView_enface->viewport(), Qt::LeftButton, Qt::ControlModifier, QPoint(5, 5));
  EXPECT_FALSE(f.w()._frame_browse_ctrl_active);
  ASSERT_EQ(refreshes(ws).size(), 1u);
  EXPECT_FALSE(refreshes(ws)[0].flag1);
  EXPECT_EQ(refreshes(ws)[0].frame, 4);
  // Releases the held Ctrl after the checks, so no key is left down.
  QTest::keyRelease(ws.imgView_enface, Qt::Key_Control, Qt::NoModifier);
}

}  // namespace
}  // namespace scan_studio::testing
