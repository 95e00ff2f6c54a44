// The main window's standard dialog seams open the real auxiliary dialogs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>

#include "host/core/VrnCodec.h"
#include "varnel_ext_scan_studio/BundleImportDlg/BundleImportMain.h"
#include "varnel_ext_scan_studio/DataIntake.h"
#include "varnel_ext_scan_studio/ResolutionHelper/ComputeSpacingMain.h"
#include "varnel_ext_scan_studio/ScanStudio.h"
#include "varnel_ext_scan_studio/SourceOptionsDlg/SourceOptions.h"

using namespace scan_studio;

namespace {

// Rejects the top modal dialog until none is left, so nested dialogs are closed from the innermost
// outward.
void rejectOpenDialogs() {
  while (auto* open = qobject_cast<QDialog*>(QApplication::activeModalWidget())) open->reject();
}

// Runs action on the modal dialog of type D once its run has started; a
// dialog the action leaves open is rejected, so the test never blocks.
template <class D>
void whenShown(std::function<void(D&)> action) {
  // A zero-delay timer fires only once the dialog's own modal loop is running, since the call that
  // opens it does not return until it closes; the action must therefore be armed before that call.
  QTimer::singleShot(0, [action] {
    if (auto* dialog = qobject_cast<D*>(QApplication::activeModalWidget()))
      action(*dialog);
    else
      ADD_FAILURE() << "the dialog did not open";
    rejectOpenDialogs();
  });
}

void pressOk(QDialogButtonBox* box) { box->button(QDialogButtonBox::Ok)->click(); }

}  // namespace

// The 300 by 512 volume makes width 6 give 0.0117 and height 3 give 0.01 once the dialog's Ok
// passes the values to the window.
TEST(AuxiliaryDialogs, ResolutionDialogHandsItsValuesToTheWindow) {
  ScanStudio w;
  w.oct_data = std::make_shared<const varnel::NdArray>(varnel::DType::UInt8, varnel::Shape{300, 4, 512});
  whenShown<ComputeSpacing>([](ComputeSpacing& d) {
    d.ui.lineEdit->setText("6");
    d.ui.lineEdit_2->setText("3");
    d.ui.lineEdit_6->setText("0.0039");
    pressOk(d.ui.buttonBox);
  });
  w.updateResolutionDlg();
  EXPECT_EQ(w.scan_width_mm, 6);
  EXPECT_EQ(w.scan_height_mm, 3);
  EXPECT_EQ(w.resolution_width, 0.0117);
  EXPECT_EQ(w.resolution_height, 0.01);
  EXPECT_EQ(w.resolution_depth, 0.0039);
}

// The loader file comes from a build-time directory; loading it fills the module list so
// lab_loaders can be chosen, and the chosen function, called on any path, is expected to give a 2
// by 3 by 4 volume.
TEST(AuxiliaryDialogs, LoaderSettingsChosenInTheDialogLoadThroughPython) {
  ScanStudio w;
  whenShown<SourceOptions>([](SourceOptions& d) {
    d.ui.lineEdit_path->setText(QStringLiteral(LOADER_FILES_DIR "/lab_loaders.py"));
    d.load_loader_file();
    d.ui.comboBox_oct_module->setCurrentText("lab_loaders");
    pressOk(d.ui.buttonBox);
  });
  w._on_Load_Settings();
  ASSERT_TRUE(w.data_loader_settings);
  EXPECT_EQ(w.data_loader_settings->oct_loader.function, "zeta_volume");
  const auto volume = intake::readVolume(intake::DataKind::OCT, w.data_loader_settings, "any path");
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->shape(), (varnel::Shape{2, 3, 4}));

  // Cancel keeps the record.
  const auto before = w.data_loader_settings->path;
  // A rejected dialog leaves data_loader_settings and its path as they were before.
  whenShown<SourceOptions>([](SourceOptions& d) {
    d.ui.lineEdit_path->setText("/elsewhere");
    d.reject();
  });
  w._on_Load_Settings();
  ASSERT_TRUE(w.data_loader_settings);
  EXPECT_EQ(w.data_loader_settings->path, before);
}

// The file holds only an oct entry, so picking its first row is the only choice; the OCTA and
// boundary parts come back as none.
TEST(AuxiliaryDialogs, GroupImportGivesThePicksOrNothing) {
  QTemporaryDir dir;
  const QString file = dir.filePath("group.vrn");
  varnel::Dict tree;
  tree.set("oct", varnel::NdArray::full(varnel::DType::UInt8, {2, 8, 6}, 5));
  varnel::vrn::writeFile(file.toStdString(), tree);
  ScanStudio w;

  whenShown<BundleImportClass>([](BundleImportClass& d) {
    d.on_listView_source_oct_clicked(d.ui.listView_source_oct->model()->index(0, 0));
    pressOk(d.ui.buttonBox);
  });
  const auto picked = w.dialogs.groupImport(w, file);
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->oct.asArray().shape(), (varnel::Shape{2, 8, 6}));
  EXPECT_TRUE(picked->octa.isNone());
  EXPECT_TRUE(picked->seg.isNone());

  // A rejected import gives an empty result rather than a partial one.
  whenShown<BundleImportClass>([](BundleImportClass& d) { d.reject(); });
  EXPECT_FALSE(w.dialogs.groupImport(w, file));
}
