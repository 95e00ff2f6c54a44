#pragma once

#include <QString>
#include <QStringList>

namespace varnel {

// What the command line asks of the host application.
struct HostOptions {
  QString extensionPath;   // the extension library to load
  QString screenshotPath;  // empty: run interactively
  QString error;           // set when the arguments make no sense; the rest is then unset
};

// Reads the arguments (arguments.first() is the program); --help and --version
// print their text and exit the process.
// Without an extension on the command line, the ScanStudio extension beside the
// executable is taken: <applicationDir>/../lib/libPluginEntry.so.
HostOptions parseHostArguments(const QStringList& arguments, const QString& applicationDir);

}  // namespace varnel
