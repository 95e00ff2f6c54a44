/*
 * Checks the ScanStudio extension entry point: its fixed identity and start-up log line, the
 * windows create_widget builds, the exported factory, and how missing optional libraries are
 * reported. Each probe runs under a LogCapture, so the number of warnings is part of what is
 * checked.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QWidget>

#include <memory>

#include "host/sdk/AppContext.h"
#include "tests/support/LogCapture.h"
#include "varnel_ext_scan_studio/PluginEntry.h"
#include "varnel_ext_scan_studio/ScanStudio.h"

using scan_studio::ScanStudio;
using scan_studio::ScanStudioExtension;

namespace {

const QString kCategory = QStringLiteral("varnel_ext_scan_studio.PluginEntry");

// Casts a created widget to ScanStudio and takes ownership, so each window is deleted when the
// test ends. A failed cast is reported and yields an empty pointer.
std::unique_ptr<ScanStudio> window(QWidget* w) {
  auto* studio = qobject_cast<ScanStudio*>(w);
  EXPECT_NE(studio, nullptr);
  return std::unique_ptr<ScanStudio>(studio);
}

}  // namespace

TEST(PluginEntry, IdentityAndInitialisationLine) {
  testsupport::LogCapture log;
  varnel::AppContext context(QStringLiteral("/tmp"));
  // Two extensions on one context each log their own initialisation line once. The identity
  // getters are asked twice to show that they keep returning the same values.
  ScanStudioExtension first(&context), second(&context);
  EXPECT_EQ(first.extension_name(), "ScanStudio");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(first.get_version(), "1.0.0");
    EXPECT_EQ(first.get_category(), "Medical Imaging");
    EXPECT_EQ(first.get_description(),
              "Comprehensive scan studio tool with automated analysis and quantitative features");
  }
  EXPECT_EQ(log.count(kCategory, QtInfoMsg, "[ScanStudio] Extension initialized with ID: " + first.id()), 1);
  EXPECT_EQ(log.count(kCategory, QtInfoMsg, "[ScanStudio] Extension initialized with ID: " + second.id()), 1);
}

TEST(PluginEntry, CreateWidgetGivesANewWindowEachCall) {
  varnel::AppContext context(QStringLiteral("/tmp"));
  ScanStudioExtension extension(&context);
  auto a = window(extension.create_widget());
  auto b = window(extension.create_widget());
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->parentWindow, nullptr);
  EXPECT_EQ(a->parent(), nullptr);
  EXPECT_EQ(a->app_context, &context);
  EXPECT_EQ(a->theme, "dark");

  QWidget host;
  // The unknown option is ignored. host becomes parentWindow but not the Qt parent, so deleting
  // host does not delete the window.
  auto light = window(extension.create_widget(&host, {{"theme", "light"}, {"unknown", 3}}));
  EXPECT_EQ(light->parentWindow, &host);
  EXPECT_EQ(light->parent(), nullptr) << "the caller owns the window";
  EXPECT_EQ(light->theme, "light");
}

TEST(PluginEntry, FactoryBuildsTheExtension) {
  // The exported factory accepts a null context and stores it as is.
  std::unique_ptr<varnel::BaseExtension> extension(varnel_create_extension(nullptr));
  ASSERT_TRUE(extension);
  EXPECT_EQ(extension->get_version(), "1.0.0");
  EXPECT_EQ(extension->app_context(), nullptr);
}

TEST(PluginEntry, OptionalPiecesMissingCostOneWarning) {
  QTemporaryDir dir;
  testsupport::LogCapture log;
  // The path points into an empty temporary folder: loading fails, returns nullptr and logs
  // exactly one warning.
  EXPECT_EQ(scan_studio::loadModelRunner(dir.filePath("libscan_studio_utils.so")), nullptr);
  EXPECT_EQ(log.count(kCategory, QtWarningMsg, "Could not import ScanStudio utils: "), 1);
  EXPECT_EQ(log.count(kCategory, QtWarningMsg), 1);
}

TEST(PluginEntry, WindowSideGroupIsFoundWhereTheBuildPutsIt) {
  {
    testsupport::LogCapture log;
    // SCANSTUDIO_LIB_DIR is the build's library folder, where all four pieces are present.
    const scan_studio::WindowSideGroup group = scan_studio::probeWindowSideGroup(QStringLiteral(SCANSTUDIO_LIB_DIR));
    EXPECT_TRUE(group.StrataEditor && group.ComputeSpacing && group.SourceOptions && group.LoadVrnData);
    EXPECT_EQ(log.count(kCategory, QtWarningMsg), 0) << "a normal start logs no warning";
  }
  // The build's library folder with one piece removed: the whole group counts as absent.
  const QStringList pieces{"libScanStudio.so", "libComputeSpacingMain.so", "libSourceOptions.so", "libloadVrnDataDlg.so"};
  for (const QString& removed : pieces) {
    SCOPED_TRACE(removed.toStdString());
    QTemporaryDir dir;
    // Links every other shared library of the build folder into a fresh folder, so only the
    // removed piece is missing. The probe must then report all four as absent, with one warning.
    for (const QString& name : QDir(QStringLiteral(SCANSTUDIO_LIB_DIR)).entryList({"*.so*"}, QDir::Files)) {
      if (name == removed) continue;
      ASSERT_TRUE(QFile::link(QStringLiteral(SCANSTUDIO_LIB_DIR "/") + name, dir.filePath(name)));
    }
    testsupport::LogCapture log;
    const scan_studio::WindowSideGroup group = scan_studio::probeWindowSideGroup(dir.path());
    EXPECT_FALSE(group.StrataEditor || group.ComputeSpacing || group.SourceOptions || group.LoadVrnData);
    EXPECT_EQ(log.count(kCategory, QtWarningMsg, "Could not import some ScanStudio sub-modules: "), 1);
    EXPECT_EQ(log.count(kCategory, QtWarningMsg), 1);
  }
}
