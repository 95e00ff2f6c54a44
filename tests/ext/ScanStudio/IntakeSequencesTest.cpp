// Seeded sequences of the intake roads (File tab, drops on the button and
// the window, folders, the group dialog, workspace picks and ws. drops, hand
// edits, saving), each question answered Yes or No. After every step every
// view draws the store's record shown, or nothing when it lies on another
// volume (HeldRecordViews.h); the path fields name the files of the data held (compared with a fresh read)
// and nothing a file gave is held under an empty field; the OCT and OCTA held
// come from one scan; workspace data stays through drops of other roles and
// goes with a new OCT from a file; unsaved edits are lost only to a Yes, a
// Yes to the question discards them and a load that keeps them asks nothing;
// Save proposes the name of the OCT file held; OCTA and boundaries taken
// from one folder share a stem and every file left out is named; the status
// bar says "Loaded" only for what was loaded. With the boundaries of a second
// orientation among them: every edit is in a file, or closing asks, and a
// load replaces it only after a Yes; a workspace volume keeps every other role.
#include <QApplication>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QListView>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/ext/ScanStudio/DropTestSupport.h"
#include "tests/ext/ScanStudio/HeldRecordViews.h"
#include "tests/host/utils/FileFixtures.h"
#include "varnel_ext_scan_studio/BundleImportDlg/BundleImportMain.h"
#ifdef VARNEL_HAS_VTK
#include <QCheckBox>
#include <QGuiApplication>

#include "host/gui/VtkOpenGLWidget.h"
#include "tests/ext/StrataEditor/SceneTestSupport.h"
#include "varnel_ext_scan_studio/StrataEditor/BoundarySurfaceScene.h"
#endif

namespace scan_studio::testing {
namespace {

using varnel::CurveRecord;
using varnel::DType;
using varnel::NdArray;

// A record told apart from the others by one value; the phantom's first value is a gap.
CurveRecord markedRecord(std::int64_t frames, int mark) {
  CurveRecord r = phantomRecord(frames, 16, 12);
  r.curve(varnel::kLayerKeys[0])->set(1, 100.0 + mark);
  return r;
}

NdArray image(int value) { return NdArray::full(DType::UInt8, {16, 12}, value); }

// A row the driver's hand edit wrote: every value 55, which no phantom row holds.
bool editedRow(const NdArray& curve, std::int64_t frame) {
  for (std::int64_t c = 0; c < curve.dim(1); ++c)
    if (curve.get(frame * curve.dim(1) + c) != 55.0) return false;
  return true;
}

bool holdsEdit(const CurveRecord& record) {
  for (const auto& [key, curve] : record.curves)
    for (std::int64_t f = 0; f < curve.dim(0); ++f)
      if (editedRow(curve, f)) return true;
  return false;
}

bool sameValue(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// The held record is the file's, but for rows the hand edit wrote.
bool sameRecordBarEdits(const CurveRecord& held, const CurveRecord& file) {
  if (held.volume_size != file.volume_size || held.curves.size() != file.curves.size()) return false;
  for (std::size_t k = 0; k < held.curves.size(); ++k) {
    const NdArray& a = held.curves[k].second;
    const NdArray& b = file.curves[k].second;
    if (held.curves[k].first != file.curves[k].first || a.shape() != b.shape()) return false;
    for (std::int64_t f = 0; f < a.dim(0); ++f) {
      if (editedRow(a, f)) continue;
      for (std::int64_t c = 0; c < a.dim(1); ++c)
        if (!sameValue(a.get(f * a.dim(1) + c), b.get(f * a.dim(1) + c))) return false;
    }
  }
  return true;
}

// Nothing but zeros, gaps and edited rows: a record no file is told by.
bool blank(const CurveRecord& record) {
  for (const auto& [key, curve] : record.curves)
    for (std::int64_t f = 0; f < curve.dim(0); ++f) {
      if (editedRow(curve, f)) continue;
      for (std::int64_t c = 0; c < curve.dim(1); ++c)
        if (const double v = curve.get(f * curve.dim(1) + c); v != 0.0 && !std::isnan(v)) return false;
    }
  return true;
}

class IntakeSequences : public ::testing::Test {
 public:
  enum class Road { FileTab, ButtonDrop, WindowDrop, ListPick, VariableDrop, Edit, Save, Close, FolderDrop, Transpose };
  struct Step {
    Road road;
    QString a;       // a file name, a list ("OCT", "OCTA", "Seg"), a variable or a folder
    QString b;       // File tab: the boundary file typed in; group dialog: the OCT entry; list: the variable
    bool yes = true;  // every question of the step
    int choice = 0;  // a variable's kind, or the group dialog's OCTA entry (-1: none)
  };

 protected:
  struct Session : HostedWindow {
    QStringList saved;
    QString proposed;  // the name the last Save proposed
  };
  std::unique_ptr<Session> s;

  void SetUp() override { start(); }

  void start() {
    s = std::make_unique<Session>();
    auto& f = s->files;
    f.volume("eye.foct", phantomVolume(2, 16, 12, 0));
    f.volume("eye.ssada", phantomVolume(2, 16, 12, 100));
    f.bytes("eye.json", recordJson(markedRecord(2, 1)));
    f.volume("next.foct", phantomVolume(2, 16, 12, 200));
    f.volume("next.ssada", phantomVolume(2, 16, 12, 300));
    f.bytes("next.json", recordJson(markedRecord(2, 2)));
    f.volume("other.foct", phantomVolume(3, 16, 12, 400));
    f.volume("lone.foct", phantomVolume(2, 16, 12, 700));  // of eye's shape, with no OCTA beside it
    f.bytes("marks.json", recordJson(markedRecord(2, 3)));
    const std::string json = recordJson(markedRecord(2, 7));
    f.bytes("truncated.json", json.substr(0, json.size() / 2));
    f.bytes("larger.json", recordJson(markedRecord(3, 4)));
    // Eye's boundaries mirrored: a second orientation of the same scan.
    CurveRecord mirrored = markedRecord(2, 8);
    mirrored.flip = "Left-Right";
    f.bytes("mirrored.json", recordJson(mirrored));
    fixtures::writeMat(f.fs("bscans.mat"), {fixtures::MatVar::of("bscan_a", image(10)), fixtures::MatVar::of("bscan_b", image(20)),
                                            fixtures::MatVar::of("bscan_c", image(30))});
    // Folders without an OCT: two scans' OCTA and boundaries, and an OCTA with another scan's boundaries.
    QDir(f.dir.path()).mkdir("pairs");
    QDir(f.dir.path()).mkdir("odd");
    f.volume("pairs/P.ssada", phantomVolume(2, 16, 12, 810));
    f.bytes("pairs/P.json", recordJson(markedRecord(2, 11)));
    f.volume("pairs/Q.ssada", phantomVolume(2, 16, 12, 820));
    f.bytes("pairs/Q.json", recordJson(markedRecord(2, 12)));
    f.volume("odd/R.ssada", phantomVolume(2, 16, 12, 830));
    f.bytes("odd/S.json", recordJson(markedRecord(2, 13)));
    s->setVariable("wsvol", phantomVolume(2, 16, 12, 500));
    s->setVariable("wsbig", phantomVolume(3, 16, 12, 600));
    s->setVariable("wsrec", markedRecord(2, 5).toValue());
    s->setVariable("wsrec3", markedRecord(3, 6).toValue());
    s->w().seg_file_extensions = {".json", ".vrn"};
    s->w().ui.pushButton_refreshDatalist->click();
    // Every load draws what it loaded, so the views can be held against the store.
    s->ws().drawsOnTabChange = true;
  }

  ScanStudio& w() { return s->w(); }
  QString path(const QString& name) const { return s->files.path(name); }

  // The real group data dialog, answered by picking the entries that begin with octEntry and octaEntry.
  void answerGroupDialog(const QString& octEntry, const QString& octaEntry) {
    w().dialogs.groupImport = ModalDialogs::standard().groupImport;
    QTimer::singleShot(0, [octEntry, octaEntry] {
      auto* dialog = qobject_cast<BundleImportClass*>(QApplication::activeModalWidget());
      if (!dialog) return;
      const auto pick = [](QListView* view, const QString& entry) {
        for (int row = 0; row < view->model()->rowCount(); ++row)
          if (!entry.isEmpty() && view->model()->index(row, 0).data().toString().startsWith(entry))
            QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(view->model()->index(row, 0)).center());
      };
      pick(dialog->ui.listView_source_oct, octEntry);
      pick(dialog->ui.listView_source_octa, octaEntry);
      dialog->ui.buttonBox->button(octEntry.isEmpty() ? QDialogButtonBox::Cancel : QDialogButtonBox::Ok)->click();
      if (dialog->isVisible()) dialog->reject();
    });
  }

  static QString describe(const Step& step) {
    static const char* names[] = {"fileTab", "buttonDrop", "windowDrop", "listPick", "variableDrop",
                                  "edit",    "save",       "close",      "folderDrop", "transpose"};
    QString text = QString::fromLatin1(names[static_cast<int>(step.road)]) + "(" + step.a;
    if (!step.b.isEmpty()) text += ", " + step.b;
    if (step.road == Road::VariableDrop || (step.road == Road::ButtonDrop && !step.b.isEmpty()) ||
        (step.road == Road::Save && !step.b.isEmpty()))
      text += ", " + QString::number(step.choice);
    return text + (step.yes ? ") Yes" : ") No");
  }

  void run(const Step& step) {
    auto& d = s->dialogs;
    d.confirmYes = d.answerYes = step.yes;
    d.chooseAnswer = step.choice;
    switch (step.road) {
      case Road::FileTab:
        if (!step.a.isEmpty()) w().ui.lineEdit_OCTFilename->setText(path(step.a));
        if (!step.b.isEmpty()) w().ui.lineEdit_SegFilename->setText(path(step.b));
        w().ui.pushButton_loadData->click();
        break;
      case Road::ButtonDrop:
        // Armed for every drop on the button, and spent before the next step.
        answerGroupDialog(step.b, step.choice < 0 ? QString() : QString("bscan_%1 ").arg(QChar('a' + step.choice)));
        dragAndDrop(w().ui.pushButton_loadData, *urlPayload({path(step.a)}));
        QCoreApplication::processEvents();
        break;
      case Road::WindowDrop:
        dragAndDrop(w().ui.centralwidget, *urlPayload(step.b.isEmpty() ? QStringList{path(step.a)} : QStringList{path(step.a), path(step.b)}));
        break;
      case Road::ListPick: {
        QComboBox* list = step.a == "OCT" ? w().ui.comboBox_OCT : step.a == "OCTA" ? w().ui.comboBox_OCTA : w().ui.comboBox_Seg;
        if (step.b.isEmpty())
          list->setCurrentIndex(0);
        else
          list->setCurrentText(step.b);
        break;
      }
      case Road::VariableDrop: dragAndDrop(w().ui.centralwidget, *textPayload("ws." + step.a)); break;
      case Road::Edit:
        if (w().gCurve_data) {
          const std::int64_t columns = w().gCurve_data->curves.front().second.dim(1);
          s->ws()._on_SegData_Edited(1, NdArray::full(DType::Float32, {columns}, 55.0));
        }
        break;
      case Road::Save: {
        // With b, an OCT chosen with the browse button but not loaded; the fields are put back after.
        QLineEdit* fields[] = {w().ui.lineEdit_OCTFilename, w().ui.lineEdit_OCTAFilename, w().ui.lineEdit_SegFilename};
        QStringList texts;
        for (QLineEdit* field : fields) texts << field->text();
        if (!step.b.isEmpty()) {
          d.openAnswer = path(step.b);
          w().ui.pushButton_openOCT->click();
        }
        // "over": the first file saved is replaced.
        const QString file = path(QString("saved_%1.vrn").arg(step.a == "over" ? 0 : s->saved.size()));
        d.saveAnswer = {file, "VRN Files (*.vrn)"};
        d.saves.clear();
        w().on_saveData();
        s->proposed = d.saves.empty() ? QString() : QFileInfo(d.saves.back().start).fileName();
        for (int i = 0; i < 3; ++i) {
          const QSignalBlocker quiet(fields[i]);
          // A save names its file in the Seg field.
          if (i < 2 || !QFileInfo::exists(file)) fields[i]->setText(texts[i]);
        }
        if (const QString name = QFileInfo(file).fileName(); QFileInfo::exists(file) && !s->saved.contains(name))
          s->saved << name;
        break;
      }
      case Road::Close:
        // Only over unsaved edits: a window that closed takes no further steps.
        if (w().held_scan.store.unsaved && !step.yes) w().close();
        break;
      case Road::FolderDrop: dragAndDrop(w().ui.centralwidget, *urlPayload({path(step.a)})); break;
      case Road::Transpose: s->ws().ui.pushButton_transp->click(); break;
    }
  }

  // The files a role's data may come from, by name.
  QStringList volumeFiles(bool oct) const {
    return oct ? QStringList{"eye.foct", "next.foct", "other.foct", "lone.foct", "bscans.mat"}
               : QStringList{"eye.ssada", "next.ssada", "bscans.mat", "pairs/P.ssada", "pairs/Q.ssada", "odd/R.ssada"};
  }
  QStringList boundaryFiles() const {
    return QStringList{"eye.json", "next.json", "marks.json", "larger.json", "mirrored.json"} + s->saved;
  }

  // Whether the volume held is what the file gives in that role; a group file gives any of its images.
  bool volumeFrom(const NdArray& held, const QString& file, bool oct) const {
    if (file == path("bscans.mat")) {
      for (int v : {10, 20, 30})
        if (held == image(v).reshaped({1, 16, 12})) return true;
      return false;
    }
    varnel::NdArrayPtr fresh;
    try {
      fresh = oct ? ScanStudio::loadOCTFile(file) : ScanStudio::loadOCTAFile(file);
    } catch (const std::exception&) {
    }
    return fresh && held == *fresh;
  }
  bool recordFrom(const CurveRecord& held, const QString& file) const {
    varnel::CurveRecordPtr fresh;
    try {
      fresh = ScanStudio::loadCurveFile(file);
    } catch (const std::exception&) {
    }
    return fresh && sameRecordBarEdits(held, *fresh);
  }
  // A workspace record may also have been saved to a file: taken from the workspace, it names none.
  bool recordOfVariable(const CurveRecord& held) {
    for (const auto& [name, value] : s->workspace().get_workspace_data())
      if (value.isDict() && sameRecordBarEdits(held, CurveRecord::fromValue(value))) return true;
    return false;
  }

  bool workspaceVolume(const varnel::NdArrayPtr& held) {
    if (!held) return false;
    for (const auto& [name, value] : s->workspace().get_workspace_data())
      if (value.isArray() && value.asArray() == *held) return true;
    return false;
  }
  // The scan a volume file belongs to (its name without extension); empty for data from no file of the folder.
  QString scanOf(const varnel::NdArrayPtr& held, bool oct) const {
    for (const QString& file : volumeFiles(oct))
      if (volumeFrom(*held, path(file), oct)) return QFileInfo(file).completeBaseName();
    return {};
  }
  // The roles a drop step brings, by the kinds of its files; empty for a step that is no file drop or a group file.
  QStringList droppedRoles(const Step& step) const {
    if (step.road != Road::WindowDrop && step.road != Road::ButtonDrop) return {};
    QStringList roles;
    for (const QString& file : {step.a, step.road == Road::WindowDrop ? step.b : QString()}) {
      if (file.endsWith(".foct")) roles << "OCT";
      else if (file.endsWith(".ssada")) roles << "OCTA";
      else if (file.endsWith(".json") || file.endsWith(".vrn")) roles << "Seg";
      else if (file.endsWith(".mat")) return {};
    }
    return roles;
  }

  // What was held before a step, to tell what it changed.
  struct Before {
    varnel::NdArrayPtr oct, octa;
    varnel::CurveRecordPtr record;
    bool unsavedEdit = false;
    std::size_t confirms = 0;
    bool workspaceOct = false, workspaceOcta = false, workspaceRecord = false;
    QString saveName;  // what Save should propose
  };
  // The stem of the OCT file held, else of the OCTA file held, and "_seg"; data of no file names none,
  // nor do boundaries of another volume size than the one held.
  QString expectedSaveName() {
    const varnel::CurveRecordPtr& record = w().gCurve_data;
    const varnel::NdArrayPtr& shown = w().oct_data_raw ? w().oct_data_raw : w().octa_data_raw;
    if (record && shown && record->volume_size != std::array{shown->dim(0), shown->dim(1), shown->dim(2)})
      return "segmentation_data";
    for (bool oct : {true, false})
      if (const varnel::NdArrayPtr& held = oct ? w().oct_data_raw : w().octa_data_raw; held)
        if (const QString scan = scanOf(held, oct); !scan.isEmpty()) return scan + "_seg";
    return "segmentation_data";
  }
  Before snapshot() {
    const varnel::CurveRecordPtr& record = w().gCurve_data;
    held_ = heldNow();
    heldConfirms_ = s->dialogs.confirms.size();
    return {w().oct_data_raw,
            w().octa_data_raw,
            record,
            w().held_scan.store.unsaved && record && holdsEdit(*record),
            s->dialogs.confirms.size(),
            workspaceVolume(w().oct_data_raw),
            workspaceVolume(w().octa_data_raw),
            record && !blank(*record) && recordOfVariable(*record),
            expectedSaveName()};
  }

  // The violations after a step; empty when all hold.
  QStringList check(const Before& before, const Step& step) {
    QStringList bad;
    const QString fields[] = {w().ui.lineEdit_OCTFilename->text(), w().ui.lineEdit_OCTAFilename->text(),
                              w().ui.lineEdit_SegFilename->text()};
    const varnel::NdArrayPtr volumes[] = {w().oct_data_raw, w().octa_data_raw};
    const char* roles[] = {"OCT", "OCTA", "Seg"};
    for (int i = 0; i < 2; ++i) {
      const bool oct = i == 0;
      const QString& field = fields[i];
      if (!field.isEmpty()) {
        if (!volumes[i])
          bad << QString("the %1 field names %2 but no %1 volume is held").arg(roles[i], field);
        else if (!volumeFrom(*volumes[i], field, oct))
          bad << QString("the %1 field names %2 but the %1 volume held is not its data").arg(roles[i], field);
      } else if (volumes[i]) {
        for (const QString& file : volumeFiles(oct))
          if (file != "bscans.mat" && volumeFrom(*volumes[i], path(file), oct))
            bad << QString("the %1 field is empty but the %1 volume held is %2's").arg(roles[i], file);
      }
    }
    if (!fields[0].isEmpty() && fields[0] == fields[1] && !fields[0].endsWith(".mat"))
      bad << "the OCT file is offered as its own OCTA companion";
    const varnel::CurveRecordPtr& record = w().gCurve_data;
    if (!fields[2].isEmpty()) {
      if (!record || !recordFrom(*record, fields[2]))
        bad << QString("the Seg field names %1 but the boundaries held are not its").arg(fields[2]);
    } else if (record && !blank(*record) && !recordOfVariable(*record)) {
      for (const QString& file : boundaryFiles())
        if (recordFrom(*record, path(file))) bad << QString("the Seg field is empty but the boundaries held are %1's").arg(file);
    }

    // One scan: a new OCT brings its own OCTA or none. Another scan's OCTA is
    // held with it only when the user brought that OCTA to it: dropped onto
    // the OCT held, or dropped together with it (the steps never pair them
    // by hand on the File tab).
    if (volumes[0] && volumes[1] && volumes[0] != before.oct &&
        !(before.oct && volumeFrom(*before.oct, path(scanOf(volumes[0], true) + ".foct"), true))) {
      const QString octScan = scanOf(volumes[0], true), octaScan = scanOf(volumes[1], false);
      const bool droppedTogether = step.road == Road::WindowDrop && droppedRoles(step).contains("OCTA");
      if (!octScan.isEmpty() && !octaScan.isEmpty() && octScan != octaScan && !droppedTogether)
        bad << QString("the new OCT of %1 is held with the OCTA of %2").arg(octScan, octaScan);
    }
    // Data taken from the workspace stays through drops of the other roles.
    if (const QStringList dropped = droppedRoles(step); !dropped.isEmpty()) {
      if (before.workspaceOct && !dropped.contains("OCT") && w().oct_data_raw != before.oct)
        bad << "the OCT taken from the workspace went with a drop of " + dropped.join("+");
      if (before.workspaceOcta && !dropped.contains("OCT") && !dropped.contains("OCTA") && w().octa_data_raw != before.octa)
        bad << "the OCTA taken from the workspace went with a drop of " + dropped.join("+");
      if (before.workspaceRecord && !dropped.contains("OCT") && !dropped.contains("Seg") &&
          !(record && recordOfVariable(*record)))
        bad << "the boundaries taken from the workspace went with a drop of " + dropped.join("+");
    }

    // Unsaved edits go only to a Yes, and never to a step that loaded nothing.
    const bool asked = s->dialogs.confirms.size() > before.confirms;
    const bool kept = w().held_scan.store.unsaved && record == before.record && holdsEdit(*record);
    const bool keptInStore = w().held_scan.store.unsaved && w().held_scan.store.records &&
                             std::any_of(w().held_scan.store.records->begin(), w().held_scan.store.records->end(),
                                         [&](const auto& entry) { return entry.second == before.record; }) &&
                             holdsEdit(*before.record);
    if (before.unsavedEdit && !kept && !keptInStore && step.road != Road::Save) {
      if (!asked || !step.yes) bad << "the unsaved edit was lost unasked";
      else if (w().ui.statusbar->currentMessage().startsWith("Nothing loaded"))
        bad << "the unsaved edit was lost to a load that loaded nothing";
    }
    if (before.unsavedEdit && asked && !step.yes && !kept) bad << "a No did not keep the edit";
    // A Yes discards the edit; a load that keeps it asks nothing and leaves it unsaved.
    const bool editShown = record && record == before.record && holdsEdit(*record);
    if (before.unsavedEdit && asked && step.yes && editShown) bad << "a Yes to the question kept the edit";
    if (before.unsavedEdit && editShown && !w().held_scan.store.unsaved && step.road != Road::Save)
      bad << "the edit kept counts as saved";

    // Save proposes the name of the OCT file held, whatever a field names.
    if (step.road == Road::Save && !s->proposed.isEmpty() && s->proposed != before.saveName)
      bad << QString("Save proposed %1, not %2").arg(s->proposed, before.saveName);

    // "Loaded" only for what changed.
    const QString status = w().ui.statusbar->currentMessage();
    const bool octChanged = w().oct_data_raw != before.oct, octaChanged = w().octa_data_raw != before.octa,
               recordChanged = record != before.record;

    // A new OCT from a file starts a new scan: no workspace data stays with it.
    const bool fileRoad = step.road == Road::FileTab || step.road == Road::ButtonDrop || step.road == Road::WindowDrop;
    if (fileRoad && octChanged && w().oct_data_raw && !workspaceVolume(w().oct_data_raw) &&
        !(before.oct && *before.oct == *w().oct_data_raw)) {
      if (workspaceVolume(w().octa_data_raw)) bad << "the new OCT from a file is held with a workspace OCTA";
      if (fields[2].isEmpty() && record && !blank(*record) && recordOfVariable(*record))
        bad << "the new OCT from a file is held with workspace boundaries";
    }

    // A folder without an OCT gives one scan's OCTA and boundaries, and names every file it left out.
    if (step.road == Road::FolderDrop && status.contains("Loaded")) {
      const QStringList inFolder = QDir(path(step.a)).entryList(QDir::Files);
      QString octaTaken, segTaken;
      for (const QString& name : inFolder) {
        const QString file = path(step.a + "/" + name);
        if (name.endsWith(".ssada") && octaChanged && w().octa_data_raw && volumeFrom(*w().octa_data_raw, file, false))
          octaTaken = name;
        if (name.endsWith(".json") && recordChanged && record && recordFrom(*record, file)) segTaken = name;
      }
      if (!octaTaken.isEmpty() && !segTaken.isEmpty() &&
          QFileInfo(octaTaken).completeBaseName() != QFileInfo(segTaken).completeBaseName())
        bad << "the folder gave " + octaTaken + " with " + segTaken;
      for (const QString& name : inFolder)
        if (name != octaTaken && name != segTaken && !status.contains(name + " ("))
          bad << "the status \"" + status + "\" does not name " + name + " as left out";
    }
    if (status.contains("Loaded") && !octChanged && !octaChanged && !recordChanged)
      bad << "the status says \"" + status + "\" but nothing new is held";
    if (status.startsWith("Nothing loaded") && (octChanged || octaChanged || recordChanged))
      bad << "the status says \"" + status + "\" but the drop changed what is held";
    if (status.startsWith("Loaded OCT ") && !octChanged) bad << "the status says \"" + status + "\" but the OCT is the same";
    if (status.startsWith("Loaded OCTA ") && !octaChanged) bad << "the status says \"" + status + "\" but the OCTA is the same";
    if (status.startsWith("Loaded segmentation") && !recordChanged)
      bad << "the status says \"" + status + "\" but the boundaries are the same";
    bad << workspaceVolumeKeepsTheOtherRoles(step) << editsFiledOrAsked(step);
    return bad;
  }

  // What a step may keep or lose: the roles and fields held, and the records
  // holding an edit that no file and no workspace variable holds.
  struct Held {
    varnel::NdArrayPtr oct, octa;
    varnel::CurveRecordPtr record;
    QStringList fields;
    std::vector<varnel::CurveRecordPtr> editsNowhere;
  };
  Held held_;

  static bool sameRecord(const CurveRecord& a, const CurveRecord& b) { return a.toValue() == b.toValue(); }
  bool inAFile(const CurveRecord& record) const {
    for (const QString& file : s->saved)
      if (const varnel::CurveRecordPtr written = ScanStudio::loadCurveFile(path(file));
          written && sameRecord(*written, record))
        return true;
    return false;
  }
  bool inAVariable(const CurveRecord& record) {
    for (const auto& [name, value] : s->workspace().get_workspace_data())
      if (value.isDict() && sameRecord(CurveRecord::fromValue(value), record)) return true;
    return false;
  }
  // The store's records holding an edit that no file holds, with the orientation they are kept under.
  std::vector<std::pair<std::string, varnel::CurveRecordPtr>> editsInNoFile() {
    std::vector<std::pair<std::string, varnel::CurveRecordPtr>> found;
    if (const auto& records = w().held_scan.store.records)
      for (const auto& [key, record] : *records)
        if (record && holdsEdit(*record) && !inAFile(*record)) found.emplace_back(key, record);
    return found;
  }
  Held heldNow() {
    const auto& ui = w().ui;
    Held now{w().oct_data_raw,
             w().octa_data_raw,
             w().gCurve_data,
             {ui.lineEdit_OCTFilename->text(), ui.lineEdit_OCTAFilename->text(), ui.lineEdit_SegFilename->text()},
             {}};
    for (const auto& [key, record] : editsInNoFile())
      if (!inAVariable(*record)) now.editsNowhere.push_back(record);
    return now;
  }

  // A workspace volume taken as OCT or OCTA keeps every other role held, named in its field.
  QStringList workspaceVolumeKeepsTheOtherRoles(const Step& step) {
    const bool dropped = step.road == Road::VariableDrop && (step.choice == 0 || step.choice == 1);
    const bool picked = step.road == Road::ListPick && step.a != "Seg" && !step.b.isEmpty();
    if (!dropped && !picked) return {};
    const bool oct = dropped ? step.choice == 0 : step.a == "OCT";
    if ((oct ? w().oct_data_raw : w().octa_data_raw) == (oct ? held_.oct : held_.octa)) return {};  // refused
    const Held now = heldNow();
    QStringList bad;
    const int other = oct ? 1 : 0;
    if ((oct ? held_.octa : held_.oct) &&
        ((oct ? now.octa : now.oct) != (oct ? held_.octa : held_.oct) || now.fields[other] != held_.fields[other]))
      bad << QString("the workspace %1 took the %2 held with it").arg(oct ? "OCT" : "OCTA", oct ? "OCTA" : "OCT");
    if (held_.record && (now.record != held_.record || now.fields[2] != held_.fields[2]))
      bad << QString("the workspace %1 took the boundaries held with it").arg(oct ? "OCT" : "OCTA");
    return bad;
  }

  // Every edit is in a file or asked about: one a step took away was asked
  // for and answered Yes, and closing asks while one is in no file.
  QStringList editsFiledOrAsked(const Step& step) {
    QStringList bad;
    const auto& records = w().held_scan.store.records;
    const bool asked = s->dialogs.confirms.size() > heldConfirms_;
    for (const varnel::CurveRecordPtr& record : held_.editsNowhere) {
      const bool kept = records && std::any_of(records->begin(), records->end(),
                                               [&](const auto& entry) { return entry.second == record; });
      if (!kept && step.road != Road::Close && (!asked || !step.yes))
        bad << QString("the edit of %1 (%2) was lost unasked")
                   .arg(QString::fromStdString(record->flip), QString::fromStdString(record->permute));
    }
    const auto unfiled = editsInNoFile();
    if (unfiled.empty()) return bad;
    // The real close, answered No: a window that does not ask closes.
    const std::size_t before = s->dialogs.confirms.size();
    const bool yes = s->dialogs.confirmYes;
    s->dialogs.confirmYes = false;
    QCloseEvent close;
    QCoreApplication::sendEvent(&w(), &close);
    s->dialogs.confirmYes = yes;
    if (s->dialogs.confirms.size() == before)
      bad << QString("closing asks nothing while the edit of %1 is in no file")
                 .arg(QString::fromStdString(unfiled.front().first));
    return bad;
  }
  std::size_t heldConfirms_ = 0;

  // Runs the steps on a fresh window (started unless asked not to); the log
  // of the steps up to the first violation, or empty. `after` runs after
  // each step that left the window open and may report a violation.
  QString drive(const std::vector<Step>& steps, const std::function<QString()>& after = {}, bool fresh = true) {
    if (fresh) start();
    QStringList log;
    for (const Step& step : steps) {
      log << describe(step);
      w().ui.statusbar->clearMessage();
      const Before before = snapshot();
      run(step);
      QStringList bad = check(before, step);
      if (bad.isEmpty() && after && w().isVisible())
        if (const QString late = after(); !late.isEmpty()) bad << late;
      if (const QString views = held_views::viewsDrawOtherThanHeld(w()); bad.isEmpty() && !views.isEmpty()) bad << views;
      if (!bad.isEmpty()) return log.join("\n  ") + "\n  => " + bad.join("\n  => ");
    }
    return {};
  }

  // A pseudo-random sequence of 6 to 12 steps; mt19937 gives the same numbers everywhere.
  static std::vector<Step> sequence(unsigned seed) {
    std::mt19937 gen(seed);
    const auto pick = [&](const QStringList& from) { return from[static_cast<int>(gen() % from.size())]; };
    const QStringList files{"eye.foct", "next.foct", "other.foct", "lone.foct", "eye.ssada", "next.ssada", "bscans.mat",
                            "eye.json", "next.json", "marks.json", "truncated.json", "larger.json", "saved_0.vrn"};
    std::vector<Step> steps(6 + gen() % 7);
    for (Step& step : steps) {
      step.yes = gen() % 2;
      switch (gen() % 11) {
        case 0:
        case 1:
          step = {Road::FileTab, pick({"eye.foct", "next.foct", "other.foct", "lone.foct", "", "bscans.mat"}),
                  gen() % 3 ? QString() : pick({"marks.json", "truncated.json", "larger.json", "eye.json"}), step.yes};
          break;
        case 2:
          step = {Road::ButtonDrop, pick(files), {}, step.yes};
          if (step.a == "bscans.mat") {
            step.b = pick({"bscan_a ", "bscan_b ", "bscan_c ", ""});
            step.choice = static_cast<int>(gen() % 4) - 1;
          }
          break;
        case 3:
        case 4: step = {Road::WindowDrop, pick(files), gen() % 3 ? QString() : pick(files), step.yes}; break;
        case 5: {
          const QString list = pick({"OCT", "OCTA", "Seg"});
          step = {Road::ListPick, list, pick(list == "Seg" ? QStringList{"", "wsrec", "wsrec3"} : QStringList{"", "wsvol", "wsbig"}),
                  step.yes};
          break;
        }
        case 6: step = {Road::VariableDrop, pick({"wsvol", "wsbig", "wsrec", "wsrec3"}), {}, step.yes, static_cast<int>(gen() % 3) - 1}; break;
        case 7: step = {Road::Edit, {}, {}, step.yes}; break;
        case 8: step = {Road::Close, {}, {}, false}; break;
        case 9: step = {Road::Save, {}, gen() % 2 ? QString() : pick({"next.foct", "lone.foct"}), step.yes}; break;
        default: step = {Road::FolderDrop, pick({"pairs", "odd"}), {}, step.yes}; break;
      }
    }
    // The mirrored boundaries (a second orientation) and Saves over the first
    // file saved, put in by a generator of their own: the other steps of a
    // seed stay as they were.
    std::mt19937 more(seed ^ 0x9e3779b9U);
    for (unsigned n = 1 + more() % 2; n > 0; --n) {
      const auto at = steps.begin() + static_cast<std::ptrdiff_t>(more() % (steps.size() + 1));
      steps.insert(at, more() % 2 ? Step{Road::WindowDrop, "mirrored.json", {}, true}
                                  : Step{Road::Save, "over", {}, true});
    }
    return steps;
  }
};

// A handful of seeds that between them take every road; SCAN_STUDIO_SEQUENCES="first count" runs a broad sweep.
TEST_F(IntakeSequences, EveryStepLeavesTheFieldsNamingTheDataHeld) {
  std::vector<unsigned> seeds{1, 2, 3, 4, 5, 6, 7, 8};
  if (const char* sweep = std::getenv("SCAN_STUDIO_SEQUENCES")) {
    unsigned first = 0, count = 0;
    std::sscanf(sweep, "%u %u", &first, &count);
    seeds.clear();
    for (unsigned i = 0; i < count; ++i) seeds.push_back(first + i);
  }
  int failures = 0;
  for (unsigned seed : seeds) {
    const QString violation = drive(sequence(seed));
    if (!violation.isEmpty()) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << ":\n  " << violation.toStdString();
    }
  }
  EXPECT_EQ(failures, 0);
}

// Sequences the sweep found, at their shortest.
TEST_F(IntakeSequences, ShortSequencesThatOnceWentWrong) {
  using R = Road;
  const std::pair<const char*, std::vector<Step>> cases[] = {
      {"the list's prompt gives zero curves, not the store's record of the file",
       {{R::ListPick, "Seg", "wsrec"}, {R::FileTab, "eye.foct", ""}, {R::ListPick, "Seg", ""}}},
      {"a group file dropped on the window is read, not taken for the image picked in it",
       {{R::ButtonDrop, "bscans.mat", "bscan_b ", true, -1}, {R::WindowDrop, "bscans.mat", ""}}},
      {"a drop of several files that loads some says so when the next is refused",
       {{R::FileTab, "eye.foct", ""}, {R::Edit, "", ""}, {R::WindowDrop, "next.foct", "larger.json"}}},
      {"a new OCT dropped takes no OCTA of the previous scan, a refused drop between",
       {{R::WindowDrop, "eye.foct", ""}, {R::WindowDrop, "truncated.json", ""}, {R::WindowDrop, "lone.foct", ""}}},
      {"nor after an OCTA was dropped onto the scan",
       {{R::FileTab, "next.foct", ""}, {R::WindowDrop, "eye.ssada", ""}, {R::WindowDrop, "lone.foct", ""}}},
      {"nor on the File tab after a Load Data answered No",
       {{R::FileTab, "eye.foct", ""}, {R::Edit, "", ""}, {R::FileTab, "next.foct", "", false}, {R::FileTab, "lone.foct", ""}}},
      {"a workspace OCT stays through drops of boundaries and OCTA",
       {{R::ListPick, "OCT", "wsvol"}, {R::WindowDrop, "eye.json", ""}, {R::WindowDrop, "next.ssada", ""}}},
      {"a workspace OCT dropped as ws. stays through a drop of boundaries",
       {{R::VariableDrop, "wsvol", "", true, 0}, {R::ButtonDrop, "marks.json", ""}}},
      {"workspace boundaries stay through a drop of an OCTA",
       {{R::FileTab, "eye.foct", ""}, {R::ListPick, "Seg", "wsrec"}, {R::WindowDrop, "next.ssada", ""}}},
      {"Load Data over workspace boundaries keeps the edit, asks nothing and leaves it unsaved",
       {{R::FileTab, "eye.foct", ""}, {R::ListPick, "Seg", "wsrec"}, {R::Edit, "", ""}, {R::FileTab, "", ""}}},
      {"a new OCT file takes no workspace boundaries",
       {{R::FileTab, "eye.foct", ""}, {R::ListPick, "Seg", "wsrec"}, {R::WindowDrop, "lone.foct", ""}}},
      {"Save proposes the OCT held, not one chosen but not loaded",
       {{R::FileTab, "eye.foct", ""}, {R::Save, "", "next.foct"}}},
      {"a folder's OCTA and boundaries share a stem", {{R::FileTab, "eye.foct", ""}, {R::FolderDrop, "odd", ""}}},
      {"the mirrored edit, saved and then written over, is asked about",
       {{R::FileTab, "eye.foct", ""}, {R::WindowDrop, "mirrored.json", ""}, {R::Edit, "", ""}, {R::Save, "", ""},
        {R::WindowDrop, "eye.json", ""}, {R::Edit, "", ""}, {R::Save, "over", ""},
        {R::FileTab, "next.foct", "", false}}},
      {"a workspace OCT dropped keeps the OCTA and boundaries held",
       {{R::FileTab, "eye.foct", ""}, {R::VariableDrop, "wsvol", "", true, 0}}},
      {"a workspace OCTA picked keeps the OCT and boundaries held",
       {{R::FileTab, "eye.foct", ""}, {R::ListPick, "OCTA", "wsvol"}}},
      {"workspace boundaries of another scan are drawn in no view",
       {{R::FileTab, "eye.foct", "marks.json"}, {R::Transpose, "", ""}, {R::VariableDrop, "wsrec3", "", true, 0}}},
      {"nor are the boundaries held when a workspace OCT of another shape joins them",
       {{R::FileTab, "lone.foct", "marks.json"}, {R::VariableDrop, "wsbig", "", true, 0}, {R::Transpose, "", ""}}},
      {"a load with no volume on show clears what the views drew before",
       {{R::ListPick, "OCT", "wsvol"}, {R::ListPick, "OCT", ""}, {R::ButtonDrop, "larger.json", ""}}},
  };
  for (const auto& [name, steps] : cases) EXPECT_EQ(drive(steps).toStdString(), "") << name;
}

#ifdef VARNEL_HAS_VTK
// A few seeds again on a shown window whose workspace draws its live 3-D
// view (on a display with OpenGL), scans of several shapes coming and going,
// the view left to rest after each step: its surfaces made ahead, or, with
// All Curves on (odd seeds), drawn. The same checks hold, and the window
// lives on.
class IntakeSequencesLive3D : public IntakeSequences {
 protected:
  QString driveLive(const std::vector<Step>& steps, bool allCurves) {
    start();
    s->ws().drawsOnTabChange = true;
    StrataEditor& ws = s->ws();
    if (!ws.glView) return "no 3-D view";
    // Whether the view comes to rest at full detail must not depend on how busy the machine is.
    ws.scene3d->setClock(std::make_shared<ModelClock>());
    w().resize(1000, 700);
    w().show();
    if (!QTest::qWaitForWindowExposed(&w())) return "the window never showed";
    if (allCurves) ws.ui.checkBox_all_curves_3d->click();
    // At rest: the picture complete, and the rest's own steps (surfaces made
    // ahead) done, its timer no longer waiting for them.
    const auto rested = [&] {
      return !ws.glView->renderRequested() && !ws.surfacesBeingMade() && ws.scene3d->drewFullDetail() &&
             !ws.restTimer().isActive();
    };
    return drive(
        steps,
        [&]() -> QString {
          if (!QTest::qWaitFor(rested, 10000)) return "the 3-D view never came to rest";
          return {};
        },
        false);
  }
};

TEST_F(IntakeSequencesLive3D, EveryStepLeavesTheFieldsNamingTheDataHeldWithTheViewLive) {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs a display with OpenGL";
  for (unsigned seed : {2U, 3U, 6U, 7U}) {
    const QString violation = driveLive(sequence(seed), seed % 2 == 1);
    EXPECT_TRUE(violation.isEmpty()) << "seed " << seed << ":\n  " << violation.toStdString();
  }
}
#endif

}  // namespace
}  // namespace scan_studio::testing
