// v5 .mat files of millions of small arrays in one cell: how long each road
// takes (the variable list, the volume road, which finds no volume, and the
// whole tree), and how long a read goes on after a Cancel. The files, made
// here as MATLAB lays them out and deflated as they are made:
//   doubles3m  one cell of 3,000,000 1x1 doubles (some 560 KB)
//   doubles1m  one cell of 1,000,000 1x1 doubles
//   empty7m    one cell of 7,000,000 empty arrays
// Each road is run --runs times (default 5) on each file; min / median / max
// are printed in seconds. The stop is requested --after seconds (default
// 0.2) into a tree read on another thread; the time from the request to the
// read's end is printed likewise.
//
//   bench_mat_cells [--runs N] [--after S] [--only NAME]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/MinMedianMax.h"
#include "host/core/ReadStop.h"
#include "host/utils/FileIO.h"
#include "tests/host/utils/DeflateStream.h"

using scan_studio::bench::minMedianMax;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string u32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// An array element of class cls (6 double, 1 cell) with these dimensions,
// no name, and body after its name.
std::string matrix(std::uint32_t cls, std::uint32_t rows, std::uint32_t columns, const std::string& body) {
  const std::string inner = u32(6) + u32(8) + u32(cls) + u32(0) + u32(5) + u32(8) + u32(rows) + u32(columns) +
                            u32(1) + u32(0) + body;  // flags, dimensions, the empty name as a small element
  return u32(14) + u32(static_cast<std::uint32_t>(inner.size())) + inner;
}

// A compressed v5 file holding one cell "c" of count copies of item.
void writeCellFile(const fs::path& path, const std::string& item, std::uint32_t count) {
  const std::string name = u32(1 << 16 | 1) + "c" + std::string(3, '\0');
  const std::string head = u32(6) + u32(8) + u32(1) + u32(0) + u32(5) + u32(8) + u32(1) + u32(count) + name;
  const std::uint64_t inner = head.size() + std::uint64_t{count} * item.size();
  const std::string start = u32(14) + u32(static_cast<std::uint32_t>(inner)) + head;
  varnel::testing::DeflateStream stream(6);
  stream.feed(start);
  std::string piece;
  for (int i = 0; i < 4096; ++i) piece += item;
  std::uint32_t left = count;
  for (; left >= 4096; left -= 4096) stream.feed(piece);
  std::string rest;
  for (; left > 0; --left) rest += item;
  stream.feed(rest, Z_FINISH);
  const std::string& out = stream.bytes();
  std::string header = "MATLAB 5.0 MAT-file, cells for a benchmark";
  header.resize(116, ' ');
  header += std::string(8, '\0') + std::string("\x00\x01", 2) + "IM";
  std::ofstream(path, std::ios::binary) << header << u32(15) << u32(static_cast<std::uint32_t>(out.size())) << out;
}

double seconds(const std::function<void()>& run) {
  const auto t0 = Clock::now();
  try {
    run();
  } catch (const std::exception&) {
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void report(const std::string& what, const std::vector<double>& times) {
  const auto [lo, mid, hi] = minMedianMax(times);
  std::printf("%-32s min %7.3f  median %7.3f  max %7.3f s\n", what.c_str(), lo, mid, hi);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  double after = 0.2;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--after") == 0) after = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  }
  const fs::path folder = fs::temp_directory_path() / ("bench_mat_cells_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  double one = 1;
  const std::string oneDouble = matrix(6, 1, 1, u32(9) + u32(8) + std::string(reinterpret_cast<const char*>(&one), 8));
  const std::string empty = matrix(6, 0, 0, u32(9) + u32(0));
  const std::vector<std::pair<std::string, std::pair<std::string, std::uint32_t>>> files = {
      {"doubles3m", {oneDouble, 3000000}}, {"doubles1m", {oneDouble, 1000000}}, {"empty7m", {empty, 7000000}}};
  using varnel::FileIO;
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> roads = {
      {"variable list", [](const fs::path& p) { FileIO::read_mat_variable_info(p); }},
      {"volume (none)", [](const fs::path& p) { FileIO::read_mat_oct_file(p); }},
      {"tree", [](const fs::path& p) { FileIO::read_mat_file(p); }},
  };
  for (const auto& [name, content] : files) {
    if (!only.empty() && only != name) continue;
    const fs::path path = folder / (name + ".mat");
    writeCellFile(path, content.first, content.second);
    std::printf("%s: %ju bytes\n", name.c_str(), static_cast<std::uintmax_t>(fs::file_size(path)));
    for (const auto& [road, read] : roads) {
      std::vector<double> times;
      for (int r = 0; r < runs; ++r) times.push_back(seconds([&, read = read] { read(path); }));
      report("  " + road, times);
    }
    std::vector<double> late;
    for (int r = 0; r < runs; ++r) {
      const varnel::ReadStop stop;
      Clock::time_point ended;
      std::thread reader([&] {
        const varnel::ReadStop::Scope scope(stop);
        try {
          FileIO::read_mat_file(path);
        } catch (const std::exception&) {
        }
        ended = Clock::now();
      });
      std::this_thread::sleep_for(std::chrono::duration<double>(after));
      const auto requested = Clock::now();
      stop.request();
      reader.join();
      late.push_back(std::max(0.0, std::chrono::duration<double>(ended - requested).count()));
    }
    report("  tree, end after Cancel", late);
    fs::remove(path);
  }
  fs::remove_all(folder);
}
