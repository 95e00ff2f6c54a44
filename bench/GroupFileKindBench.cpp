// What a single-volume .mat file dropped on the Load Data button costs the
// user now that its content is looked at before it loads: the content check
// (intake::groupFileKind, which reads the file's whole value tree) followed
// by the OCT read, against the OCT read alone, on a compressed v5 and a v7.3
// .mat of a 128 x 640 x 512 uint16 volume. The two sides run pair by pair,
// their order alternating; prints each side's min / median / max and the
// per-pair ratio.
#include <matio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/MinMedianMax.h"
#include "host/core/NdArray.h"
#include "varnel_ext_scan_studio/DataIntake.h"

using scan_studio::bench::minMedianMax;

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kFrames = 128, kRows = 640, kColumns = 512;
constexpr int kPairs = 5;

// A layered phantom with speckle-like noise, so that it compresses about as a scan does.
varnel::NdArray phantom() {
  varnel::NdArray v(varnel::DType::UInt16, {kFrames, kRows, kColumns});
  auto* p = v.data<std::uint16_t>();
  std::uint32_t state = 12345;
  for (std::int64_t f = 0; f < kFrames; ++f)
    for (std::int64_t r = 0; r < kRows; ++r) {
      const auto layer = static_cast<std::uint16_t>(r > 200 && r < 450 ? 8000 + 2000 * ((r / 40) % 3) : 1000);
      for (std::int64_t c = 0; c < kColumns; ++c) {
        state = state * 1664525u + 1013904223u;
        *p++ = static_cast<std::uint16_t>(layer + (state >> 24));
      }
    }
  return v;
}

double seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void print(const char* what, const std::vector<double>& values, const char* unit, double scale) {
  const auto [low, median, high] = minMedianMax(values);
  std::printf("%-34s min %8.3f  median %8.3f  max %8.3f %s\n", what, low * scale, median * scale, high * scale, unit);
}

// Times both sides on one file and prints them.
void compare(const fs::path& file, const char* flavour) {
  const QString path = QString::fromStdString(file.string());
  const auto withCheck = [&] {
    if (!scan_studio::intake::groupFileKind(path).isEmpty()) std::abort();  // a single volume is no group file
    scan_studio::intake::loadOCTFile(path);
  };
  const auto readAlone = [&] { scan_studio::intake::loadOCTFile(path); };
  readAlone();  // the page cache holds the file for both sides

  std::vector<double> checked, alone, ratios;
  for (int pair = 0; pair < kPairs; ++pair) {
    double a = 0, b = 0;
    if (pair % 2 == 0) {
      a = seconds(withCheck);
      b = seconds(readAlone);
    } else {
      b = seconds(readAlone);
      a = seconds(withCheck);
    }
    checked.push_back(a);
    alone.push_back(b);
    ratios.push_back(a / b);
  }
  std::printf("single-volume %s .mat, %lld x %lld x %lld uint16, %.1f MB on disk, %d pairs\n", flavour,
              static_cast<long long>(kFrames), static_cast<long long>(kRows), static_cast<long long>(kColumns),
              static_cast<double>(fs::file_size(file)) / 1e6, kPairs);
  print("content check + OCT read", checked, "ms", 1e3);
  print("OCT read alone", alone, "ms", 1e3);
  print("ratio per pair", ratios, "x", 1);
}

}  // namespace

int main() {
  const fs::path folder = fs::temp_directory_path() / ("scanstudio-group-kind-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  varnel::NdArray volume = phantom();
  for (const auto& [name, version] : {std::pair{"v5", MAT_FT_MAT5}, std::pair{"v7.3", MAT_FT_MAT73}}) {
    const fs::path file = folder / (std::string(name) + ".mat");
    mat_t* mat = Mat_CreateVer(file.c_str(), nullptr, version);
    size_t dims[3] = {kFrames, kRows, kColumns};
    matvar_t* var = Mat_VarCreate("oct", MAT_C_UINT16, MAT_T_UINT16, 3, dims, volume.bytes(), MAT_F_DONT_COPY_DATA);
    Mat_VarWrite(mat, var, MAT_COMPRESSION_ZLIB);
    Mat_VarFree(var);
    Mat_Close(mat);
    compare(file, name);
  }
  fs::remove_all(folder);
  return 0;
}
