#include "varnel_ext_scan_studio/ModalDialogs.h"

#include <QPushButton>
#include <QFileDialog>
#include <QFileInfo>

namespace scan_studio {

ModalDialogs ModalDialogs::standard() {
  ModalDialogs d;
  d.message = [](QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
  };
  d.question = [](QWidget* parent, const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::Yes);
    return box.exec() == QMessageBox::Yes;
  };
  d.choose = [](QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                const QStringList& choices) {
    QMessageBox box(icon, title, text, QMessageBox::NoButton, parent);
    box.setTextFormat(Qt::PlainText);
    QList<QPushButton*> buttons;
    for (const QString& choice : choices) buttons.append(box.addButton(choice, QMessageBox::AcceptRole));
    box.setEscapeButton(box.addButton(QMessageBox::Cancel));
    box.exec();
    return static_cast<int>(buttons.indexOf(qobject_cast<QPushButton*>(box.clickedButton())));
  };
  d.openFile = [](QWidget* parent, const QString& title, const QString& dir, const QString& filter) {
    return QFileDialog::getOpenFileName(parent, title, dir, filter);
  };
  d.saveFile = [](QWidget* parent, const QString& title, const QString& startPath, const QString& filter,
                  const QString& defaultSuffix) {
    QFileDialog dialog(parent, title, QString(), filter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix(defaultSuffix);
    const QFileInfo start(startPath);
    if (startPath.contains(QLatin1Char('/'))) dialog.setDirectory(start.absolutePath());
    dialog.selectFile(start.fileName());
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return SaveFileChoice{};
    return SaveFileChoice{dialog.selectedFiles().first(), dialog.selectedNameFilter()};
  };
  return d;
}

}  // namespace scan_studio
