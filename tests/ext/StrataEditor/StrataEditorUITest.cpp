/*
 * Checks that the form set up by Ui_StrataEditor has the layout, limits and start values a
 * workspace relies on. Each test gets a fresh form from the fixture, and setup must pass without
 * warnings. Where a test needs the finished look, insertViews() first puts labelled placeholders
 * at the layout indices the workspace uses for its colour bars and views. Tests then compare
 * layout contents by pointer and read sizes after a forced layout pass. Two tests outside the
 * fixture cover how setupUi names the widget and which translation context its texts use.
 */
#include "ui_StrataEditorUI.h"

#include "FormTestSupport.h"

#include <QLabel>

#include <gtest/gtest.h>

namespace {

using formtest::itemsOf;

// Each test gets its own form and ui, built in SetUp. Tests may change widget values freely
// because nothing carries over to the next test.
class StrataEditorFormTest : public ::testing::Test {
 protected:
  void SetUp() override { formtest::setupWithoutWarnings(ui, form); }

  // Stand-ins for what the workspace inserts after setupUi, at the same places.
  struct Inserted {
    QWidget* barA;
    QWidget* barB;
    QWidget* barEnface;
    QWidget* viewA;
    QWidget* viewB;
    QWidget* viewEnface;
    QWidget* view3d;
  };

  // The label is parented to form, so form deletes it. Expanding in both directions lets it take
  // whatever space its layout hands out, as a real view would. The frame and filled background
  // make it visible in a rendered shot.
  QWidget* placeholder(const QString& caption) {
    auto* label = new QLabel(caption, &form);
    label->setFrameShape(QFrame::StyledPanel);
    label->setAlignment(Qt::AlignCenter);
    label->setAutoFillBackground(true);
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    return label;
  }

  // Each index counts the items already in that layout. horizontalLayout_33 starts as [hide_right,
  // layoutdirection, low, high], so index 3 puts bar A between the two bound boxes. In
  // verticalLayout_3, view3d's index 3 already counts viewEnface: [31, viewEnface, 32] becomes
  // [31, viewEnface, 32, view3d]. Swapping those two calls would change where the 3-D view lands.
  Inserted insertViews() {
    Inserted in{placeholder("bar A"),     placeholder("bar B"),     placeholder("en-face bar"),
                placeholder("B-frame A"), placeholder("B-frame B"), placeholder("en-face"),
                placeholder("3-D")};
    // The cap keeps the expanding bars from making their tool rows taller than the 22-pixel
    // buttons beside them.
    for (QWidget* bar : {in.barA, in.barB, in.barEnface}) bar->setMaximumHeight(22);
    // A stretch of 1 gives bars A and B the spare width of their rows. The en-face bar is inserted
    // with the default stretch of 0.
    ui.horizontalLayout_33->insertWidget(3, in.barA, 1);
    ui.horizontalLayout_36->insertWidget(2, in.barB, 1);
    ui.horizontalLayout_31->insertWidget(2, in.barEnface);
    ui.verticalLayout->insertWidget(1, in.viewA, 1);
    ui.verticalLayout_2->insertWidget(1, in.viewB, 1);
    ui.verticalLayout_3->insertWidget(1, in.viewEnface, 1);
    ui.verticalLayout_3->insertWidget(3, in.view3d, 1);
    return in;
  }

  QWidget form;
  Ui_StrataEditor ui;
};

// The views go in first so the check runs on the form as the workspace fills it.
TEST_F(StrataEditorFormTest, EveryControlTheWorkspaceWiresIsShownInsideTheForm) {
  insertViews();
  formtest::expectShownInside(form, {
      ui.pushButton_hide_right, ui.pushButton_layoutdirection, ui.pushButton_bframe_type, ui.pushButton_hide_left,
      ui.pushButton_transp, ui.pushButton_reset, ui.doubleSpinBox_bframeA_cmbar_low, ui.doubleSpinBox_bframeA_cmbar_high,
      ui.doubleSpinBox_bframeB_cmbar_low, ui.doubleSpinBox_bframeB_cmbar_high, ui.doubleSpinBox_enfaceA_cmbar_low,
      ui.doubleSpinBox_enfaceA_cmbar_high, ui.comboBox_enfaceA_Slab, ui.comboBox_3d_mode, ui.checkBox_all_curves_3d,
      ui.label_10,
  });
}

// itemsOf returns raw pointers, so widgets, nested layouts and spacers can be compared in one
// ordered vector. Each layout's objectName is also checked, because the table names must match the
// generated member names.
TEST_F(StrataEditorFormTest, ColumnsAndToolRowsHoldExactlyTheirItemsInOrder) {
  EXPECT_EQ(form.layout(), ui.horizontalLayout);
  const struct {
    const char* name;
    QLayout* layout;
    std::vector<const void*> items;
  } table[] = {
      {"horizontalLayout", ui.horizontalLayout, {ui.horizontalLayout_3, ui.verticalLayout_3}},
      {"horizontalLayout_3", ui.horizontalLayout_3, {ui.verticalLayout, ui.verticalLayout_2}},
      {"verticalLayout", ui.verticalLayout, {ui.horizontalLayout_33}},
      {"verticalLayout_2", ui.verticalLayout_2, {ui.horizontalLayout_36}},
      {"verticalLayout_3", ui.verticalLayout_3, {ui.horizontalLayout_31, ui.horizontalLayout_32}},
      {"horizontalLayout_33", ui.horizontalLayout_33,
       {ui.pushButton_hide_right, ui.pushButton_layoutdirection, ui.doubleSpinBox_bframeA_cmbar_low,
        ui.doubleSpinBox_bframeA_cmbar_high}},
      {"horizontalLayout_36", ui.horizontalLayout_36,
       {ui.pushButton_bframe_type, ui.doubleSpinBox_bframeB_cmbar_low, ui.doubleSpinBox_bframeB_cmbar_high,
        ui.pushButton_hide_left}},
      {"horizontalLayout_31", ui.horizontalLayout_31,
       {ui.comboBox_enfaceA_Slab, ui.doubleSpinBox_enfaceA_cmbar_low, ui.doubleSpinBox_enfaceA_cmbar_high,
        ui.pushButton_transp}},
      {"horizontalLayout_32", ui.horizontalLayout_32,
       {ui.label_10, ui.horizontalSpacer_3, ui.checkBox_all_curves_3d, ui.comboBox_3d_mode, ui.pushButton_reset}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.layout->objectName(), QString::fromLatin1(row.name));
    EXPECT_EQ(itemsOf(row.layout), row.items);
  }

  // The outer row splits 5 to 3 between the B-frame pair and the right column. Inside the pair,
  // the two columns split 1 to 1.
  EXPECT_EQ(ui.horizontalLayout->stretch(0), 5);
  EXPECT_EQ(ui.horizontalLayout->stretch(1), 3);
  EXPECT_EQ(ui.horizontalLayout_3->stretch(0), 1);
  EXPECT_EQ(ui.horizontalLayout_3->stretch(1), 1);
  EXPECT_EQ(ui.horizontalLayout_33->contentsMargins(), QMargins(1, 0, 1, 0));

  // The expanding spacer pushes label_10 to the left and the 3-D controls to the right end of
  // their row.
  EXPECT_EQ(ui.horizontalSpacer_3->sizeHint(), QSize(40, 20));
  EXPECT_EQ(ui.horizontalSpacer_3->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
  EXPECT_EQ(ui.horizontalSpacer_3->sizePolicy().verticalPolicy(), QSizePolicy::Minimum);
}

// Only the B-frame B pair is 60 pixels wide; the other four boxes are 65.
TEST_F(StrataEditorFormTest, ColourBarBoundsAreThreeDecimalFractions) {
  const struct {
    const char* name;
    QDoubleSpinBox* box;
    double minimum, maximum, value;
    int maxWidth;
  } table[] = {
      {"bframeA low", ui.doubleSpinBox_bframeA_cmbar_low, 0.0, 0.999, 0.0, 65},
      {"bframeA high", ui.doubleSpinBox_bframeA_cmbar_high, 0.001, 1.0, 1.0, 65},
      {"bframeB low", ui.doubleSpinBox_bframeB_cmbar_low, 0.0, 0.999, 0.0, 60},
      {"bframeB high", ui.doubleSpinBox_bframeB_cmbar_high, 0.001, 1.0, 1.0, 60},
      {"enfaceA low", ui.doubleSpinBox_enfaceA_cmbar_low, 0.0, 0.999, 0.0, 65},
      {"enfaceA high", ui.doubleSpinBox_enfaceA_cmbar_high, 0.001, 1.0, 1.0, 65},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    QDoubleSpinBox* box = row.box;
    // With 3 decimals the box rounds what it is given, so 0.1234 reads back as 0.123. Setting
    // values out of range clamps them: 1.0 on a low box gives 0.999, and 0.0 on a high box gives
    // 0.001.
    EXPECT_EQ(box->decimals(), 3);
    EXPECT_DOUBLE_EQ(box->minimum(), row.minimum);
    EXPECT_DOUBLE_EQ(box->maximum(), row.maximum);
    EXPECT_DOUBLE_EQ(box->singleStep(), 0.01);
    EXPECT_DOUBLE_EQ(box->value(), row.value);
    EXPECT_EQ(box->minimumHeight(), 21);
    EXPECT_EQ(box->maximumWidth(), row.maxWidth);
    // A low bound can never reach 1 and a high bound never 0.
    box->setValue(1.0);
    EXPECT_DOUBLE_EQ(box->value(), row.maximum);
    box->setValue(0.0);
    EXPECT_DOUBLE_EQ(box->value(), row.minimum);
    box->setValue(0.1234);
    EXPECT_DOUBLE_EQ(box->value(), 0.123);
  }
}

// The combos start empty and the square buttons have no text, because the workspace fills in items
// and icons itself.
TEST_F(StrataEditorFormTest, ToolControlsStartBlankForTheWorkspaceToDress) {
  EXPECT_EQ(form.objectName(), "StrataEditor");
  EXPECT_EQ(form.size(), QSize(974, 574));
  EXPECT_EQ(form.windowTitle(), "Form");
  EXPECT_EQ(ui.label_10->text(), "3D Viewer");
  EXPECT_EQ(ui.checkBox_all_curves_3d->text(), "All Curves");
  EXPECT_FALSE(ui.checkBox_all_curves_3d->isChecked());
  EXPECT_EQ(ui.comboBox_enfaceA_Slab->count(), 0);
  EXPECT_EQ(ui.comboBox_3d_mode->count(), 0);
  EXPECT_EQ(ui.comboBox_enfaceA_Slab->font().pointSize(), 10);
  EXPECT_EQ(ui.comboBox_3d_mode->font().pointSize(), 10);
  EXPECT_EQ(ui.comboBox_enfaceA_Slab->maximumWidth(), 130);
  EXPECT_EQ(ui.comboBox_3d_mode->maximumWidth(), 120);

  for (QPushButton* button : {ui.pushButton_hide_right, ui.pushButton_layoutdirection, ui.pushButton_bframe_type,
                              ui.pushButton_hide_left}) {
    SCOPED_TRACE(button->objectName().toStdString());
    EXPECT_TRUE(button->text().isEmpty());
    EXPECT_EQ(button->minimumSize(), QSize(22, 22));
    EXPECT_EQ(button->maximumSize(), QSize(22, 22));
  }
  // These two buttons are borderless and may shrink below 24 pixels, but their icons stay 22 by
  // 22.
  for (QPushButton* button : {ui.pushButton_transp, ui.pushButton_reset}) {
    SCOPED_TRACE(button->objectName().toStdString());
    EXPECT_TRUE(button->text().isEmpty());
    EXPECT_EQ(button->maximumSize(), QSize(24, 24));
    EXPECT_EQ(button->styleSheet(), "border:none");
    EXPECT_EQ(button->iconSize(), QSize(22, 22));
  }
}

// Beyond the insertion itself, this shows that each bar sits between its low and high bound boxes.
// It also shows that verticalLayout_3 alternates tool rows and views.
TEST_F(StrataEditorFormTest, InsertedViewsAndBarsLandBetweenTheirNeighbours) {
  const Inserted in = insertViews();

  EXPECT_EQ(itemsOf(ui.horizontalLayout_33),
            (std::vector<const void*>{ui.pushButton_hide_right, ui.pushButton_layoutdirection,
                                      ui.doubleSpinBox_bframeA_cmbar_low, in.barA,
                                      ui.doubleSpinBox_bframeA_cmbar_high}));
  EXPECT_EQ(itemsOf(ui.horizontalLayout_36),
            (std::vector<const void*>{ui.pushButton_bframe_type, ui.doubleSpinBox_bframeB_cmbar_low, in.barB,
                                      ui.doubleSpinBox_bframeB_cmbar_high, ui.pushButton_hide_left}));
  EXPECT_EQ(itemsOf(ui.horizontalLayout_31),
            (std::vector<const void*>{ui.comboBox_enfaceA_Slab, ui.doubleSpinBox_enfaceA_cmbar_low, in.barEnface,
                                      ui.doubleSpinBox_enfaceA_cmbar_high, ui.pushButton_transp}));
  EXPECT_EQ(itemsOf(ui.verticalLayout), (std::vector<const void*>{ui.horizontalLayout_33, in.viewA}));
  EXPECT_EQ(itemsOf(ui.verticalLayout_2), (std::vector<const void*>{ui.horizontalLayout_36, in.viewB}));
  EXPECT_EQ(itemsOf(ui.verticalLayout_3), (std::vector<const void*>{ui.horizontalLayout_31, in.viewEnface,
                                                                    ui.horizontalLayout_32, in.view3d}));
}

// show() and activate() force real geometry. Integer pixel rounding explains the 1- and 2-pixel
// tolerances. If the pair spans 500 pixels including the spacing between the two views, the right
// column should be within 2 pixels of 300.
TEST_F(StrataEditorFormTest, BFramePairAndRightColumnShareTheWidthFiveToThree) {
  const Inserted in = insertViews();
  form.show();
  form.layout()->activate();

  EXPECT_NEAR(in.viewA->width(), in.viewB->width(), 1);
  const int pairWidth = in.viewA->width() + in.viewB->width() + ui.horizontalLayout_3->spacing();
  EXPECT_NEAR(pairWidth * 3.0 / 5.0, in.viewEnface->width(), 2.0);
  // The en-face and 3-D views share verticalLayout_3, so they get the same width.
  EXPECT_EQ(in.viewEnface->width(), in.view3d->width());
  // The fixed buttons keep their size whatever the layout offers.
  EXPECT_EQ(ui.pushButton_hide_right->size(), QSize(22, 22));
  // The reset button only has a maximum size, so the check is an upper bound, not an exact width.
  EXPECT_LE(ui.pushButton_reset->width(), 24);

  // With the views in, the form reads as a workspace: look at it with SCANSTUDIO_FORM_SHOTS set.
  const QImage image = formtest::renderForm(form, "StrataEditorUI.png");
  // The rendered image is in device pixels, so its size is the form size times the pixel ratio.
  EXPECT_EQ(image.size(), QSize(974, 574) * form.devicePixelRatio());
}

// setupUi gives the widget the form's name only when the widget has none; an existing name is
// kept.
TEST(StrataEditorFormSetup, NamesOnlyAnUnnamedWidget) {
  EXPECT_EQ(formtest::objectNameAfterSetup<Ui_StrataEditor>(""), "StrataEditor");
  EXPECT_EQ(formtest::objectNameAfterSetup<Ui_StrataEditor>("workspace"), "workspace");
}

// The marking translator stays alive across setupUi. Every text that is looked up comes back
// prefixed with its context, which shows the form translates under "StrataEditor".
TEST(StrataEditorFormSetup, TranslatesItsTextsUnderItsOwnContext) {
  const formtest::ContextMarkingTranslator translator;
  QWidget form;
  Ui_StrataEditor ui;
  ui.setupUi(&form);
  EXPECT_EQ(form.windowTitle(), "[StrataEditor]Form");
  EXPECT_EQ(ui.label_10->text(), "[StrataEditor]3D Viewer");
  EXPECT_EQ(ui.checkBox_all_curves_3d->text(), "[StrataEditor]All Curves");
  // Empty texts are set directly, not looked up.
  EXPECT_TRUE(ui.pushButton_reset->text().isEmpty());
}

}  // namespace
