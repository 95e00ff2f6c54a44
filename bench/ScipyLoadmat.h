#pragma once

// scipy's side of the .mat benchmarks: Debian's python3-scipy reading a file.

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace scan_studio::bench {

// Seconds scipy.io.loadmat takes for path, timed inside Python (interpreter
// start and imports excluded).
inline double scipyLoadmat(const std::filesystem::path& path) {
  const std::string command =
      "/usr/bin/python3 -c 'import sys, time, scipy.io\n"
      "t = time.perf_counter(); scipy.io.loadmat(sys.argv[1]); print(time.perf_counter() - t)' '" +
      path.string() + "'";
  std::FILE* python = ::popen(command.c_str(), "r");
  if (!python) throw std::runtime_error("cannot start python3");
  double t = -1;
  if (std::fscanf(python, "%lf", &t) != 1) t = -1;
  if (::pclose(python) != 0 || t < 0) throw std::runtime_error("scipy.io.loadmat failed (is python3-scipy installed?)");
  return t;
}

}  // namespace scan_studio::bench
