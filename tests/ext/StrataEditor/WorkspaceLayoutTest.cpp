// The workspace's layout toggles as a user clicks them: collapsing columns,
// the B-frame cut and arrangement, and transpose; with the redraw each asks for.
#include <QBoxLayout>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QIcon>
#include <QImage>
#include <QPushButton>

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "host/gui/ColorBarItem.h"
#include "host/gui/CurveEditorPlot.h"
#include "host/gui/GraphicsLayoutWidget.h"
#include "host/gui/ImageItem.h"
#include "host/gui/IndicatorPlot.h"
#include "host/gui/ViewBox.h"
#include "tests/ext/ScanStudio/ScanStudioFixture.h"

namespace scan_studio::testing {
namespace {

// Whether the button shows the named icon.
bool showsIcon(const QPushButton* button, const char* name) {
  // Compares the two icons drawn at 16 pixels as images, so this holds whenever the button's icon
  // draws the same as the named one, even if it is a different QIcon object.
  return button->icon().pixmap(16).toImage() == StrataEditor::getIcon(QString::fromLatin1(name)).pixmap(16).toImage();
}

struct LayoutFixture : WindowFixture {
  // Calls recorded while the window was built are dropped, so redraws() sees only what the test's
  // own clicks ask for.
  LayoutFixture() { ws().calls.clear(); }
  Ui_StrataEditor& ui() { return ws().ui; }
  // Keeps only the RefreshGUI calls, in the order they were made, each as the set of items it
  // asked to redraw.
  std::vector<UpdateUIItems> redraws() const {
    std::vector<UpdateUIItems> items;
    for (const auto& call : window->workspace()->calls)
      if (call.kind == RecordingStrataEditor::Call::RefreshGUI) items.push_back(call.items);
    return items;
  }
  // The seven widgets of B-frame A's column, hidden or not.
  std::vector<bool> columnAHidden() {
    // The colour bar is read as !isVisible() so that, like every other entry, true means hidden;
    // the order must match kShown and kHidden entry by entry.
    return {ui().pushButton_hide_right->isHidden(),      ui().pushButton_layoutdirection->isHidden(),
            ui().doubleSpinBox_bframeA_cmbar_low->isHidden(), ui().doubleSpinBox_bframeA_cmbar_high->isHidden(),
            ws().gr_wid_bf_a->isHidden(),                !ws().bframeA_cmpbar->isVisible(),
            ws().imgView_bframe_a->isHidden()};
  }
  // Same seven checks for B-frame B's column, in the same order, so both columns compare against
  // one pair of constants.
  std::vector<bool> columnBHidden() {
    return {ui().pushButton_hide_left->isHidden(),       ui().pushButton_bframe_type->isHidden(),
            ui().doubleSpinBox_bframeB_cmbar_low->isHidden(), ui().doubleSpinBox_bframeB_cmbar_high->isHidden(),
            ws().gr_wid_bf_b->isHidden(),                !ws().bframeB_cmpbar->isVisible(),
            ws().imgView_bframe_b->isHidden()};
  }
};

// Seven entries each, one per widget that columnAHidden and columnBHidden report.
const std::vector<bool> kShown(7, false);
const std::vector<bool> kHidden(7, true);

TEST(WorkspaceLayout, CollapsingAColumnHidesAllOfItAndTheOtherColumnsCollapseButton) {
  LayoutFixture f;
  ASSERT_EQ(f.columnAHidden(), kShown);
  EXPECT_TRUE(showsIcon(f.ui().pushButton_hide_left, "expand"));

  // pushButton_hide_left collapses column A, whose own widgets include pushButton_hide_right, so
  // that button disappears with the column while hide_left stays and flips to the collapse icon.
  f.ui().pushButton_hide_left->click();
  EXPECT_EQ(f.columnAHidden(), kHidden);
  EXPECT_EQ(f.columnBHidden(), kShown);
  EXPECT_TRUE(showsIcon(f.ui().pushButton_hide_left, "collapse"));
  f.ui().pushButton_hide_left->click();
  EXPECT_EQ(f.columnAHidden(), kShown);
  EXPECT_TRUE(showsIcon(f.ui().pushButton_hide_left, "expand"));

  f.ui().pushButton_hide_right->click();
  EXPECT_EQ(f.columnBHidden(), kHidden);
  EXPECT_EQ(f.columnAHidden(), kShown);
  // While B-frame B is collapsed, the button that would collapse B-frame A is hidden with it.
  EXPECT_TRUE(f.ui().pushButton_hide_left->isHidden());
  EXPECT_TRUE(showsIcon(f.ui().pushButton_hide_right, "collapse"));
  f.ui().pushButton_hide_right->click();
  EXPECT_EQ(f.columnBHidden(), kShown);
  EXPECT_TRUE(showsIcon(f.ui().pushButton_hide_right, "expand"));
  // Collapsing and expanding only hide and show widgets; none of the four clicks asks for a
  // redraw.
  EXPECT_TRUE(f.redraws().empty());
}

TEST(WorkspaceLayout, TheArrangementAlternatesAndTheTipNamesTheOtherOne) {
  LayoutFixture f;
  QBoxLayout* columns = f.ui().horizontalLayout_3;
  QPushButton* button = f.ui().pushButton_layoutdirection;
  // Before the first click the columns run left to right and the button has no tooltip at all.
  EXPECT_EQ(columns->direction(), QBoxLayout::LeftToRight);
  EXPECT_TRUE(button->toolTip().isEmpty());
  button->click();
  EXPECT_EQ(columns->direction(), QBoxLayout::TopToBottom);
  // The tooltip names the arrangement the next click would give, not the current one.
  EXPECT_EQ(button->toolTip(), "Change to Horizontal Layout");
  EXPECT_TRUE(showsIcon(button, "vlayout"));
  button->click();
  EXPECT_EQ(columns->direction(), QBoxLayout::LeftToRight);
  EXPECT_EQ(button->toolTip(), "Change to Vertical Layout");
  EXPECT_TRUE(showsIcon(button, "hlayout"));
  EXPECT_TRUE(f.redraws().empty());
}

// Correction is offered in the fast cut only.
TEST(WorkspaceLayout, TheSlowCutSwitchesCorrectionOffAndRedrawsBframeBOnly) {
  LayoutFixture f;
  QComboBox* corrector = f.ws().controlPanel.comboBox_corrector;
  QPushButton* button = f.ui().pushButton_bframe_type;
  // Liner is set first so the switch can be seen turning correction off; calls are cleared again
  // so the combo box's own change is not counted as a redraw.
  corrector->setCurrentText("Liner");
  f.ws().calls.clear();

  ASSERT_EQ(f.ws().bframe_plot_b->editorType(), "Liner");
  button->click();
  EXPECT_EQ(f.ws().bframe_b_type, "Slow");
  EXPECT_EQ(corrector->currentText(), "None");
  EXPECT_EQ(f.ws().bframe_plot_b->editorType(), "None") << "B-frame B edits nothing in the slow cut";
  EXPECT_FALSE(corrector->isEnabled());
  EXPECT_FALSE(f.ws().bframe_plot_b->isEditorMenuEnabled());
  EXPECT_EQ(button->toolTip(), "Change to Fast Scan View");
  EXPECT_TRUE(showsIcon(button, "slow"));
  // Each switch of the cut redraws B-frame B's picture and curves together with B-frame A's OCTA
  // overlay, and nothing else.
  const UpdateUIItems bframeB{.bframeB_oct = true, .bframeA_octa = true, .bframeB_curve = true};
  EXPECT_EQ(f.redraws(), std::vector<UpdateUIItems>{bframeB});

  button->click();
  EXPECT_EQ(f.ws().bframe_b_type, "Fast");
  // Going back to the fast cut re-enables correction but leaves it at None; the earlier Liner
  // choice is not restored.
  EXPECT_EQ(corrector->currentText(), "None");
  EXPECT_TRUE(corrector->isEnabled());
  EXPECT_TRUE(f.ws().bframe_plot_b->isEditorMenuEnabled());
  EXPECT_EQ(button->toolTip(), "Change to Slow Scan View");
  EXPECT_TRUE(showsIcon(button, "fast"));
  EXPECT_EQ(f.redraws(), (std::vector<UpdateUIItems>{bframeB, bframeB}));
}

TEST(WorkspaceLayout, TransposeTogglesItsStateAndRedrawsTheEnfaceAnd3DViews) {
  LayoutFixture f;
  f.w().show();
  loadScan(f.w(), indexVolume(4, 20, 6), nullptr, 12);
  // The qualified call runs StrataEditor's own onTabChanged, not any override in the recording
  // subclass.
  f.ws().StrataEditor::onTabChanged(true);
  f.ws().calls.clear();
  QPushButton* button = f.ui().pushButton_transp;
  // Kept so the second toggle can be checked to restore the untransposed camera exactly.
  const std::array<double, 3> position = f.ws().default_camera_position;
  const std::array<double, 3> viewUp = f.ws().default_camera_view_up;

  button->click();
  EXPECT_TRUE(f.ws().isTranspose);
  EXPECT_EQ(f.ws().indicatorDirection, 0);
  EXPECT_EQ(button->toolTip(), "Transpose ON");
  EXPECT_TRUE(showsIcon(button, "transpose-on"));
  // Compared with exact equality, so the transposed camera is a fixed set of constants rather than
  // one computed from the volume.
  EXPECT_EQ(f.ws().default_camera_position, (std::array<double, 3>{557.52, 331.38, 777.95}));
  EXPECT_EQ(f.ws().default_camera_view_up, (std::array<double, 3>{-0.86, 0.23, 0.45}));
  const UpdateUIItems enface{.enfaceA_img = true, .enfaceA_indicators = true, .enfaceA_interp = true, .enfaceB_img = true};
  EXPECT_EQ(f.redraws(), std::vector<UpdateUIItems>{enface});

  // A zoomed en-face view comes back to show the whole picture after each toggle.
  for (int i = 0; i < 2; ++i) {
    // Auto range off and a 1 by 1 view stand in for a zoomed-in user; after the click the whole 6
    // by 6 en-face picture of this 4 by 20 by 6 volume must be in view again.
    f.ws().enface_plot->vb()->enableAutoRange(false);  // as the user's wheel zoom does
    f.ws().enface_plot->vb()->setRange(QRectF(0, 0, 1, 1));
    button->click();
    EXPECT_TRUE(f.ws().enface_plot->vb()->viewRange().contains(QRectF(0, 0, 6, 6))) << i;
  }
  ASSERT_TRUE(f.ws().isTranspose);
  // One redraw per click, three in all; the odd count of clicks leaves transpose on.
  EXPECT_EQ(f.redraws().size(), 3u);

  // The fourth click turns transpose off and puts back the camera saved before the first one.
  button->click();
  EXPECT_FALSE(f.ws().isTranspose);
  EXPECT_EQ(f.ws().indicatorDirection, 1);
  EXPECT_EQ(button->toolTip(), "Transpose OFF");
  EXPECT_TRUE(showsIcon(button, "transpose-off"));
  EXPECT_EQ(f.ws().default_camera_position, position);
  EXPECT_EQ(f.ws().default_camera_view_up, viewUp);
  EXPECT_EQ(f.redraws().size(), 4u);
}

#ifndef VARNEL_HAS_VTK
// Built without VTK there is no scene: the 3-D controls and the 3-D step of
// the redraw do nothing but the "All Curves" box's redraw request, and
// everything else still works.
TEST(WorkspaceWithoutVtk, The3DControlsAndTheRedrawsStepAreSkipped) {
  LayoutFixture f;
  loadScan(f.w(), indexVolume(4, 20, 6), nullptr, 12);
  f.ui().checkBox_all_curves_3d->click();
  // Without a scene the checkbox only asks for the en-face B image to be redrawn.
  EXPECT_EQ(f.redraws(), std::vector<UpdateUIItems>{UpdateUIItems{.enfaceB_img = true}});
  f.ui().comboBox_3d_mode->setCurrentText("Ambient");
  f.ui().pushButton_reset->click();
  // A full refresh with every item must run through without the 3-D step.
  f.ws()._refreshGUI(UpdateUIItems::all(), false);
  f.ui().pushButton_transp->click();
  EXPECT_TRUE(f.ws().isTranspose);
  EXPECT_EQ(f.ws().imgItem_enface->image().shape(), (varnel::Shape{6, 6}));
}
#endif

}  // namespace
}  // namespace scan_studio::testing
