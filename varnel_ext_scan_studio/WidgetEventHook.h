#pragma once

#include <QEvent>
#include <QHash>
#include <QObject>

#include <functional>

class QWidget;

namespace scan_studio {

// Replaces single event handlers of a widget that is not ours to subclass
// (a form widget): an event type is either swallowed (ignored, so it travels
// on to the parent, and the widget never reacts) or handed to a function
// instead of the widget's own handler. The hook is a child of the widget.
class WidgetEventHook : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<void(QEvent*)>;

  // The hook of `widget`, created and installed on first use.
  static WidgetEventHook* of(QWidget* widget);

  WidgetEventHook& swallow(QEvent::Type type);
  WidgetEventHook& replace(QEvent::Type type, Handler handler);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit WidgetEventHook(QWidget* widget);
  QHash<int, Handler> handlers_;  // an empty handler swallows
};

}  // namespace scan_studio
