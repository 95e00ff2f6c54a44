// The main window's form as the generated class builds it on a bare QMainWindow.
#include <QLayout>
#include <QMainWindow>

#include <gtest/gtest.h>

#include <tuple>

#include "varnel_ext_scan_studio/ScanStudioUI.h"

namespace {

// Builds the generated form on a plain QMainWindow, so each test sees only what setupUi and
// retranslateUi set. The window is declared before ui, so it exists when the constructor hands it
// to setupUi.
struct Form {
  QMainWindow window;
  Ui_ScanStudio ui{};
  Form() { ui.setupUi(&window); }
};

// Checks the frame that setupUi installs: object name, default size, title, central widget and
// status bar. The three data source tabs start on File (index 1). The stacked widget gets no page
// from the form, so Qt reports its current index as -1.
TEST(ScanStudioForm, WindowFrameAndPages) {
  Form f;
  EXPECT_EQ(f.window.objectName(), "ScanStudio");
  EXPECT_EQ(f.window.size(), QSize(1138, 854));
  EXPECT_EQ(f.window.windowTitle(), "Scan Bench");
  EXPECT_EQ(f.window.centralWidget(), f.ui.centralwidget);
  EXPECT_EQ(f.window.statusBar(), f.ui.statusbar);
  ASSERT_EQ(f.ui.tabWidget_dataSource->count(), 3);
  EXPECT_EQ(f.ui.tabWidget_dataSource->tabText(0), "Workspace");
  EXPECT_EQ(f.ui.tabWidget_dataSource->tabText(1), "File");
  EXPECT_EQ(f.ui.tabWidget_dataSource->tabText(2), "Save to WS");
  EXPECT_EQ(f.ui.tabWidget_dataSource->currentIndex(), 1);
  EXPECT_EQ(f.ui.stackedWidget->count(), 0);
  EXPECT_EQ(f.ui.stackedWidget->currentIndex(), -1);
  // The side panel, in its four blocks, left of the space the workspace fills.
  EXPECT_EQ(f.ui.horizontalLayout_15->count(), 1);
  EXPECT_EQ(f.ui.horizontalLayout_15->itemAt(0)->widget(), f.ui.widget_side_panel);
  // The side panel's column holds exactly four items, checked in this order from top to bottom.
  ASSERT_EQ(f.ui.verticalLayout_3->count(), 4);
  EXPECT_EQ(f.ui.verticalLayout_3->itemAt(0)->widget(), f.ui.groupBox_4);
  EXPECT_EQ(f.ui.verticalLayout_3->itemAt(1)->widget(), f.ui.groupBox_frame);
  EXPECT_EQ(f.ui.verticalLayout_3->itemAt(2)->widget(), f.ui.groupBox_5);
  EXPECT_EQ(f.ui.verticalLayout_3->itemAt(3)->widget(), f.ui.scrollArea);
  EXPECT_EQ(f.ui.scrollArea->widget(), f.ui.scrollAreaWidgetContents);
}

// setupUi gives the window its object name only when the window has none, so a name the host set
// beforehand stays.
TEST(ScanStudioForm, KeepsAnExistingObjectName) {
  QMainWindow window;
  window.setObjectName("host_named");
  Ui_ScanStudio ui{};
  ui.setupUi(&window);
  EXPECT_EQ(window.objectName(), "host_named");
}

// Each pair holds the text a control shows and the text expected of it. One loop compares them
// character for character, trailing spaces and colons included, because users find the controls by
// these words.
TEST(ScanStudioForm, TextsAsTheUsersKnowThem) {
  Form f;
  const std::pair<QString, QString> texts[] = {
      {f.ui.label_8->text(), "OCT: "},
      {f.ui.label_10->text(), "OCTA: "},
      {f.ui.label_9->text(), "Segment: "},
      {f.ui.label_7->text(), "Segment:"},
      {f.ui.pushButton_load_settings->text(), "setting..."},
      {f.ui.pushButton_loadData->text(), "Load Data"},
      {f.ui.pushButton_openSeg->toolTip(), "Load Segmentatio Data"},
      {f.ui.checkBox_OCTA->toolTip(), "Uncheck will not load OCTA data"},
      {f.ui.pushButton_update_resolution->text(), "Upate data resolution"},
      {f.ui.pushButton_transfer_oct->text(), ">>"},
      {f.ui.lineEdit_transfer_oct_name->text(), "oct_data"},
      {f.ui.lineEdit_transfer_octa_name->text(), "octa_data"},
      {f.ui.lineEdit_transfer_seg_name->text(), "seg_data"},
      {f.ui.lineEdit_totalFrame->text(), "1"},
      {f.ui.label_25->text(), "Flip Axis"},
      {f.ui.pushButton_auto_roi->text(), "Auto"},
      {f.ui.comboBox_OCT->currentText(), "-"},
      {f.ui.groupBox_4->title(), ""},
  };
  for (const auto& [actual, expected] : texts) EXPECT_EQ(actual, expected);
  EXPECT_TRUE(f.ui.checkBox_OCTA->isChecked());
  EXPECT_TRUE(f.ui.pushButton_loadData->acceptDrops());
}

TEST(ScanStudioForm, TransformItemsAndRanges) {
  Form f;
  // Collects every item text of a combo box in index order, so the comparisons below also check
  // the order of the items.
  const auto items = [](QComboBox* c) {
    QStringList l;
    for (int i = 0; i < c->count(); ++i) l << c->itemText(i);
    return l;
  };
  EXPECT_EQ(items(f.ui.comboBox_flatten), QStringList({"None", "Fitting", "RPE-BM"}));
  // All six permutations of the axes 0, 1 and 2, in lexicographic order.
  EXPECT_EQ(items(f.ui.comboBox_permute), QStringList({"0,1,2", "0,2,1", "1,0,2", "1,2,0", "2,0,1", "2,1,0"}));
  EXPECT_EQ(items(f.ui.comboBox_flip), QStringList({"None", "Left-Right", "Up-Down"}));
  // The frame spin box starts with the range 1..1, so stepUp cannot move its value off 1.
  EXPECT_EQ(f.ui.spinBox_frameIdx->minimum(), 1);
  EXPECT_EQ(f.ui.spinBox_frameIdx->maximum(), 1);
  f.ui.spinBox_frameIdx->stepUp();
  EXPECT_EQ(f.ui.spinBox_frameIdx->value(), 1);
  // 99 is QSpinBox's default maximum; the form leaves the ROI top box at it.
  EXPECT_EQ(f.ui.spinBox_roi_top->maximum(), 99);
  EXPECT_EQ(f.ui.spinBox_roi_bot->value(), 0);
}

// However the window is sized, the side panel keeps its width and its file
// and frame blocks keep their height: only the space around them changes.
TEST(ScanStudioForm, TheSidePanelKeepsItsSizeAsTheWindowIsResized) {
  // The window is shown so that layouts compute real geometry. measure resizes the window and
  // activates the central and side panel layouts, so sizes update at once without running the
  // event loop. It returns the panel width and the heights of groupBox_4 and groupBox_5.
  Form f;
  f.window.show();
  const auto measure = [&](QSize size) {
    f.window.resize(size);
    f.ui.centralwidget->layout()->activate();
    f.ui.widget_side_panel->layout()->activate();
    return std::tuple{f.ui.widget_side_panel->width(), f.ui.groupBox_4->height(), f.ui.groupBox_5->height()};
  };
  const auto usual = measure({1138, 854});
  // At the default width of 1138, the panel must stay narrower than a third of it (379 pixels).
  EXPECT_LT(std::get<0>(usual), 1138 / 3) << "a side panel, not the window";
  EXPECT_EQ(measure({1700, 1100}), usual);
  EXPECT_EQ(measure({900, 854}), usual);
}

// retranslateUi sets the form's texts again, overwriting a user's edit in the name field and the
// combo box's first item.
TEST(ScanStudioForm, RetranslatePutsTheInitialTextsBack) {
  Form f;
  f.ui.lineEdit_transfer_oct_name->setText("mine");
  f.ui.comboBox_OCT->setItemText(0, "something");
  f.ui.retranslateUi(&f.window);
  EXPECT_EQ(f.ui.lineEdit_transfer_oct_name->text(), "oct_data");
  EXPECT_EQ(f.ui.comboBox_OCT->itemText(0), "-");
}

}  // namespace
