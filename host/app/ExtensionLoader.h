#pragma once

#include <QString>

#include <memory>

#include "host/sdk/BaseExtension.h"

namespace varnel {

class AppContext;

// The entry object of a loaded extension library, or why there is none.
struct LoadedExtension {
  std::unique_ptr<BaseExtension> entry;
  QString error;  // user-readable; empty when entry is set
};

// Loads the shared library at libraryPath, resolves its factory
// (VARNEL_EXTENSION_FACTORY_SYMBOL) and constructs the entry object with
// context. Never throws. A library that loaded is never unloaded again: code
// of it may still run (widgets, static data) until the process ends.
LoadedExtension loadExtensionLibrary(const QString& libraryPath, AppContext* context);

}  // namespace varnel
