/*
 * Holds the host's shared state for extensions: a theme holder and a workspace variable store that
 * announce changes through Qt signals, an event bus that keeps handlers under increasing
 * subscription ids, and a context that looks components up by name. createDefault parents both
 * managers to the context, so Qt deletes them with it. Components are held through QPointer, so a
 * deleted one reads as null.
 */
#include "host/sdk/AppContext.h"

#include <QLoggingCategory>

#include "host/core/Guarded.h"

namespace varnel {

namespace {
Q_LOGGING_CATEGORY(lcEventBus, "varnel.event_bus")
}

void ThemeManager::set_theme(const QString& themeId) {
  // Setting the current theme again emits nothing.
  if (themeId == theme_) return;
  theme_ = themeId;
  emit themeChanged(theme_);
}

void WorkspaceManager::update_workspace_data(const Dict& vars, const QString& source) {
  for (const auto& [name, value] : vars) data_.set(name, value);
  emit workspaceChanged(source);
}

void WorkspaceManager::remove_variable(const QString& name) {
  // Emits only when the name existed, and then with an empty source.
  if (data_.erase(name.toStdString())) emit workspaceChanged(QString());
}

EventBus::Subscription EventBus::subscribe(const QString& event, Handler handler) {
  // Ids start at 1 and are never reused, so a stale id unsubscribes nothing.
  const Subscription id = next_++;
  handlers_.emplace(id, Entry{event, std::move(handler)});
  return id;
}

void EventBus::unsubscribe(Subscription id) { handlers_.erase(id); }

int EventBus::subscriptionCount(const QString& event) const {
  int count = 0;
  for (const auto& [id, entry] : handlers_) count += entry.event == event;
  return count;
}

void EventBus::publish(const QString& event, const QVariantMap& eventData) {
  // Handlers may unsubscribe (or subscribe) while we deliver: walk a snapshot of ids.
  std::vector<Subscription> ids;
  for (const auto& [id, entry] : handlers_)
    if (entry.event == event) ids.push_back(id);
  const QByteArray what = QStringLiteral("handler of \"%1\"").arg(event).toUtf8();
  for (Subscription id : ids) {
    auto it = handlers_.find(id);
    if (it == handlers_.end()) continue;
    // The handler is copied so it stays alive even if it unsubscribes itself while it runs.
    Handler handler = it->second.handler;
    guarded(lcEventBus(), what.constData(), [&] { handler(eventData); });
  }
}

AppContext::AppContext(QString rootPath, QObject* parent) : QObject(parent), rootPath_(std::move(rootPath)) {}

QObject* AppContext::get_component(const QString& name) const { return components_.value(name).data(); }

void AppContext::register_component(const QString& name, QObject* component) { components_.insert(name, component); }

AppContext* AppContext::createDefault(const QString& rootPath, QObject* parent) {
  auto* context = new AppContext(rootPath, parent);
  context->register_component(QStringLiteral("theme_manager"), new ThemeManager(context));
  context->register_component(QStringLiteral("workspace_manager"), new WorkspaceManager(context));
  return context;
}

}  // namespace varnel
