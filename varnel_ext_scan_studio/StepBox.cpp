/*
 * Wraps the QProgressDialog of one step under a StepHold. The constructor has the hold admit the
 * box and, when the hold can stop, wires the box's Cancel to cancel(). An event filter turns
 * Close, Escape and a non-spontaneous Hide into cancel(), so the box stays up until the StepBox is
 * destroyed. Every method does nothing when the progress seam built no box. The destructor sets
 * ending_ and removes the filter before deleting the box, so the box's own teardown is not taken
 * for a Cancel.
 */
#include "varnel_ext_scan_studio/StepBox.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>

#include "varnel_ext_scan_studio/ScanStudio.h"
#include "varnel_ext_scan_studio/StepHold.h"

namespace scan_studio {

StepBox::StepBox(StepHold& hold, const QString& title, const QString& label) : hold_(hold) {
  ScanStudio& window = hold_.window();
  // dialogs.progress is optional; without it, or when it returns null, the step runs with no box.
  if (window.dialogs.progress) box_ = window.dialogs.progress(&window, title, label);
  if (!box_) return;
  if (hold_.canStop()) {
    box_->setCancelButtonText(QStringLiteral("Cancel"));
    connect(box_, &QProgressDialog::canceled, this, [this] { cancel(); });
  }
  box_->installEventFilter(this);
  hold_.admit(box_);
  box_->show();
  box_->setValue(0);
}

StepBox::~StepBox() {
  ending_ = true;
  if (!box_) return;
  box_->removeEventFilter(this);
  delete box_.data();
}

QProgressDialog* StepBox::box() const { return box_; }

void StepBox::setValue(int value) {
  if (box_) box_->setValue(value);
}

void StepBox::showBusy() {
  if (!box_) return;
  box_->setRange(0, 0);
  box_->setValue(0);
}

void StepBox::setLabel(const QString& label) {
  // Once a stop was asked, label updates are ignored, so "Stopping..." is not overwritten.
  if (box_ && !hold_.stopAsked()) box_->setLabelText(label);
}

void StepBox::finish() {
  if (!box_) return;
  box_->setRange(0, 100);
  box_->setValue(100);
  // Handles pending input, so a Cancel given as the work ended can still reach the hold before the
  // step decides whether to commit.
  QCoreApplication::processEvents();
}

void StepBox::cancel() {
  if (!box_) return;
  // The stop is asked only once; a later Cancel only shows the box again. The Cancel button is
  // disabled so it cannot be pressed twice.
  if (hold_.canStop() && !hold_.stopAsked()) {
    hold_.stop();
    box_->setLabelText(QStringLiteral("Stopping..."));
    if (auto* button = box_->findChild<QPushButton*>()) button->setEnabled(false);
  }
  // The box hides itself on Cancel; it stays until the step has ended.
  box_->show();
}

bool StepBox::eventFilter(QObject* watched, QEvent* event) {
  if (ending_ || watched != box_) return false;
  switch (event->type()) {
    case QEvent::Close:
      event->ignore();
      cancel();
      return true;
    case QEvent::KeyPress:
      if (static_cast<QKeyEvent*>(event)->key() != Qt::Key_Escape) return false;
      cancel();
      return true;
    case QEvent::Hide:
      // Hidden by a reject, or by its own Cancel (not by the window system): a Cancel, and back at once.
      if (!event->spontaneous()) QTimer::singleShot(0, box_, [this] { cancel(); });
      return false;
    default:
      return false;
  }
}

}  // namespace scan_studio
