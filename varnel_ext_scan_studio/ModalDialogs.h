#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include "host/core/Value.h"
#include "varnel_ext_scan_studio/DataLoaderSettings.h"

class QProgressDialog;
class QWidget;

namespace scan_studio {

class ScanStudio;

// What a save dialog gave: the chosen path (empty when cancelled) and the chosen filter text.
struct SaveFileChoice {
  QString path;
  QString filter;
};

// What the loader settings dialog gave: accepted or not, and its record when
// accepted (the dialog stays open until it has a path to put in it).
struct LoaderSettingsChoice {
  bool accepted = false;
  std::optional<DataLoaderSettings> settings;
};

// What the group data import dialog gave when accepted: the values found at
// the key paths the user picked for each role, none where nothing was picked,
// and the file they were picked in (the user may open another in the dialog;
// empty: the file it was opened on).
struct GroupSelection {
  varnel::Value oct;
  varnel::Value octa;
  varnel::Value seg;
  QString file = {};
};

// The modal dialogs, message boxes and progress boxes the main window opens, one call each.
// The window holds one set; tests replace members so that nothing blocks.
struct ModalDialogs {
  // A message box with an OK button. The text is shown as plain text: paths
  // and names are never read as markup.
  std::function<void(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text)> message;
  // Yes and No, Yes the default, plain text; true only for Yes.
  std::function<bool(QWidget* parent, const QString& title, const QString& text)> question;
  // The same with No the default: for answers that throw the user's work away.
  std::function<bool(QWidget* parent, const QString& title, const QString& text)> confirm;
  // Qt's dialog for opening one existing file; the empty text when cancelled.
  std::function<QString(QWidget* parent, const QString& title, const QString& dir, const QString& filter)> openFile;
  // A save dialog starting at startPath; defaultSuffix is added to a typed
  // name without a suffix before the dialog asks about replacing a file.
  std::function<SaveFileChoice(QWidget* parent, const QString& title, const QString& startPath, const QString& filter,
                               const QString& defaultSuffix)>
      saveFile;
  // The resolution dialog (it hands its values back through the window's
  // updateResolution) and the loader settings dialog.
  std::function<void(ScanStudio& window)> resolution;
  std::function<LoaderSettingsChoice(ScanStudio& window, const std::optional<DataLoaderSettings>& current)>
      loaderSettings;
  // A box asking which of `choices` to take: one button per choice, in order,
  // each with the given role, and Cancel, plain text. Cancel is the default,
  // so Enter picks nothing. The index of the choice pressed; -1 for Cancel,
  // Enter, Escape or closing the box.
  std::function<int(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                    const QStringList& choices, QMessageBox::ButtonRole role)>
      choose;
  // The group data import dialog opened on a .mat or .vrn group file; no
  // value when the user cancels. Throws varnel::ReadCancelled when the user
  // stops the read of that file (the dialog is then not shown).
  std::function<std::optional<GroupSelection>(ScanStudio& window, const QString& filePath)> groupImport;
  // The progress box of a long step (StepBox), built over parent and not yet
  // shown: 0 to 100, saying label, without a Cancel button and not modal (the
  // window's busy state holds input back, StepHold). The caller owns it.
  std::function<QProgressDialog*(QWidget* parent, const QString& title, const QString& label)> progress;

  // Qt's standard dialogs and message boxes.
  static ModalDialogs standard();
};

}  // namespace scan_studio
