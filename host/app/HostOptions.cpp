/*
 * Turns the host's command line into HostOptions with QCommandLineParser: an optional extension
 * library, given either by -e/--extension or as the single positional argument, and an optional
 * screenshot file. Problems are returned as text in error rather than printed. The exception is
 * --help and --version, which print their text and end the process inside the parser.
 */
#include "host/app/HostOptions.h"

#include <QCommandLineParser>
#include <QDir>

namespace varnel {

HostOptions parseHostArguments(const QStringList& arguments, const QString& applicationDir) {
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Varnel host: loads an extension library and shows its window."));
  const QCommandLineOption helpOption = parser.addHelpOption();
  const QCommandLineOption versionOption = parser.addVersionOption();
  const QCommandLineOption extensionOption(
      {QStringLiteral("e"), QStringLiteral("extension")},
      QStringLiteral("Extension library to load (default: the ScanStudio extension beside the program)."),
      QStringLiteral("PATH"));
  const QCommandLineOption screenshotOption(
      QStringLiteral("screenshot"),
      QStringLiteral("Save a PNG picture of the windows to FILE once they are shown, then quit."),
      QStringLiteral("FILE"));
  parser.addOption(extensionOption);
  parser.addOption(screenshotOption);
  parser.addPositionalArgument(QStringLiteral("extension"),
                               QStringLiteral("Extension library to load (same as --extension)."),
                               QStringLiteral("[extension]"));

  HostOptions options;
  if (!parser.parse(arguments)) {
    options.error = parser.errorText();
    return options;
  }
  if (parser.isSet(helpOption)) parser.showHelp(0);
  if (parser.isSet(versionOption)) parser.showVersion();
  const QStringList positional = parser.positionalArguments();
  // Two positional arguments, or one together with -e, are refused rather than letting one of them
  // silently win.
  if (positional.size() > 1 || (positional.size() == 1 && parser.isSet(extensionOption))) {
    options.error = QStringLiteral("Give one extension library, either as an argument or with --extension.");
    return options;
  }
  // The option wins over the positional argument. With neither, the default sits in lib next to
  // the program's folder: for example, applicationDir /opt/app/bin gives
  // /opt/app/lib/libPluginEntry.so after cleanPath.
  if (parser.isSet(extensionOption))
    options.extensionPath = parser.value(extensionOption);
  else if (!positional.isEmpty())
    options.extensionPath = positional.first();
  else
    options.extensionPath = QDir::cleanPath(QDir(applicationDir).filePath(QStringLiteral("../lib/libPluginEntry.so")));
  options.screenshotPath = parser.value(screenshotOption);
  // The option takes a value, so this catches an explicitly empty one such as --screenshot= .
  if (parser.isSet(screenshotOption) && options.screenshotPath.isEmpty())
    options.error = QStringLiteral("--screenshot needs a file name.");
  return options;
}

}  // namespace varnel
