/*
 * Checks parseHostArguments, given the program name first. An extension may be given positionally,
 * with --extension or with -e, and a --screenshot path is optional. When no extension is given, a
 * fallback library beside the bin folder is used. Combinations that do not fit must set error.
 */
#include "host/app/HostOptions.h"

#include <gtest/gtest.h>

using varnel::parseHostArguments;

TEST(HostOptions, ExtensionAndScreenshot) {
  struct Case {
    QStringList args;
    QString extension;
    QString screenshot;
  };
  // The default lies in lib next to the bin folder passed in.
  const QString fallback = QStringLiteral("/opt/varnel/lib/libPluginEntry.so");
  const Case cases[] = {
      {{}, fallback, {}},
      {{"ext/libA.so"}, "ext/libA.so", {}},
      {{"--extension", "/x/libB.so"}, "/x/libB.so", {}},
      {{"-e", "/x/libB.so", "--screenshot", "/tmp/shot.png"}, "/x/libB.so", "/tmp/shot.png"},
      {{"--screenshot", "/tmp/shot.png"}, fallback, "/tmp/shot.png"},
  };
  for (const Case& c : cases) {
    const auto options = parseHostArguments(QStringList{"varnel"} + c.args, "/opt/varnel/bin");
    SCOPED_TRACE(c.args.join(' ').toStdString());
    EXPECT_TRUE(options.error.isEmpty()) << options.error.toStdString();
    EXPECT_EQ(options.extensionPath, c.extension);
    EXPECT_EQ(options.screenshotPath, c.screenshot);
  }
}

TEST(HostOptions, RefusesArgumentsThatDoNotFit) {
  // Two extensions in either form, an unknown option, and --screenshot with no value or an empty
  // one.
  const QStringList cases[] = {
      {"libA.so", "libB.so"},
      {"libA.so", "--extension", "libB.so"},
      {"--unknown"},
      {"--screenshot"},
      {"--screenshot", ""},
  };
  for (const QStringList& args : cases) {
    SCOPED_TRACE(args.join(' ').toStdString());
    EXPECT_FALSE(parseHostArguments(QStringList{"varnel"} + args, "/opt/varnel/bin").error.isEmpty());
  }
}
