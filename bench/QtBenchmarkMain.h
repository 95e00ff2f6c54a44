#pragma once

#include <QApplication>

#include <benchmark/benchmark.h>

#include <functional>

// main() of a benchmark that needs widgets, on `platform` unless one is
// chosen in the environment (none: Qt's own default). beforeQuit frees what
// the benchmarks kept alive while the application still exists.
inline int runQtBenchmarks(int argc, char** argv, const std::function<void()>& beforeQuit = {},
                           const char* platform = "offscreen") {
  if (platform && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", platform);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (beforeQuit) beforeQuit();
  return 0;
}
