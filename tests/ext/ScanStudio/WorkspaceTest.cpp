// The main window and the host workspace: the data-source lists, the export
// names and the export, and variables dragged in as "ws.<name>".
#include <QLabel>

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "host/gui/CurveEditorPlot.h"
#include "tests/ext/ScanStudio/DropTestSupport.h"

namespace scan_studio::testing {
namespace {

using varnel::NdArray;
using Shape3 = std::array<std::int64_t, 3>;

// Collects every item text of a combo box, the prompt at index 0 included.
QStringList items(const QComboBox* list) {
  QStringList out;
  for (int i = 0; i < list->count(); ++i) out << list->itemText(i);
  return out;
}

varnel::Value wrapped(varnel::Value inner) {
  varnel::Dict d;
  d.set("curve", std::move(inner));
  return d;
}

class WorkspaceLists : public ::testing::Test, public HostedWindow {};

// The OCT and OCTA lists take 3D arrays, and the segmentation list takes records, bare or wrapped
// under "curve". A 2D array and a wrapped number appear in no list. "a_last" after "vol" shows the
// workspace's order, not alphabetical. A refresh leaves the loaded volume and record as they were.
TEST_F(WorkspaceLists, RefreshSortsVariablesByKindInWorkspaceOrder) {
  loadScan(w(), indexVolume(3, 10, 8));
  const auto oct = w().oct_data_raw;
  const auto record = w().gCurve_data;
  setVariable("vol", phantomVolume(2, 16, 12));
  setVariable("flat", NdArray(varnel::DType::Float32, {16, 12}));
  setVariable("rec", phantomRecord(2, 16, 12).toValue());
  setVariable("wrapped", wrapped(phantomRecord(2, 16, 12).toValue()));
  setVariable("bad", wrapped(5));
  setVariable("a_last", NdArray(varnel::DType::UInt8, {1, 2, 3}));
  w().ui.pushButton_refreshDatalist->click();
  EXPECT_EQ(items(w().ui.comboBox_OCT), (QStringList{"Select OCT Data", "vol", "a_last"}));
  EXPECT_EQ(items(w().ui.comboBox_OCTA), (QStringList{"Select OCTA Data", "vol", "a_last"}));
  EXPECT_EQ(items(w().ui.comboBox_Seg), (QStringList{"Select Segmentation Data", "rec", "wrapped"}));
  EXPECT_EQ(w().oct_data_raw, oct) << "a refresh picks nothing";
  EXPECT_EQ(w().gCurve_data, record);

  // Without a host window nothing is listed, even with a workspace manager.
  TestWindow orphan(nullptr, context.get());
  orphan._update_datasource_dropdown();
  EXPECT_EQ(orphan.ui.comboBox_OCT->count(), 1);
  EXPECT_EQ(orphan.ui.comboBox_Seg->count(), 1);
}

// Picking "vol" displays a (2, 16, 12) variable. The store keeps its records for the earlier (3,
// 10, 8) scan, and the shown record is still the old one.
TEST_F(WorkspaceLists, VolumePickTakesTheVariableAndKeepsAStoreOfAnotherSize) {
  loadScan(w(), indexVolume(3, 10, 8));
  const auto held = w().held_scan.store.records->at("None_012");
  setVariable("vol", phantomVolume(2, 16, 12));
  w().ui.pushButton_refreshDatalist->click();
  w().ui.comboBox_OCT->setCurrentText("vol");
  ASSERT_NE(w().oct_data_raw, nullptr);
  EXPECT_TRUE(w().oct_data_raw->sharesBufferWith(workspace().get_workspace_data().at("vol").asArray()))
      << "a pick takes the variable without copying";
  EXPECT_EQ(w().volume_size, (Shape3{2, 16, 12}));
  EXPECT_EQ(w().held_scan.store.records->volume_size, (Shape3{3, 10, 8}));
  EXPECT_EQ(w().gCurve_data, held);
  EXPECT_EQ(w().ui.lineEdit_totalFrame->text(), "2");
  EXPECT_EQ(w().oct_data_range, (std::array<double, 2>{0, 7000 + 10 + 11}));

  // The prompt clears the displayed volume only; an OCTA pick of the same shape shows it again.
  w().ui.comboBox_OCT->setCurrentIndex(0);
  EXPECT_EQ(w().oct_data, nullptr);
  EXPECT_NE(w().oct_data_raw, nullptr);
  w().ui.comboBox_OCTA->setCurrentText("vol");
  EXPECT_NE(w().oct_data, nullptr);
}

// A record built for order 0,2,1 sets the permute selector to that order and is stored under
// None_021. The picked (2, 16, 12) volume then displays as (2, 12, 16).
TEST_F(WorkspaceLists, SegmentationPickFollowsTheRecordsOrientation) {
  setVariable("vol", phantomVolume(2, 16, 12));
  const varnel::CurveRecord record = phantomRecord(2, 16, 12, "0,2,1");
  setVariable("rec", wrapped(record.toValue()));
  w().ui.pushButton_refreshDatalist->click();
  w().ui.comboBox_OCT->setCurrentText("vol");
  w().ui.comboBox_Seg->setCurrentText("rec");
  EXPECT_EQ(w().ui.comboBox_permute->currentText(), "0,2,1");
  EXPECT_EQ(w().gCurve_data->toValue(), record.toValue());
  EXPECT_EQ(w().held_scan.store.records->at("None_021"), w().gCurve_data);
  EXPECT_EQ(w().oct_data->shape(), (varnel::Shape{2, 12, 16}));

  // The prompt gives zero boundaries, which the transforms replace by the store's record again.
  ws().calls.clear();
  w().ui.comboBox_Seg->setCurrentIndex(0);
  EXPECT_EQ(w().gCurve_data, w().held_scan.store.records->at("None_021"));
  EXPECT_GT(ws().count(RecordingStrataEditor::Call::TabChanged), 0) << "the transforms ran";

  // Without a volume nothing replaces them.
  TestWindow bare(&host, context.get());
  // Records this second window's dialogs, as dialogs does for the fixture's window.
  DialogRecorder bareDialogs(bare);
  bare.ui.comboBox_Seg->setCurrentText("rec");
  ASSERT_EQ(bare.gCurve_data->toValue(), record.toValue());
  bare.ui.comboBox_Seg->setCurrentIndex(0);
  // With no volume loaded, the prompt leaves a zero-filled record sized (1, 1, 1).
  EXPECT_EQ(bare.gCurve_data->volume_size, (Shape3{1, 1, 1}));
  EXPECT_EQ(bare.gCurve_data->curve("ILM")->get(0), 0.0);
}

// Each case holds one modality at (3, 10, 8) and offers the (2, 16, 12) "vol" as the other, once
// by list pick and once by drop. A single Data Mismatch message refuses it. Nothing held changes,
// neither the store's size nor the list selections.
TEST_F(WorkspaceLists, VolumeOfAnotherShapeThanTheOtherModalityIsRefusedOnPickAndDrop) {
  setVariable("vol", phantomVolume(2, 16, 12));
  w().ui.pushButton_refreshDatalist->click();
  // Answers a drop's type question with its first choice, OCT.
  dialogs.chooseAnswer = 0;
  const struct {
    bool octHeld;
    std::function<void()> road;
    const char* text;
  } cases[] = {
      {true, [&] { w().ui.comboBox_OCTA->setCurrentText("vol"); },
       "The OCTA volume 'vol' of shape (2, 16, 12) does not match the OCT volume of shape (3, 10, 8); it is not loaded."},
      {false, [&] { dragAndDrop(w().ui.centralwidget, *textPayload("ws.vol")); },
       "The OCT volume 'vol' of shape (2, 16, 12) does not match the OCTA volume of shape (3, 10, 8); it is not loaded."},
  };
  // A variable of the held shape (3, 10, 8), used as the OCTA in the drop case.
  setVariable("small", indexVolume(3, 10, 8)->copy());
  w().ui.pushButton_refreshDatalist->click();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A new OCT keeps only an OCTA from the workspace: that one is picked from the list.
    loadScan(w(), c.octHeld ? indexVolume(3, 10, 8) : nullptr, c.octHeld ? nullptr : indexVolume(3, 10, 8));
    // In the drop case the OCTA comes from the list, so the OCTA list is expected to still show
    // "small" at the end.
    if (!c.octHeld) w().ui.comboBox_OCTA->setCurrentText("small");
    const auto oct = w().oct_data_raw;
    const auto octa = w().octa_data_raw;
    const auto record = w().gCurve_data;
    dialogs.messages.clear();
    c.road();
    ASSERT_EQ(dialogs.messages.size(), 1u);
    EXPECT_EQ(dialogs.messages[0].title, "Data Mismatch");
    EXPECT_EQ(dialogs.messages[0].text, c.text);
    EXPECT_EQ(w().oct_data_raw, oct);
    EXPECT_EQ(w().octa_data_raw, octa);
    EXPECT_EQ(w().gCurve_data, record);
    EXPECT_EQ(w().held_scan.store.records->volume_size, (Shape3{3, 10, 8}));
    EXPECT_EQ(w().ui.comboBox_OCT->currentIndex(), 0) << "the lists name no variable they did not load";
    EXPECT_EQ(w().ui.comboBox_OCTA->currentText(), c.octHeld ? "Select OCTA Data" : "small");
  }
}

// ---------------------------------------------------------------- export

class Export : public ::testing::Test, public HostedWindow {};

// The name fields turn text into valid names. Blanks and dashes become underscores, so "my scan-1"
// gives "my_scan_1". A leading digit gets an underscore in front, so "2nd" gives "_2nd". An
// emptied field falls back to its default. A reset for new data restores all three defaults.
TEST_F(Export, NameFieldsHoldValidNames) {
  w().ui.lineEdit_transfer_oct_name->setText("my scan-1");
  EXPECT_EQ(w().ui.lineEdit_transfer_oct_name->text(), "my_scan_1");
  w().ui.lineEdit_transfer_octa_name->clear();
  EXPECT_EQ(w().ui.lineEdit_transfer_octa_name->text(), "octa_data");
  w().ui.lineEdit_transfer_seg_name->setText("2nd");
  EXPECT_EQ(w().ui.lineEdit_transfer_seg_name->text(), "_2nd");

  w()._reset_for_new_data(true);
  EXPECT_EQ(w().ui.lineEdit_transfer_oct_name->text(), "oct_data");
  EXPECT_EQ(w().ui.lineEdit_transfer_octa_name->text(), "octa_data");
  EXPECT_EQ(w().ui.lineEdit_transfer_seg_name->text(), "seg_data");
}

// An exported volume is a copy in the loaded orientation even while 1,0,2 is shown. Exporting
// refreshes the lists and leaves the prompt selected. A segmentation export is a deep copy of the
// shown record, carrying its permute text.
TEST_F(Export, VolumesGoAsLoadedAndRecordsAsDeepCopies) {
  loadScan(w(), indexVolume(2, 16, 12), indexVolume(2, 16, 12));
  w().ui.comboBox_permute->setCurrentText("1,0,2");
  w().ui.lineEdit_transfer_oct_name->setText("eye_oct");
  w().ui.pushButton_transfer_oct->click();
  const varnel::Dict after = workspace().get_workspace_data();
  ASSERT_TRUE(after.contains("eye_oct"));
  EXPECT_EQ(after.at("eye_oct").asArray(), *w().oct_data_raw) << "in the loaded orientation";
  EXPECT_FALSE(after.at("eye_oct").asArray().sharesBufferWith(*w().oct_data_raw));
  EXPECT_EQ(items(w().ui.comboBox_OCT), (QStringList{"Select OCT Data", "eye_oct"})) << "the lists were refreshed";
  EXPECT_EQ(w().ui.comboBox_OCT->currentIndex(), 0);

  // The record of the shown orientation, unaffected by later edits (made on a curve of its own, not the zero block).
  w().gCurve_data->curve("ILM")->set(1, 3.0);
  w().ui.pushButton_transfer_seg->click();
  const varnel::Value exported = workspace().get_workspace_data().at("seg_data");
  EXPECT_EQ(exported.asDict().at("permute").asText(), "1,0,2");
  EXPECT_EQ(exported, w().gCurve_data->toValue());
  // Reads ILM element 0 of the exported record back from the workspace on each call.
  const auto exportedILM = [&] {
    return workspace().get_workspace_data().at("seg_data").asDict().at("curves").asDict().at("ILM").asArray().get(0);
  };
  const double before = exportedILM();
  // An edit made after the export must not reach the exported copy.
  w().gCurve_data->curve("ILM")->set(0, 42.0);
  EXPECT_EQ(exportedILM(), before);

  // A second export under the same name replaces the first.
  w().ui.lineEdit_transfer_octa_name->setText("eye_oct");
  w().ui.pushButton_transfer_octa->click();
  EXPECT_EQ(workspace().get_workspace_data().at("eye_oct").asArray(), *w().octa_data_raw);
  // Only eye_oct and seg_data remain, since the OCTA export overwrote eye_oct.
  EXPECT_EQ(workspace().get_workspace_data().size(), 2u);
}

// With nothing loaded, each export button only sets its status message, and workspaceChanged is
// never emitted.
TEST_F(Export, NothingToExportTouchesNoWorkspace) {
  int changes = 0;
  QObject::connect(&workspace(), &varnel::WorkspaceManager::workspaceChanged, [&] { ++changes; });
  const std::pair<QPushButton*, const char*> rows[] = {{w().ui.pushButton_transfer_oct, "No OCT data to transfer"},
                                                       {w().ui.pushButton_transfer_octa, "No OCTA data to transfer"},
                                                       {w().ui.pushButton_transfer_seg, "No segmentation data to transfer"}};
  for (const auto& [button, message] : rows) {
    button->click();
    EXPECT_EQ(status(), message);
  }
  EXPECT_EQ(changes, 0);
}

// Without a context the export goes to the host window as one update tagged StrataEditor. That
// update carries the whole workspace, the earlier "kept" entry included. With neither a host nor a
// context, a Warning titled Workspace Not Available is shown.
TEST(ExportWithoutContext, HostWindowReceivesItOrTheUserIsWarned) {
  FakeHostWindow host;
  TestWindow hosted(&host, nullptr);
  DialogRecorder hostedDialogs(hosted);
  loadScan(hosted, indexVolume(2, 4, 3));
  host.data.set("kept", 1);
  hosted.ui.pushButton_transfer_oct->click();
  ASSERT_EQ(host.updates.size(), 1u);
  EXPECT_EQ(host.updates[0].second, "StrataEditor");
  EXPECT_TRUE(host.updates[0].first.contains("kept")) << "the whole workspace goes back with the new variable";
  EXPECT_EQ(host.data.at("oct_data").asArray(), *hosted.oct_data_raw);
  EXPECT_TRUE(hostedDialogs.messages.empty());

  TestWindow alone(nullptr, nullptr);
  DialogRecorder aloneDialogs(alone);
  loadScan(alone, indexVolume(2, 4, 3));
  alone.ui.pushButton_transfer_seg->click();
  ASSERT_EQ(aloneDialogs.messages.size(), 1u);
  EXPECT_EQ(aloneDialogs.messages[0].icon, QMessageBox::Warning);
  EXPECT_EQ(aloneDialogs.messages[0].title, "Workspace Not Available");
}

// ---------------------------------------------------------------- variables dropped on the window

class VariableDrop : public ::testing::Test, public HostedWindow {
 protected:
  // Drops the text "ws.<name>" on the central widget, the form in which a workspace variable is
  // dragged in.
  DropResult dropVariable(const QString& name) { return dragAndDrop(w().ui.centralwidget, *textPayload("ws." + name)); }
};

// Each unusable variable is refused with one message naming the problem, and leaves the loaded
// volume and record unchanged. Last, the variables set here are removed and the host's data
// emptied. A drop on a fresh window then reports the workspace as unavailable rather than the
// variable as missing.
TEST_F(VariableDrop, UnusableVariablesAreExplainedAndChangeNothing) {
  loadScan(w(), indexVolume(3, 10, 8));
  const auto oct = w().oct_data_raw;
  const auto record = w().gCurve_data;
  setVariable("flat", NdArray(varnel::DType::UInt8, {496, 512}));
  setVariable("names", varnel::List{varnel::Value("a")});
  setVariable("notes", varnel::Dict{});
  struct Case {
    const char* name;
    const char* title;
    const char* textEnd;
  };
  const Case cases[] = {
      {"missing", "Variable Not Found", "No variable named 'missing' in the workspace"},
      {"flat", "Invalid Array Dimensions", "Got: 2D array with shape (496, 512)"},
      {"names", "Invalid Data Type", "Got: list"},
      {"notes", "Invalid Segmentation Data", "Missing required fields for segmentation."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dialogs.messages.clear();
    const DropResult result = dropVariable(c.name);
    // Drag enter accepts the text even for a missing variable, and each refusal happens at the
    // drop.
    EXPECT_TRUE(result.enterAccepted);
    EXPECT_FALSE(result.dropAccepted);
    ASSERT_EQ(dialogs.messages.size(), 1u);
    EXPECT_EQ(dialogs.messages[0].title, c.title);
    EXPECT_TRUE(dialogs.messages[0].text.endsWith(c.textEnd)) << dialogs.messages[0].text.toStdString();
    EXPECT_EQ(w().oct_data_raw, oct);
    EXPECT_EQ(w().gCurve_data, record);
    EXPECT_TRUE(status().isEmpty()) << "the hint is gone";
  }

  TestWindow empty(&host, context.get());
  DialogRecorder emptyDialogs(empty);
  host.data = {};
  workspace().remove_variable("flat");
  workspace().remove_variable("names");
  workspace().remove_variable("notes");
  dragAndDrop(empty.ui.centralwidget, *textPayload("ws.anything"));
  ASSERT_EQ(emptyDialogs.messages.size(), 1u);
  EXPECT_EQ(emptyDialogs.messages[0].title, "Workspace Not Available");
  EXPECT_EQ(emptyDialogs.messages[0].text, "Cannot access workspace data.");
}

// Declining the question refuses the drop and creates no store. On yes the record becomes the
// shown one, and the selectors take its permute and flip. The seg name field takes the variable's
// name. The store gets 18 entries: six axis orders times three flip choices.
TEST_F(VariableDrop, RecordLoadsIntoAFullStoreOnYes) {
  const varnel::CurveRecord record = phantomRecord(2, 16, 12, "0,2,1", "Left-Right");
  setVariable("marks", wrapped(record.toValue()));
  dialogs.answerYes = false;
  EXPECT_FALSE(dropVariable("marks").dropAccepted);
  EXPECT_FALSE(w().held_scan.store.records.has_value());

  dialogs.answerYes = true;
  EXPECT_TRUE(dropVariable("marks").dropAccepted);
  // One question per drop, and the text of the second is checked.
  ASSERT_EQ(dialogs.questions.size(), 2u);
  EXPECT_EQ(dialogs.questions[1], "Variable 'marks' is segmentation data.\n\nLoad as segmentation?");
  EXPECT_EQ(w().gCurve_data->toValue(), record.toValue());
  EXPECT_EQ(w().held_scan.store.records->size(), 18u) << "every orientation the selectors offer";
  EXPECT_EQ(w().ui.comboBox_permute->currentText(), "0,2,1");
  EXPECT_EQ(w().ui.comboBox_flip->currentText(), "Left-Right");
  EXPECT_EQ(w().ui.lineEdit_transfer_seg_name->text(), "marks");
  EXPECT_EQ(status(), "Loaded segmentation data from 'marks'");

  // The volume dropped next is shown with these boundaries: every orientation key is there.
  setVariable("vol", phantomVolume(2, 16, 12));
  dialogs.chooseAnswer = 0;
  EXPECT_TRUE(dropVariable("vol").dropAccepted);
  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_EQ(w().gCurve_data->toValue(), record.toValue());
  // The dropped (2, 16, 12) volume under order 0,2,1 displays as (2, 12, 16).
  EXPECT_EQ(w().oct_data->shape(), (varnel::Shape{2, 12, 16}));
}

// The type question offers OCT, OCTA and Strata. -1 cancels with nothing loaded, 1 loads as OCTA
// and 0 as OCT. Unlike a list pick, a dropped array is copied. An OCT of the same shape keeps the
// OCTA already held.
TEST_F(VariableDrop, ArraysAsOctOctaOrCancel) {
  setVariable("flow", phantomVolume(2, 16, 12, 3));
  setVariable("vol", phantomVolume(2, 16, 12));
  dialogs.chooseAnswer = -1;
  EXPECT_FALSE(dropVariable("vol").dropAccepted);
  ASSERT_EQ(dialogs.choices.size(), 1u);
  EXPECT_EQ(dialogs.choices[0].title, "Select Data Type");
  EXPECT_EQ(dialogs.choices[0].text,
            "Variable 'vol' is a 3D numpy array.\nShape: (2, 16, 12)\nData type: uint16\n\nWhich type of data is this?");
  EXPECT_EQ(dialogs.choices[0].choices, (QStringList{"OCT", "OCTA", "Strata"}));
  EXPECT_EQ(w().oct_data_raw, nullptr);

  dialogs.chooseAnswer = 1;
  EXPECT_TRUE(dropVariable("flow").dropAccepted);
  EXPECT_EQ(w().volume_size, (Shape3{2, 16, 12}));
  EXPECT_EQ(w().gCurve_data, w().held_scan.store.records->at("None_012"));
  EXPECT_EQ(w().ui.lineEdit_transfer_octa_name->text(), "flow");
  EXPECT_EQ(status(), "Loaded OCTA data from 'flow'");

  dialogs.chooseAnswer = 0;
  EXPECT_TRUE(dropVariable("vol").dropAccepted);
  ASSERT_NE(w().oct_data_raw, nullptr);
  EXPECT_EQ(*w().oct_data_raw, phantomVolume(2, 16, 12));
  EXPECT_FALSE(w().oct_data_raw->sharesBufferWith(workspace().get_workspace_data().at("vol").asArray()))
      << "the window keeps its own copy";
  EXPECT_NE(w().octa_data_raw, nullptr);
  EXPECT_EQ(w().oct_data_range, (std::array<double, 2>{0, 7000 + 10 + 11}));
  EXPECT_EQ(status(), "Loaded OCT data from 'vol'");

  // An array that is no volume is refused before anything changes.
  const auto held = w().oct_data_raw;
  // A zero-length first axis gives a Load Error and leaves the OCT and its export name as they
  // were.
  setVariable("hollow", NdArray(varnel::DType::UInt8, {0, 16, 12}));
  EXPECT_FALSE(dropVariable("hollow").dropAccepted);
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].title, "Load Error");
  EXPECT_TRUE(dialogs.messages[0].text.startsWith("Failed to load variable 'hollow':\n")) << dialogs.messages[0].text.toStdString();
  EXPECT_EQ(w().oct_data_raw, held);
  EXPECT_EQ(w().ui.lineEdit_transfer_oct_name->text(), "vol");
}

// Labels of the models' convention for a volume as shown: boundary k on row k + 1 + frame.
NdArray labelVolume(std::int64_t frames, std::int64_t rows, std::int64_t columns) {
  // Each element is its row minus its frame, clamped to 0..14. For example, frame 1 row 3 gives
  // label 2, and row 0 of any frame gives 0.
  NdArray labels(varnel::DType::UInt8, {frames, rows, columns});
  for (std::int64_t f = 0; f < frames; ++f)
    for (std::int64_t r = 0; r < rows; ++r)
      for (std::int64_t c = 0; c < columns; ++c)
        labels.set((f * rows + r) * columns + c, static_cast<double>(std::clamp<std::int64_t>(r - f, 0, 14)));
  return labels;
}

// The whole text after "ws." is the name, so "vol\n" is not "vol". The variable is not found and
// no type question is asked.
TEST_F(VariableDrop, NameIsTakenAsDroppedBlanksAndLineBreaksIncluded) {
  setVariable("vol", phantomVolume(2, 16, 12));
  EXPECT_FALSE(dropVariable("vol\n").dropAccepted);
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].title, "Variable Not Found");
  EXPECT_TRUE(dialogs.messages[0].text.startsWith("Variable 'vol\n' not found in workspace.\n"));
  EXPECT_TRUE(dialogs.choices.empty());
}

// Labels dropped while Up-Down is shown become the record under the 0,1,2 Up-Down key, with flip
// Up-Down. The identity record stays in the store unchanged.
TEST_F(VariableDrop, StrataUnderAFlipIsStoredForThatOrientation) {
  loadScan(w(), indexVolume(3, 10, 8));
  const auto identity = w().gCurve_data;
  w().ui.comboBox_flip->setCurrentText("Up-Down");
  setVariable("labels", labelVolume(3, 10, 8));
  dialogs.chooseAnswer = 2;
  EXPECT_TRUE(dropVariable("labels").dropAccepted);
  const std::string key = varnel::DataProcessing::generate_curve_dict_key("0,1,2", "Up-Down");
  EXPECT_EQ(w().gCurve_data, w().held_scan.store.records->at(key));
  EXPECT_EQ(w().gCurve_data->flip, "Up-Down");
  EXPECT_EQ(w().ui.comboBox_flip->currentText(), "Up-Down");
  EXPECT_EQ(w().held_scan.store.records->at("None_012"), identity);
}

// With nothing loaded, (2, 20, 6) labels make a record of that size in a full 18-entry store. With
// six columns per frame, curve index 6 + 0 is frame 1, column 0.
TEST_F(VariableDrop, StrataIsSizedByTheLabelsAndMustFitTheScan) {
  setVariable("labels", labelVolume(2, 20, 6));
  dialogs.chooseAnswer = 2;
  EXPECT_TRUE(dropVariable("labels").dropAccepted);
  ASSERT_NE(w().gCurve_data, nullptr);
  EXPECT_EQ(w().gCurve_data->volume_size, (Shape3{2, 20, 6}));
  EXPECT_EQ(w().gCurve_data->curve("ILM")->get(6 + 0), 3.0) << "frame 1: boundary 1 on row 1 + 1 + 1";
  EXPECT_EQ(w().held_scan.store.records->size(), 18u);
  EXPECT_EQ(status(), "Converted layer segmentation 'labels' to curve data");

  // Labels that do not fit the loaded scan are refused before anything changes.
  loadScan(w(), indexVolume(3, 10, 8));
  const auto record = w().gCurve_data;
  EXPECT_FALSE(dropVariable("labels").dropAccepted);
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].title, "Conversion Error");
  EXPECT_TRUE(dialogs.messages[0].text.startsWith("Failed to convert variable 'labels' to curve data:\n"));
  EXPECT_EQ(w().gCurve_data, record);
  EXPECT_EQ(w().held_scan.store.records->volume_size, (Shape3{3, 10, 8}));

  // Labels of the scan as shown in another axis order belong to it, under that orientation.
  w().ui.comboBox_permute->setCurrentText("0,2,1");
  // Labels of shape (3, 8, 10) fit the (3, 10, 8) scan as shown under 0,2,1. So the record keeps
  // the loaded size and goes under None_021.
  setVariable("shown", labelVolume(3, 8, 10));
  EXPECT_TRUE(dropVariable("shown").dropAccepted);
  EXPECT_EQ(w().gCurve_data->volume_size, (Shape3{3, 10, 8}));
  EXPECT_EQ(w().gCurve_data, w().held_scan.store.records->at("None_021"));
  EXPECT_EQ(w().held_scan.store.records->at("None_012"), record) << "the other orientations stay";
}

// An edit reaches only the record the views draw: boundaries of another
// volume size, held after a variable drop and drawn nowhere, take no edit
// from B-frame B and hold no unsaved edit; boundaries that fit take it.
TEST_F(VariableDrop, EditsReachOnlyTheRecordTheViewsDraw) {
  // Loads a (2, 16, 12) volume by dropping a file, as a user opens a scan.
  dragAndDrop(w().ui.centralwidget, *urlPayload({files.volume("eye.foct", phantomVolume(2, 16, 12))}));
  ASSERT_NE(w().oct_data_raw, nullptr);
  // An edit as B-frame B reports it: a row as long as the held record's, on its
  // first frame, so that nothing but the record's size keeps it out.
  const auto edit = [&](std::int64_t columns) {
    w().ui.spinBox_frameIdx->setValue(1);
    emit ws().bframe_plot_b->sigCurveChanged(1, NdArray::full(varnel::DType::Float32, {columns}, 5.0));
    emit ws().bframe_plot_b->sigControlPointChanged(1, {0, static_cast<int>(columns)});
  };
  const struct {
    const char* variable;
    Shape3 size;
    bool drawn;
  } cases[] = {{"other", {3, 10, 8}, false}, {"own", {2, 16, 12}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    setVariable(c.variable, wrapped(phantomRecord(c.size[0], c.size[1], c.size[2]).toValue()));
    ASSERT_TRUE(dropVariable(c.variable).dropAccepted);
    ASSERT_EQ(w().gCurve_data->volume_size, c.size);
    ASSERT_EQ(w().drawnRecord() != nullptr, c.drawn);
    // The edit writes into the layers in place: compare with copies.
    varnel::CurveRecord before = *w().gCurve_data;
    for (auto& [key, curve] : before.curves) curve = curve.copy();
    edit(c.size[2]);
    // Only the drawn record takes the edit, marks the store unsaved and makes closing lose edits.
    EXPECT_EQ(w().gCurve_data->toValue() != before.toValue(), c.drawn);
    EXPECT_EQ(static_cast<bool>(w().held_scan.store.unsaved), c.drawn);
    EXPECT_EQ(w().held_scan.closeLosesEdits(), c.drawn);
  }
}

// An OCT and a record exported from one window under the default names oct_data and seg_data drop
// into a second window on the same workspace. They arrive with no message, the EZ edit included.
TEST_F(VariableDrop, ExportedDataDragsBackIn) {
  loadScan(w(), indexVolume(2, 16, 12));
  w().gCurve_data->curve("EZ")->set(4, 9.0);
  w().ui.pushButton_transfer_oct->click();
  w().ui.pushButton_transfer_seg->click();
  const varnel::Value exported = w().gCurve_data->toValue();

  TestWindow other(&host, context.get());
  DialogRecorder otherDialogs(other);
  otherDialogs.chooseAnswer = 0;
  EXPECT_TRUE(dragAndDrop(other.ui.centralwidget, *textPayload("ws.oct_data")).dropAccepted);
  EXPECT_TRUE(dragAndDrop(other.ui.centralwidget, *textPayload("ws.seg_data")).dropAccepted);
  EXPECT_EQ(*other.oct_data_raw, *w().oct_data_raw);
  EXPECT_EQ(other.gCurve_data->toValue(), exported);
  EXPECT_TRUE(otherDialogs.messages.empty());
}

}  // namespace
}  // namespace scan_studio::testing
