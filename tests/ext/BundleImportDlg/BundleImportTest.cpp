/*
 * Drives the bundle import dialog through its generated form, its static tree-listing helpers and
 * its interactive flows: opening .mat and .vrn group files by constructor path, typing, pasting,
 * Enter and Browse; picking entries by mouse click in the three source lists; refusing OK for
 * unusable picks; and reporting bad files. GroupFiles writes real group files into a temporary
 * folder, and Dialog builds a BundleImportClass with prompts that are recorded rather than shown.
 * Tests inspect `messages`, `browses` and the dialog's public ui, dataset and selected_* members.
 * The long-read test installs a BackgroundRead hook and clicks Cancel on the progress box from a
 * timer.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QListView>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <thread>
#include <vector>

#include "host/core/VrnCodec.h"
#include "host/utils/DataProcessing.h"
#include "tests/ext/RecordedPrompts.h"
#include "tests/host/utils/FileFixtures.h"
#include "ui_BundleImportDlg.h"
#include "varnel_ext_scan_studio/BackgroundRead.h"
#include "varnel_ext_scan_studio/BundleImportDlg/BundleImportMain.h"

using scan_studio::BundleImportClass;
using scan_studio::TreeLine;
using varnel::Dict;
using varnel::NdArray;
using varnel::Value;

namespace {

// Calls set once per pair, in order, so nested trees can be written inline as literals.
Dict dictOf(std::initializer_list<std::pair<const char*, Value>> items) {
  Dict d;
  for (const auto& [k, v] : items) d.set(k, v);
  return d;
}

// The tree of the listing example: scan {oct, meta {ids {}, note}, extra {z}}, seg.
Value exampleTree() {
  // Covers an array, a nested dictionary, an empty dictionary, a text value and a zero-dimensional
  // array, with one entry after the last child of a branch and one top-level entry after a whole
  // subtree.
  return dictOf({{"scan", dictOf({{"oct", NdArray(varnel::DType::UInt8, {8, 640, 400})},
                                  {"meta", dictOf({{"ids", Dict{}}, {"note", Value("left eye")}})},
                                  {"extra", dictOf({{"z", NdArray(varnel::DType::Float64, {})}})}})},
                 {"seg", NdArray(varnel::DType::Float64, {14, 400})}});
}

// Keeps only each line's text, so a whole listing compares as one QStringList.
QStringList texts(const std::vector<TreeLine>& lines) {
  QStringList out;
  for (const auto& line : lines) out << line.text;
  return out;
}

// Group files in a temporary folder: a nested .mat written through matio and
// a .vrn written through our writer, holding a volume pair and a curve record.
struct GroupFiles {
  GroupFiles() {
    // oct is filled with 7 and octa with 9, so a check on the first element tells which array a
    // click picked.
    fixtures::MatVar scan = fixtures::MatVar::structOf(
        "scan", {fixtures::MatVar::of("oct", NdArray::full(varnel::DType::UInt8, {2, 8, 6}, 7)),
                 fixtures::MatVar::of("octa", NdArray::full(varnel::DType::UInt8, {2, 8, 6}, 9)),
                 fixtures::MatVar::textOf("note", "left eye")});
    // "flat" sits at the top level beside the "scan" struct, so the listing has one nested and one
    // plain entry.
    fixtures::writeMat(path("group.mat"), {scan, fixtures::MatVar::of("flat", NdArray(varnel::DType::Float64, {8, 6}))});

    Dict tree;
    // Both volumes have the same shape and differ only in fill, like the .mat pair.
    tree.set("volumes", dictOf({{"oct", NdArray::full(varnel::DType::Float32, {3, 10, 4}, 1)},
                                {"octa", NdArray::full(varnel::DType::Float32, {3, 10, 4}, 2)}}));
    // The curve record is stored through toValue and lists as a dictionary, so "curve [dict" is
    // the line that picks it.
    tree.set("curve", varnel::DataProcessing::create_zero_curve(3, 10, 4)->toValue());
    // A key holding a blank and a key holding a dot exercise paths that cannot be rebuilt by
    // splitting the field's text on dots.
    tree.set("odd key", dictOf({{"a.b", NdArray(varnel::DType::Float32, {1, 1, 1})}}));
    // A plain int gives a pick that no field accepts, for the type-refusal cases.
    tree.set("count", Value(3));
    varnel::vrn::writeFile(path("group.vrn"), tree);
    // A readable file whose extension is neither .vrn nor .mat.
    fixtures::writeBytes(path("notes.txt"), "hello");
  }
  // Members are built before the constructor body runs, so `dir` already exists when the
  // constructor writes through this; the folder and files live exactly as long as the GroupFiles
  // object.
  std::filesystem::path path(const char* name) const { return std::filesystem::path(dir.path().toStdString()) / name; }
  QString qpath(const char* name) const { return QString::fromStdString(path(name).string()); }
  QTemporaryDir dir;
};

// The dialog built on a path, with its message boxes and file chooser recorded.
struct Dialog : testsupport::RecordedPrompts {
  // The RecordedPrompts base is built before `dialog`, so prompts() is ready when the dialog takes
  // it; fileAnswer is set only afterwards, so it answers later Browse clicks, not anything during
  // construction.
  explicit Dialog(const QString& path = {}, const QString& browseAnswer = {})
      : dialog(nullptr, path, prompts()) {
    fileAnswer = browseAnswer;
  }
  // Reads each row's display text from the view's model; a model with no rows gives an empty list.
  QStringList lines(QListView* view) const {
    QStringList out;
    for (int r = 0; r < view->model()->rowCount(); ++r) out << view->model()->index(r, 0).data().toString();
    return out;
  }
  // Searches only the OCT list and matches by substring, returning the first hit or -1; the three
  // lists show the same lines, so the index serves for all of them.
  int row(const QString& startsWith) const {
    const QStringList all = lines(dialog.ui.listView_source_oct);
    for (int r = 0; r < all.size(); ++r)
      if (all[r].contains(startsWith)) return r;
    return -1;
  }
  void click(QListView* view, int r) {
    // A fatal assertion here returns only from click, so a missing line fails the test while the
    // caller keeps running.
    ASSERT_GE(r, 0);
    const QRect rect = view->visualRect(view->model()->index(r, 0));
    // A real mouse click on the row's centre, because the dialog picks on clicks and not on
    // keyboard moves of the current index.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, rect.center());
  }
  void clickLine(QListView* view, const QString& text) { click(view, row(text)); }
  // Goes through the OK button itself, so the dialog's own checks run rather than a direct
  // accept().
  void pressOk() { dialog.ui.buttonBox->button(QDialogButtonBox::Ok)->click(); }

  BundleImportClass dialog;
};

}  // namespace

// Uses only the generated Ui class on a plain QDialog, so the form's layout, texts and read-only
// flags are checked apart from the dialog's logic.
TEST(BundleImportForm, TreeAndTexts) {
  QDialog plain;
  Ui_BundleImportDlg f;
  f.setupUi(&plain);
  EXPECT_EQ(plain.objectName(), "BundleImportDlg");
  EXPECT_EQ(plain.size(), QSize(496, 343));
  EXPECT_TRUE(plain.isModal());
  EXPECT_EQ(plain.windowTitle(), "Dialog");
  EXPECT_EQ(f.label->text(), "File:");
  EXPECT_EQ(f.label_3->text(), "OCTA") << "no colon";
  EXPECT_EQ(f.pushButton_browser->text(), "...");
  EXPECT_TRUE(f.lineEdit_oct_field->isReadOnly() && f.lineEdit_octa_field->isReadOnly() && f.lineEdit_seg_field->isReadOnly());
  EXPECT_FALSE(f.lineEdit_filename->isReadOnly());
  // setupUi leaves the list views without a model; the dialog installs one.
  EXPECT_EQ(f.listView_source_oct->model(), nullptr);
  EXPECT_EQ(f.verticalLayout_4->count(), 3);
  EXPECT_EQ(f.horizontalLayout_5->count(), 3);
  // setupUi names the dialog only when it has no name yet, as the "mine" case shows.
  QDialog named;
  named.setObjectName("mine");
  Ui_BundleImportDlg g;
  g.setupUi(&named);
  EXPECT_EQ(named.objectName(), "mine");
}

TEST(NestedKeyTreeListing, LinesOfTheExample) {
  std::vector<TreeLine> lines;
  BundleImportClass::_extract_keys_recursive(exampleTree(), lines);
  // Children take "├── " or "└── " for the last one; below a last child the indent is four blanks,
  // otherwise "│   "; top-level lines have no prefix. Counts read "N items" even for one, and
  // shapes print as tuples, a 0-d array as "()".
  EXPECT_EQ(texts(lines), (QStringList{
                              QString::fromUtf8("🗄️ scan [dict, 3 items]"),
                              QString::fromUtf8("├── 🔢 oct [array uint8, (8, 640, 400)]"),
                              QString::fromUtf8("├── meta [dict, 2 items]"),
                              QString::fromUtf8("│   ├── ids [dict, 0 items]"),
                              QString::fromUtf8("│   └── 🔢 note [text, left eye]"),
                              QString::fromUtf8("└── extra [dict, 1 items]"),
                              QString::fromUtf8("    └── 🔢 z [array float64, ()]"),
                              QString::fromUtf8("seg [array float64, (14, 400)]"),
                          }));
  // keyPath holds every key from the root, so the fifth line, note under scan.meta, carries three
  // keys.
  EXPECT_EQ(lines[4].keyPath, (QStringList{"scan", "meta", "note"}));
  EXPECT_EQ(lines[7].keyPath, (QStringList{"seg"}));

  const Value tree = exampleTree();
  // The lookup walks the key path one dictionary level at a time, from the root.
  EXPECT_EQ(BundleImportClass::_get_nested_value(tree, {"scan", "extra", "z"})->asArray().ndim(), 0);
  EXPECT_TRUE(BundleImportClass::_get_nested_value(tree, {"scan", "meta", "ids"})->asDict().empty());
  // A missing key anywhere along the path gives nullptr.
  EXPECT_EQ(BundleImportClass::_get_nested_value(tree, {"scan", "nope"}), nullptr);
  // Stepping through a value that is not a dictionary also gives nullptr, while a non-dictionary
  // root throws.
  EXPECT_EQ(BundleImportClass::_get_nested_value(tree, {"seg", "x"}), nullptr) << "arrays have no fields";
  EXPECT_THROW(BundleImportClass::_get_nested_value(Value(3), {"a"}), std::invalid_argument);

  lines.clear();
  // An empty root dictionary lists nothing and does not throw.
  BundleImportClass::_extract_keys_recursive(Dict{}, lines);
  EXPECT_TRUE(lines.empty());
  // The root of a listing must be a dictionary; any other kind throws invalid_argument, and the
  // message names that kind.
  EXPECT_THROW(BundleImportClass::_extract_keys_recursive(Value("text"), lines), std::invalid_argument);
  try {
    BundleImportClass::_extract_keys_recursive(NdArray(varnel::DType::UInt8, {2, 2}), lines);
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "the content is an array, not a dictionary");
  }
}

TEST(NestedKeyTreeListing, SingleValuesAreWrittenWholeAndNestingIsBounded) {
  varnel::List list{Value(1), Value("a"), Value(2.5)};
  // A 5000-character text containing a newline, a mixed list and a bool test how single values are
  // printed.
  const Value tree = dictOf({{"long", Value(std::string(5000, 'x') + "\nend")}, {"items", list}, {"flag", Value(true)}});
  std::vector<TreeLine> lines;
  BundleImportClass::_extract_keys_recursive(tree, lines);
  ASSERT_EQ(lines.size(), 3u);
  // Long texts are neither cut short nor split at the newline, so one entry stays one line.
  EXPECT_TRUE(lines[0].text.endsWith("\nend]"));
  EXPECT_GT(lines[0].text.size(), 5000);
  // List items are printed inline, with text items quoted and numbers as written.
  EXPECT_EQ(lines[1].text, "items [list, [1, \"a\", 2.5]]");
  EXPECT_EQ(lines[2].text, "flag [bool, true]");

  Value deep = Dict{};
  // Each pass wraps the previous tree in one more dictionary, ending kMaxTreeDepth + 2 levels
  // deep, past the bound.
  for (int i = 0; i < BundleImportClass::kMaxTreeDepth + 2; ++i) deep = dictOf({{"d", deep}});
  lines.clear();
  // Too deep a tree ends the listing with runtime_error rather than recursing further.
  EXPECT_THROW(BundleImportClass::_extract_keys_recursive(deep, lines), std::runtime_error);
}

TEST(BundleImport, OpensANestedMatFileAndPicksByKeyPath) {
  GroupFiles files;
  Dialog d(files.qpath("group.mat"));
  // Opening through the constructor shows no box when the file reads.
  EXPECT_TRUE(d.messages.empty());
  EXPECT_EQ(d.dialog.ui.lineEdit_filename->text(), files.qpath("group.mat"));
  const QStringList lines = d.lines(d.dialog.ui.listView_source_oct);
  EXPECT_EQ(lines.first(), QString::fromUtf8("🗄️ scan [dict, 3 items]"));
  // All three source lists show the same listing of the one open file.
  EXPECT_EQ(lines, d.lines(d.dialog.ui.listView_source_octa));
  EXPECT_EQ(lines, d.lines(d.dialog.ui.listView_source_seg));
  EXPECT_TRUE(d.dialog.selected_oct_data.isNone() && d.dialog.selected_octa_data.isNone() &&
              d.dialog.selected_seg_data.isNone());

  d.clickLine(d.dialog.ui.listView_source_oct, "oct [array");
  d.clickLine(d.dialog.ui.listView_source_octa, "octa [array");
  // The field shows the picked line's key path joined with dots.
  EXPECT_EQ(d.dialog.ui.lineEdit_oct_field->text(), "scan.oct");
  EXPECT_EQ(d.dialog.ui.lineEdit_octa_field->text(), "scan.octa");
  EXPECT_EQ(d.dialog.selected_oct_data.asArray().shape(), (varnel::Shape{2, 8, 6}));
  // 9 is octa's fill, so the OCTA list picked scan.octa and not scan.oct.
  EXPECT_EQ(d.dialog.selected_octa_data.asArray().get(0), 9);

  // Keyboard moves pick nothing.
  d.dialog.ui.listView_source_seg->setCurrentIndex(d.dialog.ui.listView_source_seg->model()->index(0, 0));
  // Moving the current index by keyboard leaves the segmentation pick empty.
  QTest::keyClick(d.dialog.ui.listView_source_seg, Qt::Key_Down);
  EXPECT_TRUE(d.dialog.selected_seg_data.isNone());

  // An OCT and an OCTA pick with no segmentation is enough for OK.
  d.pressOk();
  EXPECT_EQ(d.dialog.result(), QDialog::Accepted);
}

TEST(BundleImport, VrnGroupWithRecordAndAwkwardKeys) {
  GroupFiles files;
  Dialog d(files.qpath("group.vrn"));
  ASSERT_TRUE(d.messages.empty());
  d.clickLine(d.dialog.ui.listView_source_oct, "oct [array");
  d.clickLine(d.dialog.ui.listView_source_seg, "curve [dict");
  // Clicking a dictionary line picks the whole dictionary, not its first entry.
  EXPECT_TRUE(d.dialog.selected_seg_data.isDict()) << "a dictionary line picks the whole dictionary";
  // Keys with a blank or a dot resolve to their own entry.
  d.clickLine(d.dialog.ui.listView_source_octa, "a.b [array");
  // Read back by splitting on dots, this text would name keys that do not exist, yet the pick
  // below is the nested 1x1x1 array.
  EXPECT_EQ(d.dialog.ui.lineEdit_octa_field->text(), "odd key.a.b");
  ASSERT_TRUE(d.dialog.selected_octa_data.isArray());
  EXPECT_EQ(d.dialog.selected_octa_data.asArray().shape(), (varnel::Shape{1, 1, 1}));
  d.pressOk();
  EXPECT_EQ(d.dialog.result(), QDialog::Accepted);
  EXPECT_TRUE(d.messages.empty());
}

TEST(BundleImport, OkAcceptsAnyUsableSelection) {
  GroupFiles files;
  struct Case {
    const char* oct;
    const char* octa;
    const char* seg;
    const char* problem;  // nullptr: accepted
  };
  // At least one pick is needed; OCT and OCTA picks must be arrays, and a segmentation pick must
  // be a curve record, so the volumes dictionary fails there just as it fails for OCT. Every
  // listed combination of usable picks is accepted.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "Please pick an OCT volume, an OCTA volume or a curve record."},
      {"count [int", nullptr, nullptr, "The OCT pick \"count\" is an int, not an image or volume."},
      {"volumes [dict", nullptr, nullptr, "is a dict, not an image or volume"},
      {"oct [array", "count [int", nullptr, "The OCTA pick"},
      {"oct [array", nullptr, "volumes [dict", "The segmentation pick \"volumes\" is a dict, not a curve record."},
      {"oct [array", nullptr, nullptr, nullptr},
      {"oct [array", "octa [array", "curve [dict", nullptr},
      {nullptr, "octa [array", nullptr, nullptr},
      {nullptr, nullptr, "curve [dict", nullptr},
      {nullptr, "octa [array", "curve [dict", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem ? c.problem : "accepted");
    Dialog d(files.qpath("group.vrn"));
    // Shown, so isVisible can tell a refused OK from an accepted one.
    d.dialog.show();
    if (c.oct) d.clickLine(d.dialog.ui.listView_source_oct, c.oct);
    if (c.octa) d.clickLine(d.dialog.ui.listView_source_octa, c.octa);
    if (c.seg) d.clickLine(d.dialog.ui.listView_source_seg, c.seg);
    d.pressOk();
    if (!c.problem) {
      EXPECT_EQ(d.dialog.result(), QDialog::Accepted);
      EXPECT_TRUE(d.messages.empty());
      continue;
    }
    // A refused OK leaves the dialog open with exactly one "Invalid Data Type" box.
    EXPECT_TRUE(d.dialog.isVisible()) << "stays open";
    ASSERT_EQ(d.messages.size(), 1u);
    EXPECT_EQ(d.messages[0].title, "Invalid Data Type");
    EXPECT_TRUE(d.messages[0].text.contains(c.problem)) << d.messages[0].text.toStdString();
  }
}

TEST(BundleImport, BadPathsAreReportedAndClearTheListingAndPicks) {
  GroupFiles files;
  QDir(files.dir.path()).mkdir("folder");
  // A file named only ".mat" counts as unsupported, like the text file and the folder.
  fixtures::writeBytes(files.path(".mat"), "");
  // An unreadable .vrn gives an error box whose text names the file.
  fixtures::writeBytes(files.path("broken.vrn"), "not gzip at all");
  struct Case {
    QString path;
    QString text;  // the error box's text, or a part of it
  };
  const Case cases[] = {
      {files.qpath("missing.mat"), "Invalid file"},
      {files.qpath("notes.txt"), "Unsupported file format. Please select a .vrn or .mat file."},
      {files.qpath(".mat"), "Unsupported file format. Please select a .vrn or .mat file."},
      {files.qpath("folder"), "Unsupported file format. Please select a .vrn or .mat file."},
      {files.qpath("broken.vrn"), "broken.vrn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.toStdString());
    // Each case starts from an opened file with a pick, so the test can see a failed open clear
    // both.
    Dialog d(files.qpath("group.vrn"));
    d.clickLine(d.dialog.ui.listView_source_oct, "oct [array");
    // setText replaces the field in one change, which opens at once and reports failure.
    d.dialog.ui.lineEdit_filename->setText(c.path);  // as a paste does
    ASSERT_EQ(d.messages.size(), 1u);
    EXPECT_EQ(d.messages[0].icon, QMessageBox::Critical);
    EXPECT_EQ(d.messages[0].title, "Error");
    EXPECT_TRUE(d.messages[0].text.contains(c.text)) << d.messages[0].text.toStdString();
    // On failure the dataset, the listings, the pick and the field text are all cleared together.
    EXPECT_FALSE(d.dialog.dataset);
    EXPECT_EQ(d.dialog.ui.listView_source_oct->model()->rowCount(), 0) << "views and dataset in step";
    EXPECT_TRUE(d.dialog.selected_oct_data.isNone());
    EXPECT_TRUE(d.dialog.ui.lineEdit_oct_field->text().isEmpty());
  }
}

TEST(BundleImport, TypingOpensOnEnterAndPastedPathsAreCleaned) {
  GroupFiles files;
  // Without a path the dialog opens nothing and shows no box.
  Dialog d;
  EXPECT_TRUE(d.messages.empty());
  EXPECT_EQ(d.dialog.ui.listView_source_oct->model()->rowCount(), 0);
  d.dialog.show();

  // Typing key by key opens nothing and shows no box per keystroke; OK is
  // refused while the field names a file not opened, and Enter opens it.
  QTest::keyClicks(d.dialog.ui.lineEdit_filename, files.qpath("elsewhere.vrn"));
  EXPECT_TRUE(d.messages.empty());
  d.pressOk();
  ASSERT_EQ(d.messages.size(), 1u);
  // OK is refused while the field names a file that was not opened.
  EXPECT_TRUE(d.messages[0].text.contains("is not open yet")) << d.messages[0].text.toStdString();
  EXPECT_TRUE(d.dialog.isVisible());
  // Enter tries to open the typed file, giving "Invalid file" for a missing one.
  QTest::keyClick(d.dialog.ui.lineEdit_filename, Qt::Key_Return);
  ASSERT_EQ(d.messages.size(), 2u);
  EXPECT_EQ(d.messages[1].text, "Invalid file");
  EXPECT_TRUE(d.dialog.isVisible()) << "Enter opened the file, it did not press OK";

  // A typed path opens once it names a group file, without Enter.
  d.dialog.ui.lineEdit_filename->clear();
  // Once the typed text names an existing group file, the dialog opens it without Enter and shows
  // no box.
  QTest::keyClicks(d.dialog.ui.lineEdit_filename, files.qpath("group.vrn"));
  EXPECT_TRUE(d.dialog.dataset);
  EXPECT_EQ(d.messages.size(), 2u);

  // A pick belongs to its file: opening another clears it.
  d.clickLine(d.dialog.ui.listView_source_oct, "oct [array");
  ASSERT_FALSE(d.dialog.selected_oct_data.isNone());
  QString windows = files.qpath("group.mat");
  windows.replace('/', '\\');
  d.dialog.ui.lineEdit_filename->selectAll();
  // A pasted path with surrounding blanks, quotes and backslashes is cleaned to the forward-slash
  // path, with the cursor left at its end.
  d.dialog.ui.lineEdit_filename->insert("  \"" + windows + "\" ");
  EXPECT_EQ(d.dialog.ui.lineEdit_filename->text(), files.qpath("group.mat"));
  EXPECT_EQ(d.dialog.ui.lineEdit_filename->cursorPosition(), files.qpath("group.mat").size());
  EXPECT_EQ(d.messages.size(), 2u);
  // Opening another file drops the previous pick and its field text.
  EXPECT_TRUE(d.dialog.selected_oct_data.isNone());
  EXPECT_TRUE(d.dialog.ui.lineEdit_oct_field->text().isEmpty());
  EXPECT_EQ(d.dialog.ui.listView_source_oct->model()->index(0, 0).data().toString(),
            QString::fromUtf8("🗄️ scan [dict, 3 items]"));

  // Emptying the field empties the listing without a message.
  d.dialog.ui.lineEdit_filename->clear();
  // An empty field clears the dataset and listings without a box.
  EXPECT_FALSE(d.dialog.dataset);
  EXPECT_EQ(d.dialog.ui.listView_source_seg->model()->rowCount(), 0);
  EXPECT_EQ(d.messages.size(), 2u);
}

// Three group files whose names differ in one character, each with a key of its own.
struct SimilarNames {
  SimilarNames() {
    // scan1 is a prefix of scan12, and each file holds a key named after it, so the first listed
    // key shows which file actually opened.
    for (const char* name : {"scan1", "scan2", "scan12"}) {
      Dict tree;
      tree.set(std::string("oct_of_") + name, NdArray::full(varnel::DType::UInt8, {2, 4, 3}, 1));
      varnel::vrn::writeFile(files.path((std::string(name) + ".vrn").c_str()), tree);
    }
  }
  QString path(const char* name) const { return files.qpath((std::string(name) + ".vrn").c_str()); }
  GroupFiles files;
};

TEST(BundleImport, BrowseOrPasteOverAPathOpensTheNewFile) {
  SimilarNames names;
  Dialog d(names.path("scan1"));
  d.dialog.show();
  // The first OCT line, or an empty string when the list has none.
  const auto listedKey = [&] { return d.lines(d.dialog.ui.listView_source_oct).value(0); };
  ASSERT_TRUE(listedKey().startsWith("oct_of_scan1 "));

  struct Step {
    const char* how;  // "browse" or "paste" over the whole field
    const char* file;
  };
  // Includes a browse to a longer name that starts with the current one, pastes of shorter names,
  // and a browse to the file already open; every step must still drop the pick.
  for (const Step& step : {Step{"browse", "scan2"}, Step{"browse", "scan12"}, Step{"paste", "scan1"},
                           Step{"paste", "scan2"}, Step{"browse", "scan2"}}) {
    SCOPED_TRACE(std::string(step.how) + " " + step.file);
    d.clickLine(d.dialog.ui.listView_source_oct, "oct_of_");
    ASSERT_FALSE(d.dialog.selected_oct_data.isNone());
    if (std::string(step.how) == "browse") {
      // The recorded chooser returns this path when Browse is clicked.
      d.fileAnswer = names.path(step.file);
      d.dialog.ui.pushButton_browser->click();
    } else {
      // Selecting everything and inserting replaces the field in one edit, as a paste does.
      d.dialog.ui.lineEdit_filename->selectAll();
      d.dialog.ui.lineEdit_filename->insert(names.path(step.file));
    }
    EXPECT_EQ(d.dialog.ui.lineEdit_filename->text(), names.path(step.file));
    EXPECT_TRUE(listedKey().startsWith(QString("oct_of_") + step.file + " ")) << listedKey().toStdString();
    EXPECT_TRUE(d.dialog.selected_oct_data.isNone()) << "the pick of the file before is gone";
    EXPECT_TRUE(d.messages.empty());
  }

  // A pasted path naming nothing, one character away: OK is refused until it is opened.
  d.clickLine(d.dialog.ui.listView_source_oct, "oct_of_");
  d.dialog.ui.lineEdit_filename->selectAll();
  // scan3 does not exist, so this paste leaves the field naming an unopened file.
  d.dialog.ui.lineEdit_filename->insert(names.path("scan3"));
  d.pressOk();
  EXPECT_TRUE(d.dialog.isVisible());
  ASSERT_FALSE(d.messages.empty());
  // Earlier boxes may come from the failed open; the last one is the OK refusal.
  EXPECT_TRUE(d.messages.back().text.contains("is not open yet")) << d.messages.back().text.toStdString();
}

TEST(BundleImport, BrowseOpensTheChosenFile) {
  GroupFiles files;
  Dialog d({}, files.qpath("group.mat"));
  d.dialog.ui.pushButton_browser->click();
  // The chooser is recorded as "title|filters".
  EXPECT_EQ(d.browses, QStringList{"Select file|Mat file (*.mat);;Vrn file (*.vrn);;All Files (*)"});
  EXPECT_TRUE(d.dialog.dataset);
  // An empty answer acts as a cancelled chooser.
  d.fileAnswer.clear();
  d.dialog.ui.pushButton_browser->click();
  EXPECT_EQ(d.dialog.ui.lineEdit_filename->text(), files.qpath("group.mat")) << "cancelled: unchanged";
}

TEST(BundleImport, CapitalExtensionsAreRead) {
  GroupFiles files;
  // The copy differs from group.vrn only in the case of its name and extension.
  std::filesystem::copy_file(files.path("group.vrn"), files.path("UPPER.Vrn"));
  Dialog d(files.qpath("UPPER.Vrn"));
  // The extension check ignores case.
  EXPECT_TRUE(d.messages.empty());
  EXPECT_TRUE(d.dialog.dataset);
}

// A group file that takes long to read is read under the progress box;
// Cancel leaves the listing empty with no error box, and the file opens
// again afterwards.
TEST(BundleImport, ALongReadCanBeCancelled) {
  GroupFiles files;
  // The hook waits up to 20 s but polls ReadStop::check every 5 ms, so the cancel can end the read
  // long before that.
  scan_studio::BackgroundRead::setBeforeRead([](const QString& file) {
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < until;) {
      varnel::ReadStop::check(file.toStdString());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  QString label;
  QTimer cancel;
  // Every 20 ms the timer looks for a modal progress box; once one is up, it records the label,
  // clicks the box's push button and stops.
  QObject::connect(&cancel, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QProgressDialog*>(QApplication::activeModalWidget())) {
      label = box->labelText();
      box->findChild<QPushButton*>()->click();
      cancel.stop();
    }
  });
  cancel.start(20);
  // The constructor opens the file under the progress box, whose event loop lets the timer run.
  Dialog d(files.qpath("group.mat"));
  // Cleared right after the cancelled read, so the reopen below runs without the delay.
  scan_studio::BackgroundRead::setBeforeRead({});
  EXPECT_EQ(label, "Reading group.mat...");
  EXPECT_TRUE(d.messages.empty()) << "no error box for a cancel";
  EXPECT_FALSE(d.dialog.dataset);
  EXPECT_EQ(d.dialog.ui.listView_source_oct->model()->rowCount(), 0);

  // openFile reads the path still in the field, showing a cancel leaves the file readable.
  d.dialog.openFile();
  EXPECT_TRUE(d.dialog.dataset);
}
