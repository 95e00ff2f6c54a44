#pragma once

#include <QDialog>
#include <QString>

#include <functional>

#include "host/core/Value.h"

class QLineEdit;

namespace varnel {

// The host's .vrn import dialog: the user names a .vrn file, OK reads its
// whole value tree. A file that cannot be read keeps the dialog open with the
// reason shown.
class LoadVrnData : public QDialog {
  Q_OBJECT

 public:
  explicit LoadVrnData(QWidget* parent = nullptr, const QString& filePath = {});

  QString filePath() const;
  // The value tree read on OK; none before.
  const Value& vrn_data() const { return data_; }
  void accept() override;

  // Shows a failure; a message box unless replaced (tests).
  std::function<void(QWidget* parent, const QString& text)> showError;

 private:
  QLineEdit* path_;
  Value data_;
};

}  // namespace varnel
