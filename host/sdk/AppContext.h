#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <map>

#include "host/core/Value.h"

namespace varnel {

// The host's current colour theme ("dark" unless the user switched).
class ThemeManager : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  QString current_theme() const { return theme_; }
  void set_theme(const QString& themeId);

 signals:
  void themeChanged(const QString& themeId);

 private:
  QString theme_ = QStringLiteral("dark");
};

// Named variables shared between the host and its extensions.
class WorkspaceManager : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  Dict get_workspace_data() const { return data_; }
  // Adds or replaces each variable of vars; source names who sent them.
  void update_workspace_data(const Dict& vars, const QString& source);
  void remove_variable(const QString& name);

 signals:
  void workspaceChanged(const QString& source);

 private:
  Dict data_;
};

// Publish/subscribe of named host events ("theme_changed" with "theme_id").
class EventBus : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<void(const QVariantMap& eventData)>;
  using Subscription = quint64;

  using QObject::QObject;
  Subscription subscribe(const QString& event, Handler handler);
  // Safe to call more than once, and from a handler while it runs.
  void unsubscribe(Subscription id);
  // Each handler that throws is logged and the others still run.
  void publish(const QString& event, const QVariantMap& eventData);
  // How many handlers the event has now.
  int subscriptionCount(const QString& event) const;

 private:
  struct Entry {
    QString event;
    Handler handler;
  };
  std::map<Subscription, Entry> handlers_;
  Subscription next_ = 1;
};

// The host's context as extensions see it: named components, the event bus
// and the installation's root folder.
class AppContext : public QObject {
  Q_OBJECT
 public:
  explicit AppContext(QString rootPath, QObject* parent = nullptr);

  // "theme_manager", "workspace_manager" or anything registered; null when absent.
  QObject* get_component(const QString& name) const;
  void register_component(const QString& name, QObject* component);

  EventBus* event_bus() { return &eventBus_; }
  QString root_path() const { return rootPath_; }

  // A context with a theme manager and a workspace manager, as the host application builds it.
  static AppContext* createDefault(const QString& rootPath, QObject* parent = nullptr);

 private:
  QString rootPath_;
  EventBus eventBus_;
  QHash<QString, QPointer<QObject>> components_;
};

}  // namespace varnel
