/*
 * Gives a widget one hook object, a direct child installed as its event filter, which looks up
 * each event type in a table. An empty handler ignores and consumes the event. Any other handler
 * runs in place of the widget's own handling, and its failures are logged. swallow and replace
 * return the hook so calls chain.
 */
#include "varnel_ext_scan_studio/WidgetEventHook.h"

#include <QWidget>

#include "host/core/Guarded.h"
#include "varnel_ext_scan_studio/ScanStudioModule.h"

namespace scan_studio {

WidgetEventHook::WidgetEventHook(QWidget* widget) : QObject(widget) { widget->installEventFilter(this); }

WidgetEventHook* WidgetEventHook::of(QWidget* widget) {
  // Repeated calls share one hook, which is destroyed with its parent widget.
  if (auto* existing = widget->findChild<WidgetEventHook*>(QString(), Qt::FindDirectChildrenOnly)) return existing;
  return new WidgetEventHook(widget);
}

WidgetEventHook& WidgetEventHook::swallow(QEvent::Type type) {
  // Overwrites any earlier entry for the same type.
  handlers_.insert(type, Handler());
  return *this;
}

WidgetEventHook& WidgetEventHook::replace(QEvent::Type type, Handler handler) {
  handlers_.insert(type, std::move(handler));
  return *this;
}

bool WidgetEventHook::eventFilter(QObject* watched, QEvent* event) {
  const auto it = handlers_.constFind(event->type());
  // Events of other objects or of unlisted types go to the base filter.
  if (watched != parent() || it == handlers_.constEnd()) return QObject::eventFilter(watched, event);
  if (!*it) {
    event->ignore();
    // Returning true keeps the event from the widget.
    return true;
  }
  // A copy runs: the handler may replace itself (or others) while it runs.
  const Handler handler = *it;
  varnel::catchFailure([&] { handler(event); }, [&](const char* reason) {
    qCCritical(lcScanStudio, "Error handling %s event of %s: %s", watched->metaObject()->className(),
               qUtf8Printable(watched->objectName()), reason ? reason : "unknown failure");
  });
  // The event counts as handled even when the handler failed.
  return true;
}

}  // namespace scan_studio
