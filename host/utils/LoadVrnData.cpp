/*
 * Collects a .vrn file path, by typing or through the browse button, and reads it when OK is
 * pressed. The dialog closes only if FileIO::read_vrn_file returns; a thrown error goes to
 * showError and the dialog stays open for another try.
 */
#include "host/utils/LoadVrnData.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "host/utils/FileIO.h"

namespace varnel {

LoadVrnData::LoadVrnData(QWidget* parent, const QString& filePath) : QDialog(parent), path_(new QLineEdit(filePath, this)) {
  setWindowTitle(QStringLiteral("Load VRN Data"));
  setModal(true);
  showError = [](QWidget* owner, const QString& text) {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), text, QMessageBox::Ok, owner);
    // Plain text, so that characters in an error message (a file name, say) are never read as
    // markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
  };
  auto* browse = new QPushButton(QStringLiteral("..."), this);
  connect(browse, &QPushButton::clicked, this, [this] {
    const QString chosen = QFileDialog::getOpenFileName(this, QStringLiteral("Select file"), path_->text(),
                                                        QStringLiteral("Vrn file (*.vrn);;All Files (*)"));
    // A cancelled file dialog returns an empty string, which leaves the typed path as it was.
    if (!chosen.isEmpty()) path_->setText(chosen);
  });
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(QStringLiteral("File:"), this));
  row->addWidget(path_, 1);
  row->addWidget(browse);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &LoadVrnData::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &LoadVrnData::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(row);
  layout->addWidget(buttons);
}

QString LoadVrnData::filePath() const { return path_->text(); }

void LoadVrnData::accept() {
  try {
    // Surrounding whitespace is trimmed first; data_ changes only when the read returns, so a
    // throw leaves it as it was.
    data_ = FileIO::read_vrn_file(path_->text().trimmed().toStdString());
  } catch (const std::exception& e) {
    showError(this, QString::fromUtf8(e.what()));
    // Returning before QDialog::accept keeps the dialog open and its result unset.
    return;
  }
  QDialog::accept();
}

}  // namespace varnel
