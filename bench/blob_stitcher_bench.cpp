// Verifying and reassembling a 112 MB model, each measured side by side with
// the standard tool doing the same work on the same files in the same run:
// the MD5 of the model file against `md5sum`, the concatenation of its chunks
// against `cat chunk... > file`. Every iteration times ours, then the tool;
// the counters give both throughputs and the ratio of the times (ours / tool).
// Files live in a temporary folder and are read once before timing, so both
// sides read from the page cache.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "varnel_ext_scan_studio/utils/blob_stitcher.h"

namespace bs = scan_studio::blob_stitcher;
namespace fs = std::filesystem;

extern char** environ;

namespace {

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kModelSize = 112 * kMiB;
constexpr std::size_t kChunkSizes[] = {40 * kMiB, 40 * kMiB, 32 * kMiB};

struct Sample {
  fs::path folder;
  fs::path model;
  std::vector<fs::path> chunks;

  Sample() {
    char pattern[] = "/tmp/blob_stitcher_bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot create a temporary folder");
    folder = pattern;
    model = folder / "stratamodel.enc";
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> bytes(kModelSize / sizeof(std::uint64_t));
    for (auto& word : bytes) word = random();
    const char* data = reinterpret_cast<const char*>(bytes.data());
    std::ofstream(model, std::ios::binary).write(data, std::streamsize(kModelSize));
    std::size_t offset = 0;
    for (std::size_t i = 0; i < std::size(kChunkSizes); ++i) {
      chunks.push_back(folder / ("stratamodel.enc.00" + std::to_string(i)));
      std::ofstream(chunks.back(), std::ios::binary).write(data + offset, std::streamsize(kChunkSizes[i]));
      offset += kChunkSizes[i];
    }
    // Into the page cache before anything is timed.
    bs::ModelFileManager::_calculate_md5(model);
    for (const fs::path& chunk : chunks) bs::ModelFileManager::_calculate_md5(chunk);
  }
  ~Sample() { fs::remove_all(folder); }
};

Sample& sample() {
  static Sample s;
  return s;
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs a program with its standard output sent to out_file; returns its time in seconds.
double run_tool(const std::vector<std::string>& args, const fs::path& out_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot run " + args[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double elapsed = seconds_since(start);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
  return elapsed;
}

void report(benchmark::State& state, double ours, double tool, const char* tool_name) {
  const double megabytes = double(kModelSize) / 1e6 * double(state.iterations());
  state.counters["ours_MB/s"] = megabytes / ours;
  state.counters[std::string(tool_name) + "_MB/s"] = megabytes / tool;
  state.counters["ratio"] = ours / tool;
}

void BM_Md5VersusMd5sum(benchmark::State& state) {
  const Sample& s = sample();
  double ours = 0, tool = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(bs::ModelFileManager::_calculate_md5(s.model));
    const double elapsed = seconds_since(start);
    state.SetIterationTime(elapsed);
    ours += elapsed;
    tool += run_tool({"md5sum", s.model.string()}, "/dev/null");
  }
  report(state, ours, tool, "md5sum");
}

void concatenate(const Sample& s, const fs::path& out) {
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  for (const fs::path& chunk : s.chunks) bs::_append_file(chunk, fd);
  ::close(fd);
}

void BM_ReassemblyVersusCat(benchmark::State& state) {
  const Sample& s = sample();
  const fs::path ours_out = s.folder / "ours.out";
  const fs::path cat_out = s.folder / "cat.out";
  std::vector<std::string> cat = {"cat"};
  for (const fs::path& chunk : s.chunks) cat.push_back(chunk.string());
  concatenate(s, ours_out);
  if (bs::ModelFileManager::_calculate_md5(ours_out) != bs::ModelFileManager::_calculate_md5(s.model)) {
    state.SkipWithError("the concatenation differs from the model");
    return;
  }
  double ours = 0, tool = 0;
  for (auto _ : state) {
    fs::remove(ours_out);
    fs::remove(cat_out);
    const auto start = Clock::now();
    concatenate(s, ours_out);
    const double elapsed = seconds_since(start);
    state.SetIterationTime(elapsed);
    ours += elapsed;
    tool += run_tool(cat, cat_out);
  }
  report(state, ours, tool, "cat");
}

}  // namespace

BENCHMARK(BM_Md5VersusMd5sum)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ReassemblyVersusCat)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

BENCHMARK_MAIN();
