// Reading v7.3 .mat arrays stored in many small chunks, as writers that
// chunk by A-scan or by row (and MATLAB for some shapes) store them: a
// 64 x 256 x 128 uint16 deflated volume in 4,096, 16,384 and 65,536 chunks
// and as 32,768 A-scan chunks of a 1024 x 256 x 128 volume, on the volume
// road and the tree road, and a vector of 1,000,000 doubles in 100,000
// chunks on the tree road; each beside Debian's python3-h5py reading the
// same dataset whole (timed by the Python process around the read alone).
// The sides alternate their order from round to round. Prints min / median
// / max of each and of the ratio of each road to h5py within a round: a
// read whose checks search the chunk index once per chunk stays within a
// small factor of h5py however many chunks there are.
//
//   bench_mat73_chunks [ROUNDS [CASE]]   (default 3 rounds; CASE: only the
//                                         cases whose name holds it)
#include <hdf5.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "bench/H5pyRead.h"
#include "bench/MinMedianMax.h"
#include "host/utils/FileIO.h"
#include "tests/host/utils/FileFixtures.h"

namespace {

namespace fs = std::filesystem;
using scan_studio::bench::h5pyRead;
using varnel::NdArray;

double seconds(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A noisy ramp, which deflates about as a scan does.
NdArray noisy(varnel::DType type, const varnel::Shape& shape) {
  NdArray a(type, shape);
  std::uint64_t noise = 0x9e3779b97f4a7c15ull;
  for (std::int64_t i = 0; i < a.size(); ++i) {
    noise ^= noise << 13, noise ^= noise >> 7, noise ^= noise << 17;
    a.set(i, static_cast<double>(1000 + i % 512 + (noise & 0x3f)));
  }
  return a;
}

// A vector of doubles as h5py writes a numpy vector: one dimension, here in
// deflated chunks of chunk elements.
void writeVector(const fs::path& file, const NdArray& v, hsize_t chunk) {
  fixtures::writeMat73File(file, [&](std::int64_t f) {
    const hsize_t n = static_cast<hsize_t>(v.size());
    const hid_t space = H5Screate_simple(1, &n, nullptr);
    const hid_t create = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(create, 1, &chunk);
    H5Pset_deflate(create, 1);
    const hid_t d = H5Dcreate2(f, "vol", H5T_IEEE_F64LE, space, H5P_DEFAULT, create, H5P_DEFAULT);
    H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.bytes());
    fixtures::setMatlabClass(d, "double");
    H5Dclose(d), H5Pclose(create), H5Sclose(space);
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string only = argc > 2 ? argv[2] : "";
  const fs::path folder = fs::temp_directory_path() / ("scanstudio-mat73-chunks-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  using varnel::DType;
  struct Case {
    std::string name;
    NdArray array;
    varnel::Shape chunk;  // MATLAB's axes
    bool volumeRoad;
  };
  const NdArray volume = noisy(DType::UInt16, {128, 256, 64}), ascans = noisy(DType::UInt16, {1024, 256, 128});
  const std::vector<Case> cases = {
      {"volume in 4,096 chunks", volume, {8, 16, 4}, true},
      {"volume in 16,384 chunks", volume, {8, 8, 2}, true},
      {"volume in 65,536 chunks", volume, {8, 4, 1}, true},
      {"A-scan chunks, 32,768 of them", ascans, {1024, 1, 1}, true},
      {"vector in 100,000 chunks", noisy(DType::Float64, {1000000}), {10}, false},
  };
  std::printf("writing the files...\n");
  std::vector<fs::path> files;
  for (const Case& c : cases) {
    files.push_back(folder / (std::to_string(files.size()) + ".mat"));
    if (c.name.find(only) == std::string::npos) continue;
    if (c.array.ndim() == 1)
      writeVector(files.back(), c.array, static_cast<hsize_t>(c.chunk[0]));
    else
      fixtures::writeMat73Chunked(files.back(), "vol", c.array, c.chunk, fixtures::ChunkFilters::Deflate);
  }
  int status = 0;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    const fs::path& file = files[k];
    if (c.name.find(only) == std::string::npos) continue;
    std::map<std::string, std::vector<double>> times, ratios;
    for (int round = 0; round < rounds; ++round) {
      double h5py = 0;
      std::map<std::string, double> ours;
      std::vector<std::function<void()>> steps = {
          [&] { ours["tree road"] = seconds([&] {
                  if (!(varnel::FileIO::read_mat_file(file).asDict().at("vol") == varnel::Value(c.array))) {
                    std::printf("%s: the tree road read other values\n", c.name.c_str());
                    status = 1;
                  }
                }); },
          [&] { h5py = h5pyRead(file); },
      };
      if (c.volumeRoad)
        steps.push_back([&] { ours["volume road"] = seconds([&] {
                                if (!(varnel::FileIO::read_mat_oct_file(file, std::string("vol")) == c.array)) {
                                  std::printf("%s: the volume road read other values\n", c.name.c_str());
                                  status = 1;
                                }
                              }); });
      // Alternate rounds run the sides in the opposite order, so that none
      // always finds the page cache or the other processes as another left them.
      if (round % 2 == 0)
        for (const auto& step : steps) step();
      else
        for (auto step = steps.rbegin(); step != steps.rend(); ++step) (*step)();
      times["h5py"].push_back(h5py);
      for (const auto& [road, t] : ours) {
        times[road].push_back(t);
        ratios[road + " / h5py"].push_back(t / h5py);
      }
    }
    std::printf("\n%s, %lld KB file, %d rounds (min / median / max):\n", c.name.c_str(),
                static_cast<long long>(fs::file_size(file) >> 10), rounds);
    for (const auto& [name, values] : times) {
      const auto [least, median, most] = scan_studio::bench::minMedianMax(values);
      std::printf("  %-22s %8.3f s  %8.3f s  %8.3f s\n", name.c_str(), least, median, most);
    }
    for (const auto& [name, values] : ratios) {
      const auto [least, median, most] = scan_studio::bench::minMedianMax(values);
      std::printf("  %-22s %8.2f x  %8.2f x  %8.2f x\n", name.c_str(), least, median, most);
    }
  }
  fs::remove_all(folder);
  return status;
}
