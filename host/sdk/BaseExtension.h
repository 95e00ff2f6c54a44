#pragma once

#include <QString>
#include <QVariantMap>

class QWidget;

namespace varnel {

class AppContext;

struct ExtensionIdentity {
  QString extension_name;
  QString author_name;
};

// What every extension derives from. The host assigns the id and supplies the
// context through the factory below; the context may be null.
class BaseExtension {
 public:
  BaseExtension(ExtensionIdentity identity, AppContext* context);
  virtual ~BaseExtension() = default;
  BaseExtension(const BaseExtension&) = delete;
  BaseExtension& operator=(const BaseExtension&) = delete;

  const QString& extension_name() const { return identity_.extension_name; }
  const QString& author_name() const { return identity_.author_name; }
  const QString& id() const { return id_; }
  AppContext* app_context() const { return context_; }

  virtual QString get_version() const = 0;
  virtual QString get_description() const = 0;
  virtual QString get_category() const = 0;
  // A new top-level widget owned by the caller.
  virtual QWidget* create_widget(QWidget* parent = nullptr, const QVariantMap& kwargs = {}) = 0;

 private:
  ExtensionIdentity identity_;
  QString id_;
  AppContext* context_;
};

}  // namespace varnel

// Every extension library exports this factory with C linkage; the host resolves
// it by name after loading the library and owns the object it returns.
#define VARNEL_EXTENSION_FACTORY_SYMBOL "varnel_create_extension"
extern "C" {
using VarnelCreateExtensionFn = varnel::BaseExtension* (*)(varnel::AppContext* context);
}
