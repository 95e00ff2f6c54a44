// Loading a 400 x 1024 x 400 uint16 volume from the volume container (in
// blocks, and in the older single-stream layout) and from a compressed .mat
// file, beside zlib decompressing the same bytes alone. Peak memory of each
// load is measured in a fresh child process (this program re-run with
// --peak KIND PATH) and shown as a counter.
//
// The end of the run times each load against its peer in pairs, their order
// alternating from pair to pair: the container load against `gzip -dc` of the
// single-stream container, and the .mat load against Debian's
// python3-scipy `scipy.io.loadmat` (timed by the Python process around the
// load alone). It prints min / median / max of each side and of the ratio
// within a pair.
//
//   bench_fileio [--pairs N] [benchmark options]     (default 7 pairs)
#include <benchmark/benchmark.h>
#include <matio.h>
#include <zlib.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/MinMedianMax.h"
#include "bench/ScipyLoadmat.h"
#include "host/core/VrnCodec.h"
#include "host/utils/FileIO.h"

extern char** environ;

using scan_studio::bench::minMedianMax;
using scan_studio::bench::scipyLoadmat;

namespace {

namespace fs = std::filesystem;
using varnel::DType;
using varnel::FileIO;
using varnel::NdArray;

constexpr std::int64_t kFrames = 400, kRows = 1024, kColumns = 400;

struct Files {
  fs::path folder, container, stream, mat;
  std::string streamBytes, matBytes;
  ~Files() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A layered phantom with speckle-like noise, so the data compresses about as
// a real scan does rather than to nothing.
NdArray phantom() {
  NdArray v(DType::UInt16, {kFrames, kRows, kColumns});
  auto* p = v.data<std::uint16_t>();
  std::uint32_t state = 12345;
  for (std::int64_t f = 0; f < kFrames; ++f)
    for (std::int64_t r = 0; r < kRows; ++r) {
      const std::uint16_t layer = static_cast<std::uint16_t>(r > 300 && r < 700 ? 8000 + 2000 * ((r / 40) % 3) : 1000);
      for (std::int64_t c = 0; c < kColumns; ++c) {
        state = state * 1664525u + 1013904223u;
        *p++ = static_cast<std::uint16_t>(layer + (state >> 24));
      }
    }
  return v;
}

const Files& files() {
  static Files f = [] {
    Files out;
    out.folder = fs::temp_directory_path() / ("scanstudio-bench-" + std::to_string(::getpid()));
    fs::create_directories(out.folder);
    out.container = out.folder / "volume.foct";
    out.stream = out.folder / "stream.foct";
    out.mat = out.folder / "volume.mat";
    const NdArray volume = phantom();
    FileIO::write_volume_file(out.container, volume);
    varnel::vrn::writeFile(out.stream, varnel::Value(volume));
    // The bytes go in as they lie; which axis is which does not matter here.
    mat_t* mat = Mat_CreateVer(out.mat.c_str(), nullptr, MAT_FT_MAT5);
    size_t dims[3] = {kFrames, kRows, kColumns};
    matvar_t* var = Mat_VarCreate("oct", MAT_C_UINT16, MAT_T_UINT16, 3, dims, const_cast<std::byte*>(volume.bytes()),
                                  MAT_F_DONT_COPY_DATA);
    Mat_VarWrite(mat, var, MAT_COMPRESSION_ZLIB);
    Mat_VarFree(var);
    Mat_Close(mat);
    out.streamBytes = slurp(out.stream);
    out.matBytes = slurp(out.mat);
    return out;
  }();
  return f;
}

// Inflates a zlib (windowBits 15) or gzip (31) stream into a new buffer of outBytes.
void inflateAll(const char* data, std::size_t size, int windowBits, std::size_t outBytes) {
  std::vector<unsigned char> out(outBytes);
  z_stream zs{};
  inflateInit2(&zs, windowBits);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  zs.avail_in = static_cast<uInt>(size);
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  while (inflate(&zs, Z_NO_FLUSH) == Z_OK) {
    if (zs.avail_out == 0) {  // the .mat stream also holds the variable's header
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
    }
  }
  inflateEnd(&zs);
  benchmark::DoNotOptimize(out.data());
}

const std::size_t kVolumeBytes = static_cast<std::size_t>(kFrames * kRows * kColumns) * 2;

// Peak resident memory (MB) of this program re-run to load one file. The
// child reports its own high-water mark (VmHWM): the rusage of a spawned
// child would include the parent's memory from before the exec.
double childPeakMb(const char* kind, const fs::path& path) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const fs::path report = path.parent_path() / "peak.txt";
  std::vector<std::string> args = {self, "--peak", kind, path.string(), report.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  double kb = -1;
  std::ifstream(report) >> kb;
  return kb / 1024.0;
}

double ownPeakKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6));
  return -1;
}

void setCounters(benchmark::State& state, const char* kind, const fs::path& path) {
  state.counters["volume_MB"] = static_cast<double>(kVolumeBytes) / (1024.0 * 1024.0);
  state.counters["peak_MB"] = childPeakMb(kind, path);
  state.counters["idle_MB"] = childPeakMb("none", path);
}

void BM_ZlibAlone_Container(benchmark::State& state) {
  const auto& f = files();
  for (auto _ : state) inflateAll(f.streamBytes.data(), f.streamBytes.size(), 15 + 16, kVolumeBytes + 4096);
  setCounters(state, "zlib-container", f.stream);
}

void BM_ReadContainer(benchmark::State& state) {
  const auto& f = files();
  for (auto _ : state) benchmark::DoNotOptimize(FileIO::read_foct_file(f.container));
  setCounters(state, "container", f.container);
}

void BM_ReadContainer_SingleStream(benchmark::State& state) {
  const auto& f = files();
  for (auto _ : state) benchmark::DoNotOptimize(FileIO::read_foct_file(f.stream));
  setCounters(state, "container", f.stream);
}

// A v5 .mat file: 128-byte header, then one miCOMPRESSED element whose
// payload is a zlib stream.
void BM_ZlibAlone_Mat(benchmark::State& state) {
  const auto& f = files();
  const char* stream = f.matBytes.data() + 136;
  for (auto _ : state) inflateAll(stream, f.matBytes.size() - 136, 15, kVolumeBytes + 4096);
  setCounters(state, "zlib-mat", f.mat);
}

void BM_ReadMat(benchmark::State& state) {
  const auto& f = files();
  for (auto _ : state) benchmark::DoNotOptimize(FileIO::read_mat_oct_file(f.mat));
  setCounters(state, "mat", f.mat);
}

BENCHMARK(BM_ZlibAlone_Container)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadContainer)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReadContainer_SingleStream)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ZlibAlone_Mat)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadMat)->Unit(benchmark::kMillisecond)->Iterations(3);

double seconds(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each load against its peer, pair by pair, the order alternating.
void comparePairs(int pairs) {
  const auto& f = files();
  const std::string gunzip = "gzip -dc '" + f.stream.string() + "' > /dev/null";
  struct Comparison {
    const char* ours;
    const char* peer;
    std::function<void()> load;
    std::function<double()> peerSeconds;
  };
  const Comparison comparisons[] = {
      {"container load", "gzip -dc", [&] { benchmark::DoNotOptimize(FileIO::read_foct_file(f.container)); },
       [&] {
         return seconds([&] {
           if (std::system(gunzip.c_str()) != 0) throw std::runtime_error("gzip -dc failed");
         });
       }},
      {".mat load", "scipy.io.loadmat", [&] { benchmark::DoNotOptimize(FileIO::read_mat_oct_file(f.mat)); },
       [&] { return scipyLoadmat(f.mat); }},
  };
  for (const Comparison& c : comparisons) {
    std::vector<double> ours, peer, ratio;
    for (int i = 0; i < pairs; ++i) {
      double a = 0, b = 0;
      if (i % 2 == 0) {
        a = seconds(c.load);
        b = c.peerSeconds();
      } else {
        b = c.peerSeconds();
        a = seconds(c.load);
      }
      ours.push_back(a);
      peer.push_back(b);
      ratio.push_back(a / b);
    }
    const auto o = minMedianMax(ours), p = minMedianMax(peer), r = minMedianMax(ratio);
    std::printf("%s / %s, %d pairs: min %.3f, median %.3f, max %.3f (%s %.0f/%.0f/%.0f ms, %s %.0f/%.0f/%.0f ms)\n",
                c.ours, c.peer, pairs, r[0], r[1], r[2], c.ours, o[0] * 1e3, o[1] * 1e3, o[2] * 1e3, c.peer,
                p[0] * 1e3, p[1] * 1e3, p[2] * 1e3);
  }
}

// The child of childPeakMb: loads one file, writes its peak and exits.
int loadOnce(const std::string& kind, const fs::path& path, const fs::path& report) {
  const std::string bytes = kind.rfind("zlib", 0) == 0 ? slurp(path) : std::string();
  if (kind == "container") benchmark::DoNotOptimize(FileIO::read_foct_file(path));
  if (kind == "mat") benchmark::DoNotOptimize(FileIO::read_mat_oct_file(path));
  if (kind == "zlib-container") inflateAll(bytes.data(), bytes.size(), 15 + 16, kVolumeBytes + 4096);
  if (kind == "zlib-mat") inflateAll(bytes.data() + 136, bytes.size() - 136, 15, kVolumeBytes + 4096);
  std::ofstream(report) << ownPeakKb();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--peak") == 0) return loadOnce(argv[2], argv[3], argv[4]);
  int pairs = 7;
  if (argc >= 3 && std::strcmp(argv[1], "--pairs") == 0) {
    pairs = std::max(1, std::atoi(argv[2]));
    argv[2] = argv[0];
    argv += 2;
    argc -= 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  comparePairs(pairs);
  benchmark::Shutdown();
  return 0;
}
