#pragma once

// What the reader tests share: the roads a .mat file is read on, the check
// that a read refuses a file, a cap on this process's address space, and
// large deflated data made without holding it.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/core/Value.h"
#include "host/utils/FileIO.h"
#include "tests/host/utils/DeflateStream.h"

namespace varnel::testing {

// A road a file is read on, by the name a test picks it with; what the
// road gives, as a value (to compare a read with a good one).
struct Road {
  std::string name;
  std::function<Value(const std::filesystem::path&)> read;
};

// The roads of a .mat file:
//   "volume"       its first image or volume, as Load Data reads an OCT file
//   "named volume" the variable "vol", as a group import picks it
//   "2-D variable" the variable "image", one frame
//   "tree"         every variable (group import, boundary files)
//   "record"       the boundary record it holds
//   "headers"      the names of its variables, as the volume choice lists them
inline const std::vector<Road>& allMatRoads() {
  using Path = std::filesystem::path;
  static const std::vector<Road> roads = {
      {"volume", [](const Path& p) { return Value(FileIO::read_mat_oct_file(p)); }},
      {"named volume", [](const Path& p) { return Value(FileIO::read_mat_oct_file(p, std::string("vol"))); }},
      {"2-D variable", [](const Path& p) { return Value(FileIO::read_mat_oct_file(p, std::string("image"))); }},
      {"tree", [](const Path& p) { return FileIO::read_mat_file(p); }},
      {"record", [](const Path& p) { return FileIO::read_curve_mat_file(p)->toValue(); }},
      {"headers",
       [](const Path& p) {
         List names;
         for (const MatVariableInfo& v : FileIO::read_mat_variable_info(p)) names.emplace_back(v.name);
         return Value(std::move(names));
       }},
  };
  return roads;
}

// The roads of that name, in that order.
inline std::vector<Road> matRoads(std::initializer_list<const char*> names) {
  std::vector<Road> picked;
  for (const std::string name : names) {
    const auto& all = allMatRoads();
    const auto it = std::find_if(all.begin(), all.end(), [&](const Road& r) { return r.name == name; });
    if (it == all.end()) throw std::invalid_argument("no road " + name);
    picked.push_back(*it);
  }
  return picked;
}

// The message of the FileReadError read throws; a test failure (and an
// empty message) when it reads the file or throws anything else.
inline std::string refusal(const std::function<void()>& read) {
  try {
    read();
    ADD_FAILURE() << "accepted";
  } catch (const FileReadError& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a read error: " << e.what();
  }
  return {};
}

// Expects read to refuse the file with a message holding what.
inline void expectRefused(const std::function<void()>& read, const std::string& what) {
  const std::string message = refusal(read);
  if (!message.empty()) {
    EXPECT_NE(message.find(what), std::string::npos) << message;
  }
}

// Leaves this process room bytes of address space beyond what it maps now
// (ulimit -v), until the returned guard goes.
inline std::shared_ptr<void> limitAddressSpace(std::uint64_t room) {
  std::ifstream status("/proc/self/statm");
  std::uint64_t pages = 0;
  status >> pages;
  rlimit before{};
  getrlimit(RLIMIT_AS, &before);
  const rlimit bounded{pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) + room, before.rlim_max};
  EXPECT_EQ(setrlimit(RLIMIT_AS, &bounded), 0);
  return std::shared_ptr<void>(nullptr, [before](void*) { setrlimit(RLIMIT_AS, &before); });
}

// The zlib stream of a chunk of bytes: head, then zeros (made a piece at a
// time, so that a large chunk is never held).
inline std::string deflatedChunk(std::size_t bytes, const std::string& head = {}) {
  DeflateStream stream(9);
  std::vector<Bytef> in(1 << 20);
  for (std::size_t done = 0; done < bytes;) {
    const std::size_t n = std::min(in.size(), bytes - done);
    std::fill(in.begin(), in.end(), 0);
    if (done < head.size()) std::memcpy(in.data(), head.data() + done, std::min(n, head.size() - done));
    done += n;
    stream.feed(in.data(), n, done == bytes ? Z_FINISH : Z_NO_FLUSH);
  }
  return stream.bytes();
}

}  // namespace varnel::testing
