// Group files dropped on the Load Data button with the extension lists of the
// shipped settings.ini, which give every .mat the OCT kind and every .vrn the
// boundary kind: what a .mat or .vrn file holds decides whether the group
// data dialog opens.
#include <QApplication>
#include <QDialogButtonBox>
#include <QListView>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "host/core/VrnCodec.h"
#include "tests/ext/ScanStudio/DropTestSupport.h"
#include "tests/host/utils/FileFixtures.h"
#include "varnel_ext_scan_studio/BundleImportDlg/BundleImportMain.h"

namespace scan_studio::testing {
namespace {

using varnel::DType;
using varnel::NdArray;

NdArray filled(varnel::Shape shape, int value) { return NdArray::full(DType::UInt8, std::move(shape), value); }

class ShippedSettingsDrops : public ::testing::Test, public HostedWindow {
 protected:
  ShippedSettingsDrops() {
    // The fixture's lists are the built-in ones; these are the shipped file's.
    w()._read_settings_ini(ScanStudio::settingsIniPath());
  }
  void drop(const QString& path) { dragAndDrop(w().ui.pushButton_loadData, *urlPayload({path})); }

  // Two B-scans and their label maps, as a MATLAB session saves them.
  QString bscans(const QString& name = "bscans.mat", fixtures::MatFlavour flavour = fixtures::MatFlavour::V5Compressed) const {
    fixtures::writeMat(files.fs(name),
                       {fixtures::MatVar::of("bscan_a", filled({8, 6}, 10)), fixtures::MatVar::of("bscan_b", filled({8, 6}, 20)),
                        fixtures::MatVar::of("labels_a", filled({8, 6}, 1)), fixtures::MatVar::of("labels_b", filled({8, 6}, 2))},
                       flavour);
    return files.path(name);
  }
};

TEST_F(ShippedSettingsDrops, GroupFilesReachTheDialogAndOtherMatAndVrnFilesLoadDirectly) {
  ASSERT_TRUE(w().oct_file_extensions.contains(".mat"));
  ASSERT_TRUE(w().seg_file_extensions.contains(".vrn"));

  fixtures::writeMat(files.fs("nested.mat"),
                     {fixtures::MatVar::structOf("scan", {fixtures::MatVar::of("oct", filled({2, 8, 6}, 7)),
                                                          fixtures::MatVar::of("octa", filled({2, 8, 6}, 9))})});
  fixtures::writeMat(files.fs("nested73.mat"),
                     {fixtures::MatVar::structOf("scan", {fixtures::MatVar::of("oct", filled({2, 8, 6}, 7))})},
                     fixtures::MatFlavour::V73);
  fixtures::writeMat(files.fs("single73.mat"), {fixtures::MatVar::of("oct", filled({2, 8, 6}, 5))}, fixtures::MatFlavour::V73);
  fixtures::writeMat(files.fs("single.mat"),
                     {fixtures::MatVar::of("oct", filled({2, 8, 6}, 7)), fixtures::MatVar::textOf("note", "left eye")});
  // An OCT and its OCTA side by side: two images are a group.
  fixtures::writeMat(files.fs("pair.mat"),
                     {fixtures::MatVar::of("oct", filled({2, 8, 6}, 7)), fixtures::MatVar::of("octa", filled({2, 8, 6}, 9))});
  varnel::Dict tree;
  tree.set("volume", filled({2, 8, 6}, 3));
  tree.set("curve", phantomRecord(2, 8, 6).toValue());
  varnel::vrn::writeFile(files.fs("nested.vrn"), tree);
  const QString record = files.record("record.vrn", phantomRecord(2, 8, 6));
  // A record kept under "curve" alone is boundaries, not a group.
  varnel::Dict underCurve;
  underCurve.set("curve", phantomRecord(2, 8, 6, "1,0,2").toValue());
  varnel::vrn::writeFile(files.fs("curve.vrn"), underCurve);
  // The same boundaries as a .mat file holds them: the record's fields at its top.
  std::vector<fixtures::MatVar> curves;
  for (const auto& [key, values] : phantomRecord(2, 8, 6, "0,1,2", "Up-Down").curves)
    curves.push_back(fixtures::MatVar::of(key, values));
  fixtures::writeMat(files.fs("boundaries.mat"),
                     {fixtures::MatVar::structOf("curves", curves), fixtures::MatVar::textOf("permute", "0,1,2"),
                      fixtures::MatVar::textOf("flip", "Up-Down"),
                      fixtures::MatVar::of("volume_size", NdArray::fromVector<double>({1, 3}, {2, 8, 6}))});

  struct Case {
    QString path;
    bool group;
  };
  const Case cases[] = {
      {bscans(), true},
      {bscans("bscans73.mat", fixtures::MatFlavour::V73), true},
      {files.path("nested.mat"), true},
      {files.path("nested73.mat"), true},
      {files.path("single73.mat"), false},
      {files.path("nested.vrn"), true},
      {files.path("pair.mat"), true},
      {files.path("single.mat"), false},
      {files.path("curve.vrn"), false},
      {record, false},
      {files.path("boundaries.mat"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.toStdString());
    dialogs.groupFiles.clear();
    dialogs.messages.clear();
    drop(c.path);
    EXPECT_EQ(dialogs.groupFiles, c.group ? std::vector<QString>{c.path} : std::vector<QString>{});
    EXPECT_TRUE(dialogs.messages.empty()) << dialogs.messages.front().text.toStdString();
  }
  // The direct roads loaded: the single volume as OCT, then the records onto it.
  ASSERT_NE(w().oct_data_raw, nullptr);
  EXPECT_EQ(*w().oct_data_raw, filled({2, 8, 6}, 7));
  EXPECT_EQ(w().held_scan.store.records->at("None_012")->toValue(), phantomRecord(2, 8, 6).toValue());
  EXPECT_EQ(w().held_scan.store.records->at("None_102")->toValue(), phantomRecord(2, 8, 6, "1,0,2").toValue());
  EXPECT_EQ(w().ui.lineEdit_SegFilename->text(), files.path("boundaries.mat"));
  EXPECT_EQ(w().ui.comboBox_flip->currentText(), "Up-Down");
}

TEST_F(ShippedSettingsDrops, AnyVariableOfAMatFileCanBePicked) {
  const QString file = bscans();
  // The real dialog: the second B-scan picked as OCT.
  w().dialogs.groupImport = ModalDialogs::standard().groupImport;
  QTimer::singleShot(0, [] {
    auto* dialog = qobject_cast<BundleImportClass*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr) << "the group data dialog did not open";
    QListView* view = dialog->ui.listView_source_oct;
    for (int row = 0; row < view->model()->rowCount(); ++row)
      if (view->model()->index(row, 0).data().toString().startsWith("bscan_b "))
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(view->model()->index(row, 0)).center());
    dialog->ui.buttonBox->button(QDialogButtonBox::Ok)->click();
    if (dialog->isVisible()) dialog->reject();
  });
  drop(file);
  ASSERT_NE(w().oct_data_raw, nullptr);
  EXPECT_EQ(*w().oct_data_raw, filled({1, 8, 6}, 20)) << "the B-scan as one frame";
  EXPECT_EQ(w().ui.lineEdit_OCTFilename->text(), file);
  EXPECT_EQ(status(), "Data Loaded");
}

TEST_F(ShippedSettingsDrops, LoadDataNamesTheVariableItTookOfSeveral) {
  // The OCT file alone.
  const auto loadData = [&](const QString& oct) {
    w().ui.lineEdit_OCTFilename->setText(oct);
    w().ui.lineEdit_OCTAFilename->clear();
    w().ui.lineEdit_SegFilename->clear();
    w().ui.pushButton_loadData->click();
  };
  loadData(bscans());
  ASSERT_NE(w().oct_data_raw, nullptr);
  EXPECT_EQ(status(), "Data Loaded; OCT: variable \"bscan_a\", one of 4 images or volumes in the file");

  // One image or volume to take: nothing to say.
  fixtures::writeMat(files.fs("single.mat"), {fixtures::MatVar::of("oct", filled({2, 8, 6}, 7))});
  loadData(files.path("single.mat"));
  EXPECT_EQ(*w().oct_data_raw, filled({2, 8, 6}, 7));
  EXPECT_EQ(status(), "Data Loaded");
}

}  // namespace
}  // namespace scan_studio::testing
