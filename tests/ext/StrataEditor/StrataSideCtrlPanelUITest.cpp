/*
 * Checks that the side control panel set up by Ui_StrataSideControlPanel has the texts, limits,
 * sizes and layout that a workspace looks up and wires. kRows describes the 14 boundary rows with
 * pointers to Panel members, so one loop can reach each row's layout, check box and combo on any
 * ui instance. It also gives the layout names and start states to compare against, in the order of
 * varnel::kLayerKeys. Fixture tests set the panel up without warnings. Some insert colour buttons
 * the way the workspace does, then force a layout pass to check positions and render a shot. The
 * last tests cover retranslation, naming and the translation context.
 */
#include "ui_StrataSideCtrlPanelUI.h"

#include "FormTestSupport.h"
#include "host/core/CurveRecord.h"

#include <QStringList>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>

namespace {

using formtest::itemsOf;
using Panel = Ui_StrataSideControlPanel;

// An empty combo gives an empty list.
QStringList itemTexts(const QComboBox* combo) {
  QStringList texts;
  for (int i = 0; i < combo->count(); ++i) texts << combo->itemText(i);
  return texts;
}

// One boundary row of the panel, in the order of varnel::kLayerKeys.
struct BoundaryRow {
  const char* label;
  // These are pointers to members: ui.*row picks that widget or layout from a given Panel.
  QHBoxLayout* Panel::*row;
  // The name is needed because the row layouts' names do not follow the layer keys.
  const char* rowName;
  QCheckBox* Panel::*check;
  QComboBox* Panel::*combo;
  bool checkedAtStart;
};

constexpr std::array<BoundaryRow, 14> kRows = {{
    {"0. PVD", &Panel::horizontalLayout_40, "horizontalLayout_40", &Panel::checkBox_pvd, &Panel::comboBox_pvd_line,
     false},
    {"1. ILM", &Panel::horizontalLayout_2, "horizontalLayout_2", &Panel::checkBox_ilm, &Panel::comboBox_ilm_line,
     true},
    {"2. NFL/GCL", &Panel::horizontalLayout_4, "horizontalLayout_4", &Panel::checkBox_nflgcl,
     &Panel::comboBox_nflgcl_line, true},
    {"3. GCL/IPL", &Panel::horizontalLayout_5, "horizontalLayout_5", &Panel::checkBox_gclipl,
     &Panel::comboBox_gclipl_line, false},
    {"4. IPL/INL", &Panel::horizontalLayout_6, "horizontalLayout_6", &Panel::checkBox_iplinl,
     &Panel::comboBox_iplinl_line, true},
    {"5. INL/OPL", &Panel::horizontalLayout_7, "horizontalLayout_7", &Panel::checkBox_inlopl,
     &Panel::comboBox_inlopl_line, true},
    {"6. OPL/ONL", &Panel::horizontalLayout_8, "horizontalLayout_8", &Panel::checkBox_oplonl,
     &Panel::comboBox_oplonl_line, true},
    {"7. ELM", &Panel::horizontalLayout_9, "horizontalLayout_9", &Panel::checkBox_elm, &Panel::comboBox_elm_line,
     false},
    {"8. EZ", &Panel::horizontalLayout_10, "horizontalLayout_10", &Panel::checkBox_ez, &Panel::comboBox_ez_line,
     true},
    {"9. EZ/IZ", &Panel::horizontalLayout_11, "horizontalLayout_11", &Panel::checkBox_eziz,
     &Panel::comboBox_eziz_line, true},
    {"10. IZ/RPE", &Panel::horizontalLayout_12, "horizontalLayout_12", &Panel::checkBox_izrpe,
     &Panel::comboBox_izrpe_line, false},
    {"11. RPE/BM", &Panel::horizontalLayout_13, "horizontalLayout_13", &Panel::checkBox_rpebm,
     &Panel::comboBox_rpebm_line, true},
    {"12. SAT/HAL", &Panel::horizontalLayout_14, "horizontalLayout_14", &Panel::checkBox_sathal,
     &Panel::comboBox_sathal_line, false},
    {"13. CHOROID", &Panel::horizontalLayout_21, "horizontalLayout_21", &Panel::checkBox_choroid,
     &Panel::comboBox_choroid_line, true},
}};

class StrataSideCtrlPanelFormTest : public ::testing::Test {
 protected:
  void SetUp() override { formtest::setupWithoutWarnings(ui, panel); }

  // What the workspace puts into each row: its layer's colour button at position 1.
  std::array<QPushButton*, 14> insertColourButtons() {
    std::array<QPushButton*, 14> buttons{};
    for (std::size_t i = 0; i < kRows.size(); ++i) {
      buttons[i] = new QPushButton(ui.groupBox);
      buttons[i]->setStyleSheet(QStringLiteral("background-color: hsv(%1, 200, 230)").arg(i * 25));
      (ui.*kRows[i].row)->insertWidget(1, buttons[i]);
    }
    return buttons;
  }

  QWidget panel;
  Panel ui;
};

TEST_F(StrataSideCtrlPanelFormTest, EveryControlTheWorkspaceWiresIsShownInsideThePanel) {
  formtest::expectShownInside(panel, {
      ui.pushButton_ai_seg, ui.checkBox_sparse, ui.comboBox_gpu, ui.comboBox_corrector, ui.spinBox_Interp_step,
      ui.pushButton_Switch_Interp, ui.pushButton_Restart_Interp, ui.checkBox_keep_fluid, ui.pushButton_save_to_file,
      ui.checkBox_all,
  });
}

// The step box clamps out-of-range values, so 1 becomes 2 and 100 becomes 99. The loop checks that
// every named child is enabled and not hidden, skipping unnamed widgets and Qt's qt_-prefixed
// internals.
TEST_F(StrataSideCtrlPanelFormTest, SegmentationControlsStartAsTheWorkspaceExpects) {
  EXPECT_EQ(panel.objectName(), "StrataSideControlPanel");
  EXPECT_EQ(panel.size(), QSize(228, 610));

  EXPECT_EQ(ui.comboBox_gpu->count(), 0);
  EXPECT_EQ(ui.comboBox_gpu->currentIndex(), -1);
  // The corrector texts double as the boundary editor's type names.
  EXPECT_EQ(itemTexts(ui.comboBox_corrector), (QStringList{"None", "Liner", "Livewire", "Anchors"}));
  EXPECT_EQ(ui.comboBox_corrector->currentIndex(), 0);

  QSpinBox* step = ui.spinBox_Interp_step;
  EXPECT_EQ(step->minimum(), 2);
  EXPECT_EQ(step->maximum(), 99);
  EXPECT_EQ(step->value(), 10);
  EXPECT_TRUE(step->prefix().isEmpty());
  step->setValue(1);
  EXPECT_EQ(step->value(), 2);
  step->setValue(100);
  EXPECT_EQ(step->value(), 99);

  EXPECT_FALSE(ui.checkBox_sparse->isChecked());
  EXPECT_FALSE(ui.checkBox_keep_fluid->isChecked());
  for (QWidget* widget : panel.findChildren<QWidget*>()) {
    if (widget->objectName().isEmpty() || widget->objectName().startsWith("qt_")) continue;  // Qt's own parts
    SCOPED_TRACE(widget->objectName().toStdString());
    EXPECT_TRUE(widget->isEnabled());
    EXPECT_FALSE(widget->isHidden());
  }
}

// Texts are compared exactly as the form sets them, spelling and all, because the workspace and
// users see those strings.
TEST_F(StrataSideCtrlPanelFormTest, ShowsItsTextsTyposIncluded) {
  const struct {
    const char* what;
    QString actual;
    const char* expected;
  } table[] = {
      {"window title", panel.windowTitle(), "Form"},
      {"groupBox_3", ui.groupBox_3->title(), ""},
      {"pushButton_ai_seg", ui.pushButton_ai_seg->text(), "Run AI Segmentation"},
      {"checkBox_sparse", ui.checkBox_sparse->text(), "Sparse data mode"},
      {"label_30", ui.label_30->text(), "Device:"},
      {"label_4", ui.label_4->text(), "Corrector:"},
      {"label_3", ui.label_3->text(), "Interpolation Step:"},
      {"pushButton_Switch_Interp", ui.pushButton_Switch_Interp->text(), "Interpolation"},
      {"pushButton_Restart_Interp", ui.pushButton_Restart_Interp->text(), "Restart Interplation"},
      {"checkBox_keep_fluid", ui.checkBox_keep_fluid->text(), "Keep Fluid volume"},
      {"pushButton_save_to_file", ui.pushButton_save_to_file->text(), "Save"},
      {"groupBox", ui.groupBox->title(), "Layer boundaries"},
      {"checkBox_all", ui.checkBox_all->text(), "Select All"},
  };
  for (const auto& row : table) EXPECT_EQ(row.actual, QString::fromUtf8(row.expected)) << row.what;

  // The tooltip is rich text. Loading it into a QTextDocument strips the markup, so only the
  // wording is compared, trailing space included.
  const QString tip = ui.checkBox_sparse->toolTip();
  EXPECT_TRUE(Qt::mightBeRichText(tip));
  QTextDocument document;
  document.setHtml(tip);
  EXPECT_EQ(document.toPlainText(),
            "Enable sparse mode to perform segmentation. This mode is suitable for sparse sanning OCT data. ");
}

// The font sizes, heights and style below are set per widget in the form. A forced layout pass
// then confirms that the actual sizes respect those limits.
TEST_F(StrataSideCtrlPanelFormTest, SizesAndFontsFollowTheFormsConventions) {
  for (QWidget* widget : std::initializer_list<QWidget*>{ui.label_4, ui.comboBox_corrector, ui.label_3}) {
    EXPECT_EQ(widget->font().pointSize(), 9) << widget->objectName().toStdString();
  }
  for (QWidget* widget :
       std::initializer_list<QWidget*>{ui.groupBox_3, ui.groupBox, ui.checkBox_all, ui.pushButton_ai_seg}) {
    EXPECT_EQ(widget->font().pointSize(), 10) << widget->objectName().toStdString();
  }
  for (QPushButton* button : {ui.pushButton_ai_seg, ui.pushButton_Switch_Interp, ui.pushButton_Restart_Interp,
                              ui.pushButton_save_to_file}) {
    EXPECT_EQ(button->maximumHeight(), 24) << button->objectName().toStdString();
  }
  EXPECT_EQ(ui.pushButton_Switch_Interp->iconSize(), QSize(55, 24));
  EXPECT_EQ(ui.label_4->styleSheet(), "border:none");
  EXPECT_EQ(ui.label_30->alignment(), Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
  EXPECT_EQ(ui.groupBox->maximumHeight(), 350);

  // Both combos ask for at least 140 and at most 120 pixels: the minimum wins.
  panel.show();
  panel.layout()->activate();
  EXPECT_EQ(ui.comboBox_gpu->width(), 140);
  EXPECT_EQ(ui.comboBox_corrector->width(), 140);
  EXPECT_LE(ui.comboBox_corrector->height(), 24);
  EXPECT_LE(ui.groupBox->height(), 350);
}

// Each key from varnel::kLayerKeys, lowercased, must find its check box and combo by derived name.
// Row i must be item i of verticalLayout_5, so the row order matches the key order.
TEST_F(StrataSideCtrlPanelFormTest, BoundaryRowsFollowTheLayerKeys) {
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    const BoundaryRow& row = kRows[i];
    const QString key = QString::fromLatin1(varnel::kLayerKeys[i]).toLower();
    SCOPED_TRACE(row.label);
    QHBoxLayout* layout = ui.*row.row;
    QCheckBox* check = ui.*row.check;
    QComboBox* combo = ui.*row.combo;

    // The workspace derives the widget names from the key and looks the row up by its irregular name.
    EXPECT_EQ(panel.findChild<QCheckBox*>("checkBox_" + key), check);
    EXPECT_EQ(panel.findChild<QComboBox*>("comboBox_" + key + "_line"), combo);
    EXPECT_EQ(panel.findChild<QHBoxLayout*>(row.rowName), layout);
    EXPECT_EQ(ui.verticalLayout_5->itemAt(static_cast<int>(i))->layout(), layout);

    // Before the workspace inserts anything, a row holds just the check box and the combo. The
    // combo, at index 1, carries the stretch, and the check box is fixed at 115 pixels.
    EXPECT_EQ(itemsOf(layout), (std::vector<const void*>{check, combo}));
    EXPECT_EQ(layout->stretch(1), 1);
    EXPECT_EQ(layout->spacing(), 1);

    EXPECT_EQ(check->text(), QString::fromUtf8(row.label));
    EXPECT_EQ(check->isChecked(), row.checkedAtStart);
    EXPECT_EQ(check->minimumWidth(), 115);
    EXPECT_EQ(check->maximumWidth(), 115);
    EXPECT_EQ(itemTexts(combo), (QStringList{"--", "-"}));
    EXPECT_EQ(combo->currentIndex(), 0);
    EXPECT_EQ(combo->minimumWidth(), 24);
    EXPECT_EQ(combo->maximumWidth(), 45);
  }
}

// verticalLayout_5 holds 16 items: the 14 rows, then Select All at 14 and the spacer at 15.
TEST_F(StrataSideCtrlPanelFormTest, GroupEndsWithSelectAllAndSpacers) {
  EXPECT_EQ(itemsOf(ui.verticalLayout),
            (std::vector<const void*>{ui.groupBox_3, ui.groupBox, ui.verticalSpacer_2}));
  EXPECT_EQ(itemsOf(ui.horizontalLayout_22), (std::vector<const void*>{ui.verticalLayout_5}));
  ASSERT_EQ(ui.verticalLayout_5->count(), 16);
  EXPECT_EQ(ui.verticalLayout_5->itemAt(14)->widget(), ui.checkBox_all);
  EXPECT_EQ(ui.verticalLayout_5->itemAt(15)->spacerItem(), ui.verticalSpacer);
  // "Select All" is not tied to the rows: it starts unchecked although rows are checked.
  EXPECT_FALSE(ui.checkBox_all->isChecked());

  // verticalSpacer's zero-height hint lets it collapse when space is short, while verticalSpacer_2
  // asks for 40 pixels. Both expand vertically to absorb spare height.
  const struct {
    const char* name;
    QSpacerItem* spacer;
    QSize hint;
  } spacers[] = {{"verticalSpacer", ui.verticalSpacer, {20, 0}}, {"verticalSpacer_2", ui.verticalSpacer_2, {20, 40}}};
  for (const auto& row : spacers) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.spacer->sizeHint(), row.hint);
    EXPECT_EQ(row.spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Minimum);
    EXPECT_EQ(row.spacer->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
  }
}

// After insertion the combo moves to index 2, and stretch(2) being 1 shows its stretch moved with
// it. The x checks confirm the order check box, button, combo on screen, not only in the layout.
TEST_F(StrataSideCtrlPanelFormTest, ColourButtonInsertedAtOneSitsBetweenCheckBoxAndCombo) {
  const std::array<QPushButton*, 14> buttons = insertColourButtons();
  panel.show();
  panel.layout()->activate();

  for (std::size_t i = 0; i < kRows.size(); ++i) {
    const BoundaryRow& row = kRows[i];
    SCOPED_TRACE(row.label);
    QHBoxLayout* layout = ui.*row.row;
    QCheckBox* check = ui.*row.check;
    QComboBox* combo = ui.*row.combo;
    EXPECT_EQ(itemsOf(layout), (std::vector<const void*>{check, buttons[i], combo}));
    EXPECT_EQ(layout->stretch(2), 1);
    EXPECT_EQ(check->width(), 115);
    EXPECT_GE(combo->width(), 24);
    EXPECT_LE(combo->width(), 45);
    EXPECT_LT(check->x(), buttons[i]->x());
    EXPECT_LT(buttons[i]->x(), combo->x());
  }

  // With the buttons in, the panel reads as the finished side panel: look at it with SCANSTUDIO_FORM_SHOTS set.
  const QImage image = formtest::renderForm(panel, "StrataSideCtrlPanelUI.png");
  // The rendered image is in device pixels, so its size is the panel size times the pixel ratio.
  EXPECT_EQ(image.size(), QSize(228, 610) * panel.devicePixelRatio());
}

// After retranslateUi, the combo counts are unchanged, so items were relabelled, not added again.
// The chosen indices, spin value and check states all survive.
TEST_F(StrataSideCtrlPanelFormTest, RetranslatingKeepsItemsAndUserState) {
  ui.comboBox_corrector->setCurrentIndex(2);
  ui.spinBox_Interp_step->setValue(33);
  ui.checkBox_ilm->setChecked(false);
  ui.checkBox_pvd->setChecked(true);
  ui.comboBox_pvd_line->setCurrentIndex(1);
  ui.checkBox_all->setChecked(true);

  ui.retranslateUi(&panel);

  EXPECT_EQ(ui.comboBox_corrector->count(), 4);
  EXPECT_EQ(ui.comboBox_corrector->currentIndex(), 2);
  EXPECT_EQ(ui.spinBox_Interp_step->value(), 33);
  EXPECT_FALSE(ui.checkBox_ilm->isChecked());
  EXPECT_TRUE(ui.checkBox_pvd->isChecked());
  EXPECT_EQ(ui.comboBox_pvd_line->count(), 2);
  EXPECT_EQ(ui.comboBox_pvd_line->currentIndex(), 1);
  EXPECT_TRUE(ui.checkBox_all->isChecked());
}

// setupUi gives the widget the form's name only when the widget has none; an existing name is
// kept.
TEST(StrataSideCtrlPanelFormSetup, NamesOnlyAnUnnamedWidget) {
  EXPECT_EQ(formtest::objectNameAfterSetup<Panel>(""), "StrataSideControlPanel");
  EXPECT_EQ(formtest::objectNameAfterSetup<Panel>("StrataCtrlPanelWidget"), "StrataCtrlPanelWidget");
}

// Every looked-up text, including combo items and row labels, comes back prefixed with
// "StrataSideControlPanel", the form's translation context.
TEST(StrataSideCtrlPanelFormSetup, TranslatesItsTextsUnderItsOwnContext) {
  const formtest::ContextMarkingTranslator translator;
  QWidget panel;
  Panel ui;
  ui.setupUi(&panel);
  EXPECT_EQ(ui.pushButton_ai_seg->text(), "[StrataSideControlPanel]Run AI Segmentation");
  EXPECT_EQ(ui.comboBox_corrector->itemText(1), "[StrataSideControlPanel]Liner");
  EXPECT_EQ(ui.checkBox_choroid->text(), "[StrataSideControlPanel]13. CHOROID");
  EXPECT_EQ(ui.comboBox_choroid_line->itemText(0), "[StrataSideControlPanel]--");
  // Empty texts are set directly, not looked up.
  EXPECT_TRUE(ui.groupBox_3->title().isEmpty());
  EXPECT_TRUE(ui.spinBox_Interp_step->prefix().isEmpty());
}

}  // namespace
