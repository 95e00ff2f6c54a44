/*
 * Gives each extension an id made of its name, a hyphen and eight characters of a fresh UUID.
 */
#include "host/sdk/BaseExtension.h"

#include <QUuid>

namespace varnel {

BaseExtension::BaseExtension(ExtensionIdentity identity, AppContext* context)
    : identity_(std::move(identity)),
      id_(identity_.extension_name + QLatin1Char('-') + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8)),
      context_(context) {}

}  // namespace varnel
