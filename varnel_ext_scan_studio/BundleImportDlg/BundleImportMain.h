#pragma once

#include <QDialog>
#include <QLoggingCategory>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include "host/core/Value.h"
#include "ui_BundleImportDlg.h"
#include "varnel_ext_scan_studio/DialogSupport.h"

class QStandardItemModel;

namespace scan_studio {

Q_DECLARE_LOGGING_CATEGORY(lcBundleImport)

// One line of the nested-key tree listing and the key path of its entry.
struct TreeLine {
  QString text;
  QStringList keyPath;
};

// Dialog for loading and selecting data from .vrn files: opens a nested-key
// group file (.mat or .vrn), lists its keys as an indented tree in three
// columns and keeps, per column, the value at the clicked line: the OCT
// volume, the OCTA volume and the segmentation record.
class BundleImportClass : public QDialog {
  Q_OBJECT

 public:
  // Opens filePath at once (messages go through prompts).
  explicit BundleImportClass(QWidget* parentWindow = nullptr, const QString& filePath = {},
                             DialogPrompts prompts = DialogPrompts::standard());

  // Cleans the field's text (blanks around, backslashes, quotes) and writes it
  // back; a pasted path, and a typed one once it names an existing .mat or
  // .vrn file, opens at once; other typing opens nothing.
  void on_textChanged(const QString& text);
  // Opens the file named in the field: the listing, the dataset and the picks
  // then belong to it; on a failure they are all cleared and the reason shown.
  void openFile();
  // Opens the chosen file, also when the field already names it.
  void on_browse();
  void on_listView_source_oct_clicked(const QModelIndex& index);
  void on_listView_source_octa_clicked(const QModelIndex& index);
  void on_listView_source_seg_clicked(const QModelIndex& index);
  // OK: stays open with a warning unless the listing is of the file the field
  // names, something is picked, the OCT and OCTA picks are images (one
  // frame) or volumes, or nothing, and the segmentation pick a curve record or nothing.
  void accept() override;

  // Nested-key tree listing: appends the lines of the dictionary data and of
  // every dictionary nested in it, depth first. Throws std::invalid_argument
  // when data is no dictionary and std::runtime_error past kMaxTreeDepth levels.
  static void _extract_keys_recursive(const varnel::Value& data, std::vector<TreeLine>& keys, int depth = 0,
                                      const QStringList& parent_prefixes = {}, const QStringList& parent_path = {});
  // The value at the key path inside the dictionary data, or null. Throws
  // std::invalid_argument when data is no dictionary.
  static const varnel::Value* _get_nested_value(const varnel::Value& data, const QStringList& keyPath);

  // The file the listing and the picks belong to (what OK hands over).
  const QString& listedFile() const { return listedPath_; }
  // The user stopped the read of the file the dialog was opened on: there is
  // nothing to pick, and the dialog is not shown.
  bool firstReadCancelled() const { return readCancelled_; }

  static constexpr int kMaxTreeDepth = 64;

  QWidget* parentWindow;
  QString filePath;
  std::optional<varnel::Value> dataset;  // the content of the file opened last
  varnel::Value selected_oct_data;       // none until a line is clicked
  varnel::Value selected_octa_data;
  varnel::Value selected_seg_data;
  Ui_BundleImportDlg ui;
  DialogPrompts prompts;

 private:
  void setupUI();
  // Column 0 OCT, 1 OCTA, 2 segmentation.
  void pick(int column, const QModelIndex& index);
  // Shows the lines of path's content (empty: nothing listed), clearing the
  // picks and their fields.
  void showListing(std::optional<varnel::Value> content, const std::vector<TreeLine>& lines, const QString& path);
  void fail(const QString& text);

  QString lastText_;
  QString listedPath_;  // the file the listing and the picks belong to
  int opened_ = 0;      // files opened so far, tried or read
  bool readCancelled_ = false;

};

}  // namespace scan_studio
