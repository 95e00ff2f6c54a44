// Reading a 400 x 1024 x 400 uint16 volume (327 MB) from v7.3 .mat files in
// five layouts: libmatio's (written by matio); MATLAB's (chunks spanning the
// first axis); chunks of one frame (MATLAB's axes (1, R, C)); chunks of one
// column plane (HDF5's axes (1, R, C), one chunk spanning both inner axes);
// and contiguous, as h5py writes by default. Three readers in each round,
// their order alternating from round to round:
//  - host:      FileIO::read_mat_oct_file, which starts the reader process;
//  - in-process: the same reader run in this process (no isolation), the
//               answer finished as the host finishes it;
//  - h5py:      Debian's python3-h5py reading the same dataset whole, timed
//               by the Python process around the read alone (interpreter
//               start and imports excluded).
// Prints min / median / max of each and of the ratios host / h5py and
// host / in-process within a round, and the host read's peak memory beyond
// an idle process (this program re-run with --peak FILE). Then, for each
// layout, host reads stopped at 5 %, 15 %, ... 95 % of the quickest host
// read's time, each on a thread of its own as the window reads: how long
// each went on after its stop was requested, and how many gave a value
// though stopped (none should); a read that ended before its stop came is
// left out.
//
//   bench_mat73 [ROUNDS [LAYOUT]]   (default 5 rounds; LAYOUT: only the
//                                    layouts whose name holds it)
#include <unistd.h>

#include <QProcess>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/H5pyRead.h"
#include "host/core/ReadStop.h"
#include "host/utils/FileIO.h"
#include "host/utils/FileIOInternal.h"
#include "tests/host/utils/FileFixtures.h"

namespace {

namespace fs = std::filesystem;
using scan_studio::bench::h5pyRead;
using varnel::NdArray;

constexpr std::int64_t kFrames = 400, kRows = 1024, kColumns = 400;

// Bright layers over dark background with 8 bits of noise, which compresses
// about as a scan does.
NdArray layeredVolume() {
  NdArray v(varnel::DType::UInt16, {kFrames, kRows, kColumns});
  auto* p = v.data<std::uint16_t>();
  std::uint64_t noise = 0x9e3779b97f4a7c15ull;
  for (std::int64_t f = 0; f < kFrames; ++f)
    for (std::int64_t r = 0; r < kRows; ++r)
      for (std::int64_t c = 0; c < kColumns; ++c) {
        noise ^= noise << 13, noise ^= noise >> 7, noise ^= noise << 17;
        const std::uint16_t base = (r / 64) % 3 == 1 ? 9000 : 1200;
        *p++ = static_cast<std::uint16_t>(base + (noise & 0xff));
      }
  return v;
}

double seconds(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A host read of file stopped after seconds: how long it went on after the
// stop was requested (less than 0: it ended before), and whether it gave a
// value.
struct StoppedRead {
  double late;
  bool gaveValue;
};

StoppedRead stoppedRead(const fs::path& file, double after) {
  const varnel::ReadStop stop;
  std::atomic<bool> gave = false;
  std::chrono::steady_clock::time_point ended;
  std::thread reader([&] {
    const varnel::ReadStop::Scope scope(stop);
    try {
      varnel::FileIO::read_mat_oct_file(file);
      gave = true;
    } catch (const std::exception&) {
    }
    ended = std::chrono::steady_clock::now();
  });
  std::this_thread::sleep_for(std::chrono::duration<double>(after));
  const auto requested = std::chrono::steady_clock::now();
  stop.request();
  reader.join();
  return {std::chrono::duration<double>(ended - requested).count(), gave};
}

struct Summary {
  double min, median, max;
};

Summary summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

double ownPeakMb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

// Peak resident memory (MB) of this program re-run to read file through the
// host's reader ("none": to read nothing), as the child reports it.
double childPeakMb(const std::string& file) {
  QProcess child;
  child.start(QString::fromStdString(fs::read_symlink("/proc/self/exe").string()),
              {"--peak", QString::fromStdString(file)});
  if (!child.waitForFinished(-1) || child.exitCode() != 0) return -1;
  return child.readAllStandardOutput().trimmed().toDouble();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--peak") {
    if (std::string(argv[2]) != "none") varnel::FileIO::read_mat_oct_file(argv[2]);
    std::printf("%.1f\n", ownPeakMb());
    return 0;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string only = argc > 2 ? argv[2] : "";
  const fs::path folder = fs::temp_directory_path() / ("scanstudio-mat73-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  std::printf("writing the files...\n");
  const NdArray volume = layeredVolume();
  struct Layout {
    std::string name;
    fs::path file;
    varnel::Shape chunk;  // MATLAB's axes; empty for libmatio's own
  };
  const std::vector<Layout> layouts = {
      {"libmatio", folder / "libmatio.mat", {}},
      {"MATLAB (chunks spanning the first axis)", folder / "matlab.mat", {kFrames, 32, 2}},
      {"frame chunks, MATLAB (1, R, C)", folder / "frames.mat", {1, kRows, kColumns}},
      {"column-plane chunks, HDF5 (1, R, C)", folder / "planes.mat", {kFrames, kRows, 1}},
      {"contiguous", folder / "contiguous.mat", {}},
  };
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    if (layouts[i].name.find(only) == std::string::npos) continue;
    if (i == 0)
      fixtures::writeMat(layouts[i].file, {fixtures::MatVar::of("vol", volume)}, fixtures::MatFlavour::V73);
    else
      fixtures::writeMat73Chunked(layouts[i].file, "vol", volume, layouts[i].chunk,
                                  layouts[i].chunk.empty() ? fixtures::ChunkFilters::None : fixtures::ChunkFilters::Deflate);
  }
  const auto inProcess = varnel::fileio::isolatedReaders().at("mat-oct");
  const double volumeMb = static_cast<double>(volume.byteSize()) / (1024.0 * 1024.0);
  const double idleMb = childPeakMb("none");

  int status = 0;
  for (const auto& [layout, file, chunk] : layouts) {
    if (layout.find(only) == std::string::npos) continue;
    std::map<std::string, std::vector<double>> times;
    std::vector<double> vsH5py, vsInProcess;
    for (int round = 0; round < rounds; ++round) {
      NdArray host, here;
      double h = 0, p = 0, r = 0;
      const std::function<void()> steps[] = {
          [&] { h = seconds([&] { host = varnel::FileIO::read_mat_oct_file(file); }); },
          [&] { p = seconds([&] { here = varnel::fileio::volumeOfAnswer(file, inProcess(file, "").asDict()); }); },
          [&] { r = h5pyRead(file); },
      };
      // Alternate rounds run the readers in the opposite order, so that none
      // always finds the page cache or the other processes as another left them.
      if (round % 2 == 0)
        for (const auto& step : steps) step();
      else
        for (auto step = std::rbegin(steps); step != std::rend(steps); ++step) (*step)();
      if (!(host == volume) || !(here == volume)) {
        std::printf("%s: the volume read differs from the one written\n", layout.c_str());
        status = 1;
      }
      times["host (reader process)"].push_back(h);
      times["in-process"].push_back(p);
      times["h5py"].push_back(r);
      vsH5py.push_back(h / r);
      vsInProcess.push_back(h / p);
    }
    std::printf("\n%s layout, %s, %d rounds (min / median / max):\n", layout.c_str(),
                (std::to_string(fs::file_size(file) >> 20) + " MB file").c_str(), rounds);
    for (const auto& [name, values] : times) {
      const Summary s = summarise(values);
      std::printf("  %-24s %7.3f s  %7.3f s  %7.3f s\n", name.c_str(), s.min, s.median, s.max);
    }
    for (const auto& [name, values] : {std::pair{"host / h5py", vsH5py}, std::pair{"host / in-process", vsInProcess}}) {
      const Summary s = summarise(values);
      std::printf("  %-24s %7.3f x  %7.3f x  %7.3f x\n", name, s.min, s.median, s.max);
    }
    const double peak = childPeakMb(file.string()) - idleMb;
    std::printf("  host read's peak memory beyond an idle process: %.0f MB, %.2f x the volume (%.0f MB)\n", peak,
                peak / volumeMb, volumeMb);
    const double quickest = summarise(times["host (reader process)"]).min;
    std::vector<double> late;
    int gave = 0, endedBefore = 0;
    for (int twentieth = 1; twentieth < 20; twentieth += 2) {
      const StoppedRead stopped = stoppedRead(file, quickest * twentieth / 20);
      if (stopped.late < 0) {
        ++endedBefore;
        continue;
      }
      late.push_back(stopped.late);
      gave += stopped.gaveValue;
    }
    if (!late.empty()) {
      const Summary s = summarise(late);
      std::printf("  %-24s %7.3f s  %7.3f s  %7.3f s   (%d of %zu stopped reads gave a value; %d ended before the stop)\n",
                  "end after Cancel", s.min, s.median, s.max, gave, late.size(), endedBefore);
    }
    if (gave > 0) status = 1;
  }
  if (!std::getenv("BENCH_KEEP")) fs::remove_all(folder);
  else std::printf("kept %s\n", folder.c_str());
  return status;
}
