/*
 * Exercises the resolution dialog at three levels: the generated form on its own, the number text
 * helpers, and a ComputeSpacing dialog opened on a ScanResolution state. Window builds that state
 * around a UInt8 volume of shape {frames, 4, columns} and records every updateResolution call in
 * handedBack, so a test can check what Ok passes back. Dialog sets the dialog's prompts from the
 * recorded prompts, and tests then read warnings and help from messages. Tests type into the three
 * editable boxes, read the two read-only lateral boxes, and press Ok or Cancel.
 */
#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <array>
#include <vector>

#include "tests/ext/RecordedPrompts.h"
#include "ui_ComputeSpacingDlg.h"
#include "varnel_ext_scan_studio/ResolutionHelper/ComputeSpacingMain.h"

using scan_studio::ComputeSpacing;
using scan_studio::ScanResolution;

namespace {

// One updateResolution call, with the integer flags kept apart from the values so a test can tell
// 1 from 1.0.
struct HandedBack {
  std::array<double, 3> resolution;
  std::array<bool, 3> integral;  // which resolutions are integers
  std::array<double, 2> scanSize;
};

// A window with a volume of the given frames and columns, recording what the dialog hands back.
struct Window {
  // The defaults give the divisors used throughout: 6 mm over 512 columns is 0.01171875, shown as
  // 0.0117, and 3 mm over 300 frames is 0.01.
  explicit Window(std::int64_t frames = 300, std::int64_t columns = 512)
  {
    state.oct_data = std::make_shared<const varnel::NdArray>(varnel::DType::UInt8, varnel::Shape{frames, 4, columns});
    // The callback captures this, so a Window must stay where it was built; a copy would still
    // record into the original's handedBack.
    state.updateResolution = [this](const std::array<scan_studio::ScanNumber, 3>& r, const std::array<double, 2>& s) {
      handedBack.push_back({{r[0], r[1], r[2]}, {r[0].integral, r[1].integral, r[2].integral}, s});
    };
  }
  ScanResolution state;
  std::vector<HandedBack> handedBack;
};

struct Dialog : testsupport::RecordedPrompts {
  explicit Dialog(const ScanResolution& state) : dialog(state) { dialog.prompts = prompts(); }
  // Clears the box and then sends one key click per character, so the dialog reacts as it would to
  // typing rather than to a single setText.
  void type(QLineEdit* box, const QString& text) {
    box->selectAll();
    box->del();
    QTest::keyClicks(box, text);
  }
  void pressOk() { dialog.ui.buttonBox->button(QDialogButtonBox::Ok)->click(); }
  ComputeSpacing dialog;
};

}  // namespace

// Checks the generated form alone: setupUi keeps an object name already set and fills in its own
// only when the name is empty.
TEST(ComputeSpacingForm, TreeTextsAndButtons) {
  QDialog named;
  named.setObjectName("mine");
  Ui_ComputeSpacingDlg form;
  form.setupUi(&named);
  EXPECT_EQ(named.objectName(), "mine");
  QDialog plain;
  Ui_ComputeSpacingDlg f;
  f.setupUi(&plain);
  EXPECT_EQ(plain.objectName(), "ComputeSpacingDlg");
  EXPECT_EQ(plain.windowTitle(), "Scan Resolution");
  EXPECT_EQ(plain.size(), QSize(400, 299));
  // All five boxes start at "1" with no validator, so any rejection of bad text must come from the
  // dialog code, as the Ok tests below show.
  for (QLineEdit* box : {f.lineEdit, f.lineEdit_2, f.lineEdit_6, f.lineEdit_5, f.lineEdit_8}) {
    EXPECT_EQ(box->text(), "1");
    EXPECT_EQ(box->validator(), nullptr);
  }
  EXPECT_TRUE(f.lineEdit_5->isReadOnly() && f.lineEdit_8->isReadOnly());
  EXPECT_FALSE(f.lineEdit->isReadOnly() || f.lineEdit_2->isReadOnly() || f.lineEdit_6->isReadOnly());
  EXPECT_EQ(f.verticalLayout->contentsMargins(), QMargins(6, 6, 6, 6));
  EXPECT_EQ(f.verticalLayout->count(), 8);
  EXPECT_EQ(f.label_10->text(), "mm/pixel");
  EXPECT_EQ(f.label_11->text(), " mm/pixel");
  EXPECT_TRUE(f.pushButton_help->text().isEmpty());
  EXPECT_EQ(f.line->frameShape(), QFrame::HLine);

  f.lineEdit->setText("6");
  f.retranslateUi(&plain);
  EXPECT_EQ(f.lineEdit->text(), "1") << "retranslating restores the texts";

  QSignalSpy accepted(&plain, &QDialog::accepted);
  QSignalSpy rejected(&plain, &QDialog::rejected);
  f.buttonBox->button(QDialogButtonBox::Ok)->click();
  f.buttonBox->button(QDialogButtonBox::Cancel)->click();
  EXPECT_EQ(accepted.count(), 1);
  EXPECT_EQ(rejected.count(), 1);
}

// numberText keeps integers and floating-point numbers apart, 6 as "6" and 6.0 as "6.0", writes
// exponents with a sign and at least two digits, and readNumber reads each text back to the same
// value.
TEST(ComputeSpacing, NumberTextsReadBackTheSame) {
  struct Case {
    scan_studio::ScanNumber value;  // an integer or a floating-point number, as written
    const char* text;
  };
  const Case cases[] = {{1, "1"},          {6, "6"},          {1.0, "1.0"},       {6.0, "6.0"},     {0.0117, "0.0117"},
                        {1e-05, "1e-05"},  {0.0001, "0.0001"}, {1.5e-7, "1.5e-07"}, {123.25, "123.25"}, {-0.5, "-0.5"},
                        {1e16, "1e+16"},   {2.5e16, "2.5e+16"}, {0.1, "0.1"},       {1234.0, "1234.0"}};
  for (const auto& c : cases) {
    EXPECT_EQ(scan_studio::numberText(c.value), c.text);
    EXPECT_EQ(scan_studio::readNumber(scan_studio::numberText(c.value)), c.value.value);
  }
  // Rejected texts: empty or blank, a lone sign or dot, an exponent without digits, a comma
  // decimal, two signs and two numbers.
  for (const char* notANumber : {"", " ", "-", "+", ".", "1e", "1,5", "+-1", "abc", "1 2"})
    EXPECT_FALSE(scan_studio::readNumber(notANumber)) << notANumber;
  EXPECT_EQ(scan_studio::readNumber(" +2.5e-1 "), 0.25);
  EXPECT_EQ(scan_studio::readNumber(".5"), 0.5);
  // Four places, judged on the exact binary value, halves to even.
  EXPECT_EQ(scan_studio::round4(6.0 / 512), 0.0117);
  // 0.03125 is exact in binary and lies halfway between 0.0312 and 0.0313, so the even 0.0312 is
  // kept; 6.0 / 512 = 0.01171875 above is no tie and rounds down to 0.0117.
  EXPECT_EQ(scan_studio::round4(0.03125), 0.0312);
  EXPECT_EQ(scan_studio::round4(0.00015), 0.0001) << "0.00015 is stored a little below the half";
}

// A fresh state holds integer ones, shown as "1"; Ok without edits hands them back unchanged and
// raises no message.
TEST(ComputeSpacing, OpenedAfterALoadShowsOnesAndHandsThemBack) {
  Window window;
  Dialog d(window.state);
  EXPECT_EQ(d.dialog.windowTitle(), "Scan Resolution");
  for (QLineEdit* box : {d.dialog.ui.lineEdit, d.dialog.ui.lineEdit_2, d.dialog.ui.lineEdit_6, d.dialog.ui.lineEdit_5,
                         d.dialog.ui.lineEdit_8})
    EXPECT_EQ(box->text(), "1");
  EXPECT_EQ(d.dialog.ui.lineEdit->selectedText(), "1");
  d.pressOk();
  EXPECT_EQ(d.dialog.result(), QDialog::Accepted);
  ASSERT_EQ(window.handedBack.size(), 1u);
  EXPECT_EQ(window.handedBack[0].resolution, (std::array<double, 3>{1, 1, 1}));
  EXPECT_EQ(window.handedBack[0].integral, (std::array<bool, 3>{true, true, true})) << "taken from the window as they were";
  EXPECT_EQ(window.handedBack[0].scanSize, (std::array<double, 2>{1, 1}));
  EXPECT_TRUE(d.messages.empty());

  // Reopened on what it handed back: the scan sizes are floating-point now,
  // the axial resolution still the integer, so nothing is recomputed.
  window.state.scan_width_mm = window.handedBack[0].scanSize[0];
  window.state.scan_height_mm = window.handedBack[0].scanSize[1];
  // A stale lateral value: since the axial resolution stays the integer 1, it is shown as "0.5"
  // rather than recomputed from 1.0 / 512.
  window.state.resolution_width = 0.5;
  Dialog again(window.state);
  EXPECT_EQ(again.dialog.ui.lineEdit->text(), "1.0");
  EXPECT_EQ(again.dialog.ui.lineEdit_2->text(), "1.0");
  EXPECT_EQ(again.dialog.ui.lineEdit_6->text(), "1");
  EXPECT_EQ(again.dialog.ui.lineEdit_5->text(), "0.5");
}

// An axial resolution held as the float 1.0 does trigger a recompute: 6.0 / 512 gives 0.0117 and
// 3.0 / 300 gives 0.01, replacing both stale 0.5 values.
TEST(ComputeSpacing, ReopenedWithAnAxialResolutionOfOnePointZeroRecomputes) {
  Window window;  // 300 frames, 512 columns
  window.state.scan_width_mm = 6.0;
  window.state.scan_height_mm = 3.0;
  window.state.resolution_width = 0.5;  // stale
  window.state.resolution_height = 0.5;
  window.state.resolution_depth = 1.0;  // typed as 1 and handed back
  Dialog d(window.state);
  EXPECT_EQ(d.dialog.ui.lineEdit->text(), "6.0");
  EXPECT_EQ(d.dialog.ui.lineEdit_6->text(), "1.0");
  EXPECT_EQ(d.dialog.ui.lineEdit_5->text(), "0.0117");
  EXPECT_EQ(d.dialog.ui.lineEdit_8->text(), "0.01");
}

// Each typed scan size updates its lateral box at once: width 6 over 512 columns gives 0.0117,
// height 3 over 300 frames gives 0.01.
TEST(ComputeSpacing, EditingRecomputesTheLateralResolutions) {
  Window window;  // 300 frames, 512 columns
  Dialog d(window.state);
  d.type(d.dialog.ui.lineEdit, "6");
  d.type(d.dialog.ui.lineEdit_2, "3");
  EXPECT_EQ(d.dialog.ui.lineEdit_5->text(), "0.0117");
  EXPECT_EQ(d.dialog.ui.lineEdit_8->text(), "0.01");
  d.type(d.dialog.ui.lineEdit_6, "0.0039");
  EXPECT_EQ(d.dialog.resolution_d, 0.0039);

  // Clearing a box while typing shows nothing and keeps the results.
  d.dialog.ui.lineEdit_2->clear();
  // An empty box raises no warning while typing and leaves the lateral result at its last value.
  EXPECT_TRUE(d.messages.empty());
  EXPECT_EQ(d.dialog.ui.lineEdit_8->text(), "0.01");
  d.type(d.dialog.ui.lineEdit_2, "3");

  d.pressOk();
  ASSERT_EQ(window.handedBack.size(), 1u);
  // Ok hands back the rounded values as shown, not 0.01171875.
  EXPECT_EQ(window.handedBack[0].resolution, (std::array<double, 3>{0.0117, 0.01, 0.0039}));
  EXPECT_EQ(window.handedBack[0].scanSize, (std::array<double, 2>{6, 3}));
}

TEST(ComputeSpacing, ReopenedAfterAnEditRecomputesFromTheScanSize) {
  // With 100 frames and 400 columns, the non-integer axial 0.0039 causes a recompute from the
  // stored scan sizes: 6 / 400 = 0.015 and 2.5 / 100 = 0.025.
  Window window(100, 400);
  window.state.scan_width_mm = 6.0;
  window.state.scan_height_mm = 2.5;
  window.state.resolution_width = 0.5;  // stale
  window.state.resolution_height = 0.5;
  window.state.resolution_depth = 0.0039;
  Dialog d(window.state);
  EXPECT_EQ(d.dialog.ui.lineEdit->text(), "6.0");
  EXPECT_EQ(d.dialog.ui.lineEdit_2->text(), "2.5");
  EXPECT_EQ(d.dialog.ui.lineEdit_6->text(), "0.0039");
  EXPECT_EQ(d.dialog.ui.lineEdit_5->text(), "0.015") << "6 / 400";
  EXPECT_EQ(d.dialog.ui.lineEdit_8->text(), "0.025") << "2.5 / 100";
}

// Tries each bad text in each editable box: empty, a lone sign, zero, a negative number and an
// incomplete exponent. Ok then shows exactly one warning and leaves the dialog open, with no
// result and nothing handed back.
TEST(ComputeSpacing, OkWithInputsThatAreNoPositiveNumbersStaysOpen) {
  for (const char* bad : {"", "-", "0", "-2", "1e"}) {
    for (int box = 0; box < 3; ++box) {
      SCOPED_TRACE(testing::Message() << "box " << box << " \"" << bad << "\"");
      Window window;
      Dialog d(window.state);
      QLineEdit* boxes[] = {d.dialog.ui.lineEdit, d.dialog.ui.lineEdit_2, d.dialog.ui.lineEdit_6};
      d.type(boxes[box], bad);
      d.dialog.show();
      d.pressOk();
      EXPECT_TRUE(d.dialog.isVisible()) << "still open";
      EXPECT_EQ(d.dialog.result(), 0);
      EXPECT_TRUE(window.handedBack.empty());
      ASSERT_EQ(d.messages.size(), 1u);
      EXPECT_EQ(d.messages[0].icon, QMessageBox::Warning);
      EXPECT_EQ(d.messages[0].title, "Invalid Input");
      EXPECT_EQ(d.messages[0].text, "Please enter valid positive numbers.");
    }
  }
}

// Help raises an information box and keeps the typed "6"; Cancel rejects without calling
// updateResolution.
TEST(ComputeSpacing, CancelAndHelpChangeNothing) {
  Window window;
  Dialog d(window.state);
  d.type(d.dialog.ui.lineEdit, "6");
  d.dialog.ui.pushButton_help->click();
  ASSERT_EQ(d.messages.size(), 1u);
  EXPECT_EQ(d.messages[0].icon, QMessageBox::Information);
  EXPECT_EQ(d.messages[0].title, "Help");
  EXPECT_TRUE(d.messages[0].text.startsWith("The axial resolution is defined by the technical design"));
  EXPECT_EQ(d.dialog.ui.lineEdit->text(), "6");
  d.dialog.ui.buttonBox->button(QDialogButtonBox::Cancel)->click();
  EXPECT_EQ(d.dialog.result(), QDialog::Rejected);
  EXPECT_TRUE(window.handedBack.empty());
}

// With zero frames or zero columns the matching lateral box keeps its starting "1" instead of
// dividing by zero, while the other one is still computed.
TEST(ComputeSpacing, AVolumeWithoutColumnsOrFramesDividesNothing) {
  for (const auto& [frames, columns] : {std::pair<std::int64_t, std::int64_t>{0, 512}, {300, 0}}) {
    Window window(frames, columns);
    Dialog d(window.state);
    d.type(d.dialog.ui.lineEdit, "6");
    d.type(d.dialog.ui.lineEdit_2, "3");
    EXPECT_EQ(d.dialog.ui.lineEdit_5->text(), columns ? "0.0117" : "1");
    EXPECT_EQ(d.dialog.ui.lineEdit_8->text(), frames ? "0.01" : "1");
  }
}
