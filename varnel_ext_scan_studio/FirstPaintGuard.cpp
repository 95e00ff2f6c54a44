/*
 * The guard watches every event of the application from construction on. While holding, it
 * swallows update requests of painting windows other than the dialog's own and records each window
 * once. On the dialog's first paint or hide, or when the guard is destroyed, it stops filtering
 * and asks each recorded window that still exists for an update.
 */
#include "varnel_ext_scan_studio/FirstPaintGuard.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPaintDeviceWindow>
#include <QWidget>

#include <algorithm>

namespace scan_studio {

FirstPaintGuard::FirstPaintGuard(QWidget* dialog) : dialog_(dialog) { qApp->installEventFilter(this); }

FirstPaintGuard::~FirstPaintGuard() { release(); }

bool FirstPaintGuard::eventFilter(QObject* watched, QEvent* event) {
  if (!holding_) return false;
  if (watched == dialog_ && (event->type() == QEvent::Paint || event->type() == QEvent::Hide)) {
    release();
    return false;
  }
  if (event->type() != QEvent::UpdateRequest) return false;
  auto* window = qobject_cast<QPaintDeviceWindow*>(watched);
  // If the dialog was deleted, dialog_ is null and every painting window is held.
  if (!window || (dialog_ && window == dialog_->windowHandle())) return false;
  // A window asking twice is recorded once, so it gets a single update on release.
  if (std::find(held_.begin(), held_.end(), window) == held_.end()) held_.emplace_back(window);
  return true;
}

void FirstPaintGuard::release() {
  // Release can come from a paint and again from the destructor; only the first call acts.
  if (!holding_) return;
  holding_ = false;
  qApp->removeEventFilter(this);
  // A painting window paints whole on its next update request: what it owed is drawn then.
  for (const QPointer<QWindow>& window : held_)
    if (window) window->requestUpdate();
  held_.clear();
}

}  // namespace scan_studio
