#pragma once

#include <QMessageBox>
#include <QString>

#include <functional>

class QLineEdit;
class QWidget;

// What the main window and its auxiliary dialogs share without depending on
// one another.
namespace scan_studio {

// The message boxes and file choosers a dialog opens, one call each. Tests
// replace members so that nothing blocks.
struct DialogPrompts {
  // A message box with an OK button; the text is plain text, never markup.
  std::function<void(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text)> message;
  // Qt's dialog for opening one existing file; the empty text when cancelled.
  std::function<QString(QWidget* parent, const QString& caption, const QString& dir, const QString& filter)> openFile;
  // Qt's dialog for choosing an existing folder; the empty text when cancelled.
  std::function<QString(QWidget* parent, const QString& caption)> openFolder;

  // Qt's standard message box and file dialogs.
  static DialogPrompts standard();
};

// Runs action when Return or Enter is pressed in field; the key then goes no
// further, so it does not press the dialog's default button.
void onEnterKey(QLineEdit* field, std::function<void()> action);

// The plotting kit's background: base colour #151515 with alpha 60 ("3c").
QString plotBackground();

}  // namespace scan_studio
