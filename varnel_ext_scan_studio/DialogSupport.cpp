/*
 * Builds the production prompts, which open real Qt dialogs. It also lets a line edit run an
 * action on Return or Enter through an event filter that consumes the key.
 */
#include "varnel_ext_scan_studio/DialogSupport.h"

#include <QFileDialog>
#include <QKeyEvent>
#include <QLineEdit>

namespace scan_studio {

DialogPrompts DialogPrompts::standard() {
  DialogPrompts p;
  p.message = [](QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
  };
  p.openFile = [](QWidget* parent, const QString& caption, const QString& dir, const QString& filter) {
    return QFileDialog::getOpenFileName(parent, caption, dir, filter);
  };
  p.openFolder = [](QWidget* parent, const QString& caption) {
    return QFileDialog::getExistingDirectory(parent, caption);
  };
  return p;
}

namespace {

class EnterKeyFilter : public QObject {
 public:
  EnterKeyFilter(QObject* parent, std::function<void()> action) : QObject(parent), action_(std::move(action)) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      // Only these two keys are caught. The action runs before true is returned, and true stops
      // the key here; every other event goes on to the base filter.
      if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        action_();
        return true;
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> action_;
};

}  // namespace

void onEnterKey(QLineEdit* field, std::function<void()> action) {
  // The filter is parented to the field, so Qt deletes it with the field. A later call installs a
  // filter that sees the key first and stops it, so only the newest action runs.
  field->installEventFilter(new EnterKeyFilter(field, std::move(action)));
}

// The alpha is appended after the colour as two lowercase hex digits, zero-padded by arg's width 2
// and fill '0'.
QString plotBackground() { return QStringLiteral("#151515") + QStringLiteral("%1").arg(60, 2, 16, QLatin1Char('0')); }

}  // namespace scan_studio
