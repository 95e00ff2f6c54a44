// The main window's form as the generated class builds it on a bare QMainWindow.
#include <QMainWindow>

#include <gtest/gtest.h>

#include "varnel_ext_scan_studio/ScanStudioUI.h"

namespace {

struct Form {
  QMainWindow window;
  Ui_ScanStudio ui{};
  Form() { ui.setupUi(&window); }
};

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
  ASSERT_EQ(f.ui.verticalLayout_3->count(), 4);
  EXPECT_EQ(f.ui.verticalLayout_3->itemAt(0)->widget(), f.ui.groupBox_4);
  EXPECT_EQ(f.ui.verticalLayout_3->itemAt(1)->widget(), f.ui.groupBox_frame);
  EXPECT_EQ(f.ui.verticalLayout_3->itemAt(2)->widget(), f.ui.groupBox_5);
  EXPECT_EQ(f.ui.verticalLayout_3->itemAt(3)->widget(), f.ui.scrollArea);
  EXPECT_EQ(f.ui.scrollArea->widget(), f.ui.scrollAreaWidgetContents);
}

TEST(ScanStudioForm, KeepsAnExistingObjectName) {
  QMainWindow window;
  window.setObjectName("host_named");
  Ui_ScanStudio ui{};
  ui.setupUi(&window);
  EXPECT_EQ(window.objectName(), "host_named");
}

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
  const auto items = [](QComboBox* c) {
    QStringList l;
    for (int i = 0; i < c->count(); ++i) l << c->itemText(i);
    return l;
  };
  EXPECT_EQ(items(f.ui.comboBox_flatten), QStringList({"None", "Fitting", "RPE-BM"}));
  EXPECT_EQ(items(f.ui.comboBox_permute), QStringList({"0,1,2", "0,2,1", "1,0,2", "1,2,0", "2,0,1", "2,1,0"}));
  EXPECT_EQ(items(f.ui.comboBox_flip), QStringList({"None", "Left-Right", "Up-Down"}));
  EXPECT_EQ(f.ui.spinBox_frameIdx->minimum(), 1);
  EXPECT_EQ(f.ui.spinBox_frameIdx->maximum(), 1);
  f.ui.spinBox_frameIdx->stepUp();
  EXPECT_EQ(f.ui.spinBox_frameIdx->value(), 1);
  EXPECT_EQ(f.ui.spinBox_roi_top->maximum(), 99);
  EXPECT_EQ(f.ui.spinBox_roi_bot->value(), 0);
}

TEST(ScanStudioForm, SizesStylesAndFont) {
  Form f;
  EXPECT_EQ(f.ui.widget_side_panel->minimumWidth(), 253);
  EXPECT_EQ(f.ui.widget_side_panel->maximumWidth(), 253);
  EXPECT_EQ(f.ui.widget_side_panel->styleSheet(), "b");
  EXPECT_EQ(f.ui.groupBox_4->minimumHeight(), 150);
  EXPECT_EQ(f.ui.groupBox_4->maximumHeight(), 150);
  EXPECT_EQ(f.ui.groupBox_5->maximumHeight(), 40);
  EXPECT_EQ(f.ui.verticalLayout_12->contentsMargins(), QMargins(0, 15, 0, 0));
  EXPECT_EQ(f.ui.horizontalLayout_15->contentsMargins(), QMargins(1, 1, 1, 2));
  EXPECT_EQ(f.ui.lineEdit_SegFilename->minimumSize(), QSize(21, 0));
  EXPECT_EQ(f.ui.lineEdit_OCTFilename->minimumSize(), QSize(0, 21));
  EXPECT_EQ(f.ui.label_10->maximumWidth(), 60);
  EXPECT_EQ(f.ui.stackedWidget->maximumWidth(), 248);
  EXPECT_EQ(f.ui.stackedWidget->sizePolicy().verticalPolicy(), QSizePolicy::MinimumExpanding);
  EXPECT_EQ(f.ui.pushButton_transfer_oct->iconSize(), QSize(22, 22));
  EXPECT_EQ(f.ui.scrollArea->styleSheet(), "QScrollBar {width:2px;}");
  EXPECT_EQ(f.ui.label_5->styleSheet(), "border:none");
  EXPECT_EQ(f.ui.horizontalLayout->stretch(1), 1);
  EXPECT_EQ(f.ui.label_8->font().pointSize(), 10);
  EXPECT_EQ(f.ui.groupBox_4->font().pointSize(), 10);
}

TEST(ScanStudioForm, RetranslatePutsTheInitialTextsBack) {
  Form f;
  f.ui.lineEdit_transfer_oct_name->setText("mine");
  f.ui.comboBox_OCT->setItemText(0, "something");
  f.ui.retranslateUi(&f.window);
  EXPECT_EQ(f.ui.lineEdit_transfer_oct_name->text(), "oct_data");
  EXPECT_EQ(f.ui.comboBox_OCT->itemText(0), "-");
}

}  // namespace
