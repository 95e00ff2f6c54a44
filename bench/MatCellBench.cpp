// v5 .mat files of millions of small arrays in one cell or of a hundred
// thousand fields in one struct: how long each road takes (the variable
// list, the volume road, the whole tree), and how long a read goes on
// after a Cancel. The files, made here as MATLAB lays them out (deflated as
// they are made, or stored plainly):
//   doubles3m      one cell of 3,000,000 1x1 doubles (some 560 KB)
//   doubles1m      one cell of 1,000,000 1x1 doubles
//   empty7m        one cell of 7,000,000 empty arrays
//   cells500k+vol  a cell of 500,000 1x1 doubles, then a 30x20x2 "vol"
//   cells2m+vol    a cell of 2,000,000 1x1 doubles, then "vol"
//   plain2m+vol    the same stored plainly (some 128 MB)
//   struct110k     a 1x1 struct of 110,000 fields, each a 1x1 double
//   cell99k        one cell of 99,000 1x1 doubles (some 19 KB)
// and v7.3 files (HDF5, laid out as MATLAB writes them), of which only the
// variable list is timed (their tree road outlasts its time limit):
//   cell50k.v73    a cell of 50,000 1x1 doubles (its items in "#refs#"), then "vol"
//   struct70k.v73  a 1x1 struct of 70,000 fields, each a 1x1 double
//   vars50k.v73    50,000 variables, each a 1x1 double
// Each road is run --runs times (default 5) on each file; min / median / max
// are printed in seconds. The stop is requested --after seconds (default
// 0.2) into a tree read on another thread; the time from the request to the
// read's end is printed likewise.
// Then v5 files of many root variables (roots5k ... roots40k: that many 1x1
// doubles, each deflated on its own as MATLAB saves them, then "vol"), each
// road against Debian's python3-scipy `scipy.io.loadmat` (timed by the
// Python process around the load alone), the two in turn, the order
// alternating from run to run: min / median / max of each and of the ratio
// ours / scipy within a run.
//
//   bench_mat_cells [--runs N] [--after S] [--only NAME]

#include <hdf5.h>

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
#include "bench/ScipyLoadmat.h"
#include "host/core/ReadStop.h"
#include "host/utils/FileIO.h"
#include "tests/host/utils/DeflateStream.h"
#include "tests/host/utils/FileFixtures.h"

using scan_studio::bench::minMedianMax;
using scan_studio::bench::scipyLoadmat;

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

std::string f64(double d) { return std::string(reinterpret_cast<const char*>(&d), 8); }

// A v5 file holding one array element made of head and then count copies of
// item (its byte count in the element's tag), then the elements of tail;
// deflated as it is made (one compressed element for the big one) or plain.
void writeFile(const fs::path& path, const std::string& head, const std::string& item, std::uint32_t count,
               const std::vector<std::string>& tail, bool compressed) {
  const std::uint64_t inner = head.size() + std::uint64_t{count} * item.size();
  const std::string start = u32(14) + u32(static_cast<std::uint32_t>(inner)) + head;
  std::string header = "MATLAB 5.0 MAT-file, cells for a benchmark";
  header.resize(116, ' ');
  header += std::string(8, '\0') + std::string("\x00\x01", 2) + "IM";
  std::ofstream out(path, std::ios::binary);
  out << header;
  std::string piece;
  for (int i = 0; i < 4096; ++i) piece += item;
  varnel::testing::DeflateStream stream(6);
  const auto put = [&](const std::string& bytes, bool last = false) {
    if (compressed)
      stream.feed(bytes, last ? Z_FINISH : Z_NO_FLUSH);
    else
      out << bytes;
  };
  put(start);
  std::uint32_t left = count;
  for (; left >= 4096; left -= 4096) put(piece);
  std::string rest;
  for (; left > 0; --left) rest += item;
  put(rest, true);
  if (compressed) out << u32(15) << u32(static_cast<std::uint32_t>(stream.bytes().size())) << stream.bytes();
  for (const std::string& element : tail) {
    if (!compressed) {
      out << element;
      continue;
    }
    varnel::testing::DeflateStream one(6);
    one.feed(element, Z_FINISH);
    out << u32(15) << u32(static_cast<std::uint32_t>(one.bytes().size())) << one.bytes();
  }
}

// The parts of a cell "c" of count items before them.
std::string cellHead(std::uint32_t count) {
  return u32(6) + u32(8) + u32(1) + u32(0) + u32(5) + u32(8) + u32(1) + u32(count) + u32(1 << 16 | 1) + "c" +
         std::string(3, '\0');
}

// The parts of a 1x1 struct "s" of count fields (f0, f1, ...) before them.
std::string structHead(std::uint32_t count) {
  std::string names;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string n = "f" + std::to_string(i);
    names += n + std::string(8 - n.size(), '\0');
  }
  return u32(6) + u32(8) + u32(2) + u32(0) + u32(5) + u32(8) + u32(1) + u32(1) + u32(1 << 16 | 1) + "s" +
         std::string(3, '\0') + u32(4 << 16 | 5) + u32(8) + u32(1) + u32(static_cast<std::uint32_t>(names.size())) + names;
}

// A 30 x 20 x 2 double array "vol".
std::string volume() {
  std::string data;
  for (int i = 0; i < 30 * 20 * 2; ++i) data += f64(i);
  const std::string inner = u32(6) + u32(8) + u32(6) + u32(0) + u32(5) + u32(12) + u32(30) + u32(20) + u32(2) +
                            u32(0) + u32(3 << 16 | 1) + "vol" + std::string(1, '\0') + u32(9) +
                            u32(static_cast<std::uint32_t>(data.size())) + data;
  return u32(14) + u32(static_cast<std::uint32_t>(inner.size())) + inner;
}

// A 1x1 double dataset of class double.
void oneDouble73(hid_t where, const std::string& name, double value) {
  const hsize_t one[2] = {1, 1};
  const hid_t space = H5Screate_simple(2, one, nullptr);
  const hid_t d = H5Dcreate2(where, name.c_str(), H5T_IEEE_F64LE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, &value);
  fixtures::setMatlabClass(d, "double");
  H5Dclose(d);
  H5Sclose(space);
}

// A v7.3 cell "c" of count 1x1 doubles, then a 30 x 20 x 2 double "vol".
void writeCell73(const fs::path& path, std::uint32_t count) {
  fixtures::writeMat73File(path, [&](hid_t file) {
    const hid_t refs = H5Gcreate2(file, "#refs#", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    std::vector<hobj_ref_t> items(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::string name = "i" + std::to_string(i);
      oneDouble73(refs, name, i % 7);
      H5Rcreate(&items[i], refs, name.c_str(), H5R_OBJECT, -1);
    }
    H5Gclose(refs);
    const hsize_t shape[2] = {count, 1};
    hid_t space = H5Screate_simple(2, shape, nullptr);
    hid_t d = H5Dcreate2(file, "c", H5T_STD_REF_OBJ, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    H5Dwrite(d, H5T_STD_REF_OBJ, H5S_ALL, H5S_ALL, H5P_DEFAULT, items.data());
    fixtures::setMatlabClass(d, "cell");
    H5Dclose(d), H5Sclose(space);
    std::vector<double> values(30 * 20 * 2);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i);
    const hsize_t dims[3] = {2, 20, 30};
    space = H5Screate_simple(3, dims, nullptr);
    d = H5Dcreate2(file, "vol", H5T_IEEE_F64LE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
    fixtures::setMatlabClass(d, "double");
    H5Dclose(d), H5Sclose(space);
  });
}

// A v7.3 file of count variables v0, v1, ..., each a 1x1 double.
void writeVariables73(const fs::path& path, std::uint32_t count) {
  fixtures::writeMat73File(path, [&](hid_t file) {
    for (std::uint32_t i = 0; i < count; ++i) oneDouble73(file, "v" + std::to_string(i), i % 7);
  });
}

// A v7.3 1x1 struct "s" of count fields f0, f1, ..., each a 1x1 double,
// with its field list as MATLAB writes it, in HDF5's newer format (which a
// field list of this size needs).
void writeStruct73(const fs::path& path, std::uint32_t count) {
  fixtures::writeMat73File(path, [&](hid_t file) {
    const hid_t s = H5Gcreate2(file, "s", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < count; ++i) {
      names.push_back("f" + std::to_string(i));
      oneDouble73(s, names.back(), i % 7);
    }
    fixtures::setMatlabClass(s, "struct");
    const hid_t character = H5Tcopy(H5T_C_S1);
    H5Tset_size(character, 1);
    const hid_t list = H5Tvlen_create(character);
    std::vector<hvl_t> lists;
    for (const std::string& n : names) lists.push_back({n.size(), const_cast<char*>(n.data())});
    const hsize_t n = count;
    const hid_t space = H5Screate_simple(1, &n, nullptr);
    const hid_t a = H5Acreate2(s, "MATLAB_fields", list, space, H5P_DEFAULT, H5P_DEFAULT);
    H5Awrite(a, list, lists.data());
    H5Aclose(a), H5Sclose(space), H5Tclose(list), H5Tclose(character), H5Gclose(s);
  }, true);
}

// A v5 file of count root variables v0, v1, ..., each a 1x1 double in a
// compressed element of its own, then a compressed "vol".
void writeRoots(const fs::path& path, std::uint32_t count) {
  std::string header = "MATLAB 5.0 MAT-file, roots for a benchmark";
  header.resize(116, ' ');
  header += std::string(8, '\0') + std::string("\x00\x01", 2) + "IM";
  std::ofstream out(path, std::ios::binary);
  out << header;
  const auto put = [&](const std::string& element) {
    varnel::testing::DeflateStream one(6);
    one.feed(element, Z_FINISH);
    out << u32(15) << u32(static_cast<std::uint32_t>(one.bytes().size())) << one.bytes();
  };
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string name = "v" + std::to_string(i);
    const std::string nameTag = u32(1) + u32(static_cast<std::uint32_t>(name.size())) + name + std::string((8 - name.size() % 8) % 8, '\0');
    const std::string inner = u32(6) + u32(8) + u32(6) + u32(0) + u32(5) + u32(8) + u32(1) + u32(1) + nameTag + u32(9) +
                              u32(8) + f64(i % 7);
    put(u32(14) + u32(static_cast<std::uint32_t>(inner.size())) + inner);
  }
  put(volume());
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
  const std::string oneDouble = matrix(6, 1, 1, u32(9) + u32(8) + f64(1));
  const std::string empty = matrix(6, 0, 0, u32(9) + u32(0));
  struct File {
    std::string name;
    std::string head, item;
    std::uint32_t count;
    std::vector<std::string> tail;
    bool compressed = true;
    std::function<void(const fs::path&)> write73 = {};  // a v7.3 file, written so
  };
  const std::vector<File> files = {
      {"doubles3m", cellHead(3000000), oneDouble, 3000000, {}},
      {"doubles1m", cellHead(1000000), oneDouble, 1000000, {}},
      {"empty7m", cellHead(7000000), empty, 7000000, {}},
      {"cells500k+vol", cellHead(500000), oneDouble, 500000, {volume()}},
      {"cells2m+vol", cellHead(2000000), oneDouble, 2000000, {volume()}},
      {"plain2m+vol", cellHead(2000000), oneDouble, 2000000, {volume()}, false},
      {"struct110k", structHead(110000), oneDouble, 110000, {}},
      {"cell99k", cellHead(99000), oneDouble, 99000, {}},
      {"cell50k.v73", {}, {}, 0, {}, false, [](const fs::path& p) { writeCell73(p, 50000); }},
      {"struct70k.v73", {}, {}, 0, {}, false, [](const fs::path& p) { writeStruct73(p, 70000); }},
      {"vars50k.v73", {}, {}, 0, {}, false, [](const fs::path& p) { writeVariables73(p, 50000); }},
  };
  using varnel::FileIO;
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> roads = {
      {"variable list", [](const fs::path& p) { FileIO::read_mat_variable_info(p); }},
      {"volume", [](const fs::path& p) { FileIO::read_mat_oct_file(p); }},
      {"tree", [](const fs::path& p) { FileIO::read_mat_file(p); }},
  };
  for (const File& file : files) {
    const std::string& name = file.name;
    if (!only.empty() && only != name) continue;
    const fs::path path = folder / (name + ".mat");
    if (file.write73)
      file.write73(path);
    else
      writeFile(path, file.head, file.item, file.count, file.tail, file.compressed);
    std::printf("%s: %ju bytes\n", name.c_str(), static_cast<std::uintmax_t>(fs::file_size(path)));
    for (const auto& [road, read] : roads) {
      if (file.write73 && road != "variable list") continue;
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
  for (const std::uint32_t count : {5000u, 10000u, 20000u, 40000u}) {
    const std::string name = "roots" + std::to_string(count / 1000) + "k";
    if (!only.empty() && only != name) continue;
    const fs::path path = folder / (name + ".mat");
    writeRoots(path, count);
    std::printf("%s: %ju bytes\n", name.c_str(), static_cast<std::uintmax_t>(fs::file_size(path)));
    for (const auto& [road, read] : roads) {
      std::vector<double> ours, scipy, ratio;
      for (int r = 0; r < runs; ++r) {
        double o = 0, s = 0;
        if (r % 2 == 0) {
          o = seconds([&, read = read] { read(path); });
          s = scipyLoadmat(path);
        } else {
          s = scipyLoadmat(path);
          o = seconds([&, read = read] { read(path); });
        }
        ours.push_back(o), scipy.push_back(s), ratio.push_back(o / s);
      }
      report("  " + road, ours);
      report("    scipy loadmat", scipy);
      const auto [lo, mid, hi] = minMedianMax(ratio);
      std::printf("    %-28s min %7.2f  median %7.2f  max %7.2f x\n", "ours / scipy", lo, mid, hi);
      std::fflush(stdout);
    }
    fs::remove(path);
  }
  fs::remove_all(folder);
}
