/*
 * Checks the LoadVrnData dialog. Pressing Ok on a missing file reports the reason through the
 * showError hook and leaves the dialog open with no data. Pressing Ok on a valid .vrn file accepts
 * the dialog and exposes the decoded value tree.
 */
#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QPushButton>
#include <QTemporaryDir>

#include "host/core/VrnCodec.h"
#include "host/utils/LoadVrnData.h"

TEST(LoadVrnData, OkReadsTheValueTreeOrStaysOpenWithTheReason) {
  QTemporaryDir dir;
  varnel::Dict tree;
  tree.set("oct", varnel::NdArray(varnel::DType::UInt8, {2, 3, 4}));
  varnel::vrn::writeFile(dir.filePath("group.vrn").toStdString(), tree);

  varnel::LoadVrnData missing(nullptr, dir.filePath("missing.vrn"));
  QStringList errors;
  // The hook is replaced so the test collects messages instead of opening a message box.
  missing.showError = [&](QWidget*, const QString& text) { errors << text; };
  missing.show();
  missing.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
  EXPECT_TRUE(missing.isVisible());
  ASSERT_EQ(errors.size(), 1);
  EXPECT_TRUE(errors[0].contains("missing.vrn"));
  EXPECT_TRUE(missing.vrn_data().isNone());

  varnel::LoadVrnData good(nullptr, dir.filePath("group.vrn"));
  good.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
  EXPECT_EQ(good.result(), QDialog::Accepted);
  EXPECT_EQ(good.vrn_data().asDict().at("oct").asArray().shape(), (varnel::Shape{2, 3, 4}));
}
