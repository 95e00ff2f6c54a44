// Permute + flip of a 640 x 496 x 640 uint16 volume (the view transforms),
// side by side with NumPy's ascontiguousarray(flip(transpose(...))) of the same
// shape, timed by Debian's python3 in a child process in the same run. Prints
// each side's min / median / max and their ratio.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/MinMedianMax.h"
#include "varnel_ext_scan_studio/VolumeOrientation.h"

using scan_studio::bench::minMedianMax;

namespace {

constexpr std::int64_t kFrames = 640, kRows = 496, kColumns = 640;
constexpr int kRuns = 7;

// NumPy's times (seconds) for the same transform, or none when it cannot run.
std::vector<double> numpyTimes(const std::string& axes) {
  // Each loop pass prints one line holding that run's seconds. The flip on axis 2 is the
  // left-right flip applied after the transpose.
  const std::string script =
      "import numpy as np, time\n"
      "v = (np.arange(" + std::to_string(kFrames * kRows * kColumns) + ", dtype=np.uint32) * 2654435761 >> 20)"
      ".astype(np.uint16).reshape(" + std::to_string(kFrames) + "," + std::to_string(kRows) + "," + std::to_string(kColumns) + ")\n"
      "for _ in range(" + std::to_string(kRuns) + "):\n"
      "    t = time.perf_counter(); o = np.ascontiguousarray(np.flip(np.transpose(v, (" + axes + ")), axis=2)); "
      "print(time.perf_counter() - t); del o\n";
  // The script holds no single quotes, so the shell passes it to python3 unchanged.
  const std::string command = "/usr/bin/python3 -c '" + script + "'";
  std::vector<double> times;
  // The pclose deleter waits for the child to finish when the function returns. A failed popen, or
  // a child that prints nothing, gives an empty vector.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return times;
  char line[64];
  while (std::fgets(line, sizeof line, pipe.get())) times.push_back(std::strtod(line, nullptr));
  return times;
}

std::vector<double> ourTimes(const varnel::NdArrayPtr& volume, const scan_studio::AxisOrder& order) {
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    // The output is destroyed after its time has been taken, so freeing it is not timed. The
    // script's del comes after its print for the same reason.
    auto out = scan_studio::orientVolume(volume, order, 2);
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return times;
}

}  // namespace

int main() {
  varnel::NdArray v = varnel::NdArray::uninitialized(varnel::DType::UInt16, {kFrames, kRows, kColumns});
  auto* p = v.data<std::uint16_t>();
  // Fills the volume the same way the NumPy script does: the index is cast to 32 bits, the
  // multiply wraps modulo 2^32, and the shift by 20 leaves 12 bits, so values run 0 to 4095. For
  // example, i = 1 gives 2654435761 >> 20 = 2531.
  for (std::int64_t i = 0; i < v.size(); ++i) p[i] = static_cast<std::uint16_t>(static_cast<std::uint32_t>(i) * 2654435761u >> 20);
  const auto volume = std::make_shared<const varnel::NdArray>(std::move(v));

  for (const auto& [order, axes] : {std::pair{scan_studio::AxisOrder{1, 0, 2}, std::string("1,0,2")},
                                    std::pair{scan_studio::AxisOrder{0, 2, 1}, std::string("0,2,1")}}) {
    // Our runs finish before NumPy's child starts, so the two sides never compete for memory or
    // cores.
    const auto ours = minMedianMax(ourTimes(volume, order));
    const auto numpyRuns = numpyTimes(axes);
    if (numpyRuns.empty()) {
      std::printf("permute %s + Left-Right: ours %.0f/%.0f/%.0f ms; NumPy did not run\n", axes.c_str(), ours[0] * 1e3,
                  ours[1] * 1e3, ours[2] * 1e3);
      continue;
    }
    // A ratio below 1 means ours was faster at that statistic.
    const auto numpy = minMedianMax(numpyRuns);
    std::printf("permute %s + Left-Right: ours %.0f/%.0f/%.0f ms, NumPy %.0f/%.0f/%.0f ms (min/median/max); "
                "ratio min %.2f, median %.2f, max %.2f\n",
                axes.c_str(), ours[0] * 1e3, ours[1] * 1e3, ours[2] * 1e3, numpy[0] * 1e3, numpy[1] * 1e3, numpy[2] * 1e3,
                ours[0] / numpy[0], ours[1] / numpy[1], ours[2] / numpy[2]);
  }
  return 0;
}
