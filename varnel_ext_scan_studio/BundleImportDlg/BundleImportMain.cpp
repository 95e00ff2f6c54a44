/*
 * Lets the user name a .vrn or .mat group file, reads it on a worker thread through
 * BackgroundRead, lists its dictionary tree one line per key, and takes one pick per column (OCT,
 * OCTA, segmentation). A change to the path field is cleaned and may open the file; openFile reads
 * it, _extract_keys_recursive turns it into tree lines, and showListing puts them in one model
 * shared by all three list views. showListing also clears every pick. A click resolves the item's
 * stored key path through _get_nested_value into that column's pick. accept then checks the picks
 * against the listed file. The members dataset, listedPath_ and the opened_ counter are shared by
 * these steps.
 */
#include "varnel_ext_scan_studio/BundleImportDlg/BundleImportMain.h"

#include <QFileInfo>
#include <QSignalBlocker>
#include <QStandardItemModel>

#include <charconv>
#include <mutex>
#include <stdexcept>
#include <string>

#include "host/core/CurveRecord.h"
#include "host/gui/PlotKit.h"
#include "host/utils/FileIO.h"
#include "varnel_ext_scan_studio/BackgroundRead.h"

namespace scan_studio {

// Used by fail and pick for their warnings.
Q_LOGGING_CATEGORY(lcBundleImport, "varnel_ext_scan_studio.BundleImportDlg.BundleImportMain")

using varnel::Value;

namespace {

// Each list item keeps its key path as a QStringList under this role; pick reads it back.
constexpr int kKeyPathRole = Qt::UserRole + 1;

// A column of the dialog: its list view, its key path field and its pick.
struct Column {
  // Pointers to members, so showListing and pick reach any column's view, field and pick by index
  // alone.
  QListView* Ui_BundleImportDlg::*view;
  QLineEdit* Ui_BundleImportDlg::*field;
  Value BundleImportClass::*pick;
};

// Sets the plot background once per process, however many dialogs are built.
void loadModule() {
  static std::once_flag once;
  std::call_once(once, [] { varnel::PlotKit::setConfigOption(QStringLiteral("background"), plotBackground()); });
}

// The path as pasted from a file manager: blanks around, backslashes and quotes gone.
QString cleanPath(const QString& text) {
  // Example: a pasted  "C:\data\a.mat"  with blanks around it becomes C:/data/a.mat.
  QString cleaned = text.trimmed();
  cleaned.replace(QLatin1Char('\\'), QLatin1Char('/'));
  cleaned.remove(QLatin1Char('"'));
  return cleaned;
}

// From the last dot of the last path component, when something other than a
// dot stands before it in the component; else empty.
QString groupExtension(const QString& path) {
  // Examples: "dir/scan.MAT" gives ".MAT"; ".vrn" and "..vrn" give empty, since only dots stand
  // before the last dot; "a.b/c" gives empty, since the component "c" has no dot and the loop
  // never runs.
  const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  for (qsizetype i = 0; i < dot; ++i)
    if (name[i] != QLatin1Char('.')) return name.mid(dot);
  return {};
}

// An existing regular file with a group file's extension, in any letter case.
bool namesGroupFile(const QString& path) {
  // Lowercased, so ".MAT" also counts; isFile rules out directories and paths that do not exist.
  const QString extension = groupExtension(path).toLower();
  return (extension == QLatin1String(".vrn") || extension == QLatin1String(".mat")) && QFileInfo(path).isFile();
}

// How many characters one edit put in: a typed key puts in one, a paste or a drop more.
qsizetype insertedLength(const QString& before, const QString& after) {
  // The common prefix and suffix are stripped, and what is left of after is the insertion.
  // Example: "ab" to "axb" gives prefix 1 and suffix 1, so 3-1-1 = 1. Pasting "XYZ" into "abc" to
  // get "abXYZc" gives prefix 2 and suffix 1, so 3.
  qsizetype prefix = 0;
  while (prefix < before.size() && prefix < after.size() && before[prefix] == after[prefix]) ++prefix;
  qsizetype suffix = 0;
  // The bounds keep the suffix from overlapping the prefix; a deletion gives zero or less.
  while (suffix < before.size() - prefix && suffix < after.size() - prefix &&
         before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix])
    ++suffix;
  return after.size() - prefix - suffix;
}

QString doubleText(double v) {
  char buffer[32];
  // With no format argument, to_chars writes the shortest text that reads back as the same double.
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
  return QString::fromLatin1(buffer, end - buffer);
}

QString arrayText(const varnel::NdArray& a) {
  return QStringLiteral("array %1, %2").arg(QString::fromStdString(varnel::dtypeName(a.dtype())),
                                             QString::fromStdString(varnel::shapeText(a.shape())));
}

// The text form of a single value, whole.
QString valueText(const Value& v) {
  // Lists recurse and quote their text items, so a list of 1 and a gives [1, "a"]; dictionaries
  // show only their item count.
  switch (v.kind()) {
    case Value::Kind::None: return QStringLiteral("none");
    case Value::Kind::Bool: return v.asBool() ? QStringLiteral("true") : QStringLiteral("false");
    case Value::Kind::Int: return QString::number(v.asInt());
    case Value::Kind::Double: return doubleText(v.asDouble());
    case Value::Kind::Text: return QString::fromStdString(v.asText());
    case Value::Kind::Array: return arrayText(v.asArray());
    case Value::Kind::Dict: return QStringLiteral("dict, %1 items").arg(v.asDict().size());
    case Value::Kind::List: {
      QStringList items;
      for (const Value& item : v.asList())
        items << (item.isText() ? QLatin1Char('"') + valueText(item) + QLatin1Char('"') : valueText(item));
      return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
  }
  // Reached only for a kind outside the cases above.
  return {};
}

QString describe(const Value& v) {
  // Arrays name their dtype and shape; every other value names only its kind, with an article.
  const QString what = v.isArray() ? arrayText(v.asArray()) : QString::fromLatin1(Value::kindName(v.kind()));
  return QString::fromStdString(varnel::withArticle(what.toStdString()));
}

// A 2-D image (one frame) or a 3-D volume, numeric and not empty.
bool isImageOrVolume(const Value& v) {
  if (!v.isArray()) return false;
  const varnel::NdArray& a = v.asArray();
  // A bool array or an empty array is refused even when it has 2 or 3 dimensions.
  return (a.ndim() == 2 || a.ndim() == 3) && a.dtype() != varnel::DType::Bool && !a.empty();
}

// Read as a boundary file's record is read, so that a pick the dialog takes also loads.
bool isCurveRecord(const Value& v) {
  try {
    // Only invalid_argument means "not a record"; other exceptions from the reader are not caught
    // here.
    varnel::storedCurveRecord(v);
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

// Index order 0 OCT, 1 OCTA, 2 segmentation, as the click handlers pass it.
const Column kColumns[] = {
    {&Ui_BundleImportDlg::listView_source_oct, &Ui_BundleImportDlg::lineEdit_oct_field,
     &BundleImportClass::selected_oct_data},
    {&Ui_BundleImportDlg::listView_source_octa, &Ui_BundleImportDlg::lineEdit_octa_field,
     &BundleImportClass::selected_octa_data},
    {&Ui_BundleImportDlg::listView_source_seg, &Ui_BundleImportDlg::lineEdit_seg_field,
     &BundleImportClass::selected_seg_data},
};

// No bounds check: which must be 0, 1 or 2.
const Column& column(int which) { return kColumns[which]; }

}  // namespace

BundleImportClass::BundleImportClass(QWidget* window, const QString& path, DialogPrompts dialogPrompts)
    : QDialog(window), parentWindow(window), filePath(path), prompts(std::move(dialogPrompts)) {
  // Runs before setupUI, which may already open filePath.
  loadModule();
  setupUI();
}

void BundleImportClass::setupUI() {
  ui.setupUi(this);
  connect(ui.lineEdit_filename, &QLineEdit::textChanged, this, [this](const QString& text) { on_textChanged(text); });
  connect(ui.pushButton_browser, &QPushButton::clicked, this, [this] { on_browse(); });
  connect(ui.listView_source_oct, &QListView::clicked, this, [this](const QModelIndex& i) { on_listView_source_oct_clicked(i); });
  connect(ui.listView_source_octa, &QListView::clicked, this, [this](const QModelIndex& i) { on_listView_source_octa_clicked(i); });
  connect(ui.listView_source_seg, &QListView::clicked, this, [this](const QModelIndex& i) { on_listView_source_seg_clicked(i); });
  // Enter opens the typed path instead of pressing OK.
  onEnterKey(ui.lineEdit_filename, [this] { openFile(); });
  // Gives the views a model before any text arrives, so showListing always finds one to replace.
  showListing(std::nullopt, {}, QString());
  // Starting from an empty lastText_, a whole path counts as a paste, so on_textChanged opens it
  // even when it is no group file.
  if (!filePath.isEmpty()) ui.lineEdit_filename->setText(filePath);
}

void BundleImportClass::on_textChanged(const QString& text) {
  const QString cleaned = cleanPath(text);
  if (cleaned != text) {
    // Without the blocker, setText would re-enter this handler; this call goes on with the cleaned
    // text.
    const QSignalBlocker blocker(ui.lineEdit_filename);
    ui.lineEdit_filename->setText(cleaned);
  }
  // Measured against the last cleaned text, not the raw edit.
  const bool pasted = insertedLength(lastText_, cleaned) > 1;
  lastText_ = cleaned;
  if (cleaned.isEmpty()) {
    // An emptied field clears the listing without a message.
    showListing(std::nullopt, {}, cleaned);
  } else if (pasted || namesGroupFile(cleaned)) {
    // A paste or drop may name nothing yet, and says so; a key typed opens
    // only the group file it completes, so typing shows no box per keystroke.
    openFile();
  }
}

void BundleImportClass::openFile() {
  const QString path = ui.lineEdit_filename->text();
  // Counted even for an empty path; on_browse compares the count to learn whether setText already
  // opened the file.
  ++opened_;
  if (path.isEmpty()) return;
  try {
    if (!QFileInfo::exists(path)) return fail(QStringLiteral("Invalid file"));
    const QString extension = groupExtension(path).toLower();
    if (extension != QLatin1String(".vrn") && extension != QLatin1String(".mat"))
      return fail(QStringLiteral("Unsupported file format. Please select a .vrn or .mat file."));
    const std::filesystem::path file(path.toStdString());
    // The reader is chosen by the lowercased extension; anything not .mat here is .vrn.
    Value content = BackgroundRead::read<Value>(path, [file, mat = extension == QLatin1String(".mat")] {
      return mat ? varnel::FileIO::read_mat_file(file) : varnel::FileIO::read_vrn_file(file);
    });
    std::vector<TreeLine> lines;
    // Throws when the content is not a dictionary or nests too deep; the catch below reports it
    // through fail.
    _extract_keys_recursive(content, lines);
    showListing(std::move(content), lines, path);
  } catch (const varnel::ReadCancelled&) {
    showListing(std::nullopt, {}, path);  // the user stopped it: nothing to report
    // True only when the first open of this dialog was the one cancelled; a later cancel sets it
    // false.
    readCancelled_ = opened_ == 1;
  } catch (const std::exception& e) {
    fail(QString::fromUtf8(e.what()));
  }
}

void BundleImportClass::fail(const QString& text) {
  qCWarning(lcBundleImport, "Cannot open the group file %s: %s", qUtf8Printable(ui.lineEdit_filename->text()),
            qUtf8Printable(text));
  // The listing is emptied but listedPath_ still equals the field, so accept gets past its first
  // check and then asks for a pick.
  showListing(std::nullopt, {}, ui.lineEdit_filename->text());
  prompts.message(this, QMessageBox::Critical, QStringLiteral("Error"), text);
}

void BundleImportClass::showListing(std::optional<Value> content, const std::vector<TreeLine>& lines,
                                    const QString& path) {
  // Owned by the dialog; one model serves all three views.
  auto* model = new QStandardItemModel(this);
  for (const TreeLine& line : lines) {
    auto* item = new QStandardItem(line.text);
    item->setData(line.keyPath, kKeyPathRole);
    item->setEditable(false);
    model->appendRow(item);
  }
  // Taken from the OCT view, since all three views share it; it is deleted only after every view
  // has switched and only when this dialog owns it.
  QAbstractItemModel* previous = ui.listView_source_oct->model();
  for (int i = 0; i < 3; ++i) {
    (ui.*column(i).view)->setModel(model);
    // No pick may point into the previous dataset.
    this->*column(i).pick = Value();
    (ui.*column(i).field)->clear();
  }
  if (previous && previous->parent() == this) delete previous;
  dataset = std::move(content);
  listedPath_ = path;
}

void BundleImportClass::on_browse() {
  const QString chosen = prompts.openFile(this, QStringLiteral("Select file"), QString(),
                                          QStringLiteral("Mat file (*.mat);;Vrn file (*.vrn);;All Files (*)"));
  if (chosen.isEmpty()) return;
  // The chooser may name the file already in the field, or a file that
  // differs from it by one character: either way the listing becomes its.
  const int before = opened_;
  ui.lineEdit_filename->setText(chosen);
  // setText emits nothing for unchanged text, and a one-character change is not taken for a paste,
  // so an unchanged counter means no open happened yet.
  if (opened_ == before) openFile();
}

void BundleImportClass::on_listView_source_oct_clicked(const QModelIndex& index) { pick(0, index); }
void BundleImportClass::on_listView_source_octa_clicked(const QModelIndex& index) { pick(1, index); }
void BundleImportClass::on_listView_source_seg_clicked(const QModelIndex& index) { pick(2, index); }

void BundleImportClass::pick(int which, const QModelIndex& index) {
  const Column& c = column(which);
  // Clicks before anything is listed are ignored.
  if (!dataset || !index.isValid()) return;
  const QStringList keyPath = index.data(kKeyPathRole).toStringList();
  try {
    const Value* found = _get_nested_value(*dataset, keyPath);
    // A path that no longer resolves leaves the pick none, while the field still shows the path.
    this->*c.pick = found ? *found : Value();
    (ui.*c.field)->setText(keyPath.join(QLatin1Char('.')));
  } catch (const std::exception& e) {
    qCWarning(lcBundleImport, "Cannot pick %s: %s", qUtf8Printable(keyPath.join(QLatin1Char('.'))), e.what());
  }
}

void BundleImportClass::accept() {
  QString problem;
  const auto where = [](const QLineEdit* field) { return QStringLiteral(" \"%1\" is ").arg(field->text()); };
  // The checks run in order and only the first problem is shown; a field edited since the last
  // listing fails here.
  if (listedPath_ != ui.lineEdit_filename->text())
    problem = QStringLiteral("The file \"%1\" is not open yet: press Enter to open it, then pick its entries.")
                  .arg(ui.lineEdit_filename->text());
  else if (selected_oct_data.isNone() && selected_octa_data.isNone() && selected_seg_data.isNone())
    problem = QStringLiteral("Please pick an OCT volume, an OCTA volume or a curve record.");
  else if (!selected_oct_data.isNone() && !isImageOrVolume(selected_oct_data))
    problem = QStringLiteral("The OCT pick") + where(ui.lineEdit_oct_field) + describe(selected_oct_data) +
              QStringLiteral(", not an image or volume.");
  else if (!selected_octa_data.isNone() && !isImageOrVolume(selected_octa_data))
    problem = QStringLiteral("The OCTA pick") + where(ui.lineEdit_octa_field) + describe(selected_octa_data) +
              QStringLiteral(", not an image or volume.");
  else if (!selected_seg_data.isNone() && !isCurveRecord(selected_seg_data))
    problem = QStringLiteral("The segmentation pick") + where(ui.lineEdit_seg_field) + describe(selected_seg_data) +
              QStringLiteral(", not a curve record.");
  if (!problem.isEmpty()) {
    prompts.message(this, QMessageBox::Warning, QStringLiteral("Invalid Data Type"), problem);
    return;
  }
  // Reached when the field matches the listing and at least one pick is set and valid; any subset
  // of the three may be set.
  QDialog::accept();
}

void BundleImportClass::_extract_keys_recursive(const Value& data, std::vector<TreeLine>& keys, int depth,
                                                const QStringList& parent_prefixes, const QStringList& parent_path) {
  // Only the top call can fail this check: recursion enters dictionaries alone.
  if (!data.isDict())
    throw std::invalid_argument("the content is " + varnel::withArticle(Value::kindName(data.kind())) + ", not a dictionary");
  // Depth grows by one per nested dictionary, so a cycle-free but very deep tree stops here.
  if (depth > kMaxTreeDepth)
    throw std::runtime_error("dictionaries nested deeper than " + std::to_string(kMaxTreeDepth) + " levels");
  const varnel::Dict& dict = data.asDict();
  const QString tree_prefix = parent_prefixes.join(QString());
  std::size_t position = 0;
  for (const auto& [name, value] : dict) {
    // Counting to dict.size() marks the last item, which takes the closing connector instead of
    // the middle one.
    const bool is_last_item = ++position == dict.size();
    // Top-level lines have no connector.
    const QString tree_symbol = depth == 0 ? QString() : is_last_item ? QStringLiteral("\u2514\u2500\u2500 ")
                                                                      : QStringLiteral("\u251C\u2500\u2500 ");
    const QString stacked_data_icon = depth == 0 ? QStringLiteral("\U0001F5C4\uFE0F ") : QString();
    const QString data_icon = depth > 0 ? QStringLiteral("\U0001F522 ") : QString();
    const QString key = QString::fromStdString(name);
    const QStringList path = parent_path + QStringList{key};
    if (value.isArray()) {
      keys.push_back({tree_prefix + tree_symbol + data_icon + key + QStringLiteral(" [") + arrayText(value.asArray()) +
                          QLatin1Char(']'),
                      path});
    } else if (value.isDict()) {
      keys.push_back({tree_prefix + tree_symbol + stacked_data_icon + key +
                          QStringLiteral(" [dict, %1 items]").arg(value.asDict().size()),
                      path});
      QStringList new_parent_prefixes = parent_prefixes;
      // Children of a nested dictionary continue a vertical rule while siblings follow it, and
      // blanks after the last one; top-level dictionaries add no prefix, so their children start
      // at the left edge.
      if (depth > 0) new_parent_prefixes << (is_last_item ? QStringLiteral("    ") : QStringLiteral("\u2502   "));
      _extract_keys_recursive(value, keys, depth + 1, new_parent_prefixes, path);
    } else {
      keys.push_back({tree_prefix + tree_symbol + data_icon + key + QStringLiteral(" [") +
                          QLatin1String(Value::kindName(value.kind())) + QStringLiteral(", ") + valueText(value) +
                          QLatin1Char(']'),
                      path});
    }
  }
}

// Throws only when the root is not a dictionary; a missing key or a non-dictionary partway gives
// nullptr, and an empty key path gives the root itself.
const Value* BundleImportClass::_get_nested_value(const Value& data, const QStringList& keyPath) {
  if (!data.isDict())
    throw std::invalid_argument("a key path leads into a dictionary, not " + varnel::withArticle(Value::kindName(data.kind())));
  const Value* current = &data;
  for (const QString& part : keyPath) {
    if (!current->isDict()) return nullptr;
    current = current->asDict().find(part.toStdString());
    if (!current) return nullptr;
  }
  return current;
}

}  // namespace scan_studio
