/*
 * Turns a library path into a LoadedExtension by checking the file, loading it with every symbol
 * resolved, looking up the factory and calling it with the context. Each failing step returns at
 * once with only error filled in, and on success only entry is set. The QLibrary object going out
 * of scope does not unload the library.
 */
#include "host/app/ExtensionLoader.h"

#include <QDir>
#include <QFileInfo>
#include <QLibrary>
#include <QLoggingCategory>

#include <exception>

namespace varnel {

namespace {
Q_LOGGING_CATEGORY(lcLoader, "varnel.app.ExtensionLoader")
}

LoadedExtension loadExtensionLibrary(const QString& libraryPath, AppContext* context) {
  LoadedExtension result;
  const QFileInfo file(libraryPath);
  // A missing path or a directory fails here with a plain message rather than a loader error.
  if (!file.isFile()) {
    result.error =
        QStringLiteral("The extension library %1 does not exist.").arg(QDir::toNativeSeparators(libraryPath));
    return result;
  }
  QLibrary library(file.absoluteFilePath());
  // Resolve everything now: a missing symbol then fails here, not in the middle of a click.
  library.setLoadHints(QLibrary::ResolveAllSymbolsHint);
  if (!library.load()) {
    result.error = QStringLiteral("The extension library %1 could not be loaded:\n%2")
                       .arg(QDir::toNativeSeparators(libraryPath), library.errorString());
    return result;
  }
  auto factory = reinterpret_cast<VarnelCreateExtensionFn>(library.resolve(VARNEL_EXTENSION_FACTORY_SYMBOL));
  if (!factory) {
    library.unload();  // nothing of it runs yet
    result.error = QStringLiteral("%1 is not a Varnel extension: it has no entry point %2.")
                       .arg(QDir::toNativeSeparators(libraryPath), QLatin1String(VARNEL_EXTENSION_FACTORY_SYMBOL));
    return result;
  }
  // The factory is extension code, so any exception it throws becomes error text and does not
  // reach the caller; the library stays loaded in that case.
  try {
    result.entry.reset(factory(context));
  } catch (const std::exception& e) {
    result.error =
        QStringLiteral("The extension %1 failed to start:\n%2").arg(file.fileName(), QString::fromUtf8(e.what()));
    return result;
  } catch (...) {
    result.error = QStringLiteral("The extension %1 failed to start.").arg(file.fileName());
    return result;
  }
  // A factory that returns null without throwing is also treated as a failure.
  if (!result.entry) {
    result.error = QStringLiteral("The extension %1 did not create its entry object.").arg(file.fileName());
    return result;
  }
  qCInfo(lcLoader, "Loaded extension %s (%s) from %s", qPrintable(result.entry->extension_name()),
         qPrintable(result.entry->id()), qPrintable(file.absoluteFilePath()));
  return result;
}

}  // namespace varnel
