#pragma once

// h5py's side of the v7.3 benchmarks: Debian's python3-h5py reading a file.

#include <QProcess>
#include <QString>

#include <filesystem>
#include <stdexcept>

namespace scan_studio::bench {

// Seconds h5py takes to read dataset "vol" of file whole, timed inside
// Python (interpreter start and imports excluded).
inline double h5pyRead(const std::filesystem::path& file) {
  QProcess python;
  python.start("/usr/bin/python3",
               {"-c",
                "import sys, time, h5py\n"
                "f = h5py.File(sys.argv[1], 'r')\n"
                "t = time.perf_counter(); a = f['vol'][...]; t = time.perf_counter() - t\n"
                "print(t, a.shape)\n",
                QString::fromStdString(file.string())});
  if (!python.waitForFinished(-1) || python.exitCode() != 0)
    throw std::runtime_error("h5py failed: " + python.readAllStandardError().toStdString());
  return python.readAllStandardOutput().split(' ').front().toDouble();
}

}  // namespace scan_studio::bench
