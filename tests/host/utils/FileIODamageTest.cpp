#include <QString>
#include <QTemporaryDir>

#include <dlfcn.h>
#include <hdf5.h>
#include <sys/resource.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <tuple>

#include "host/core/VrnCodec.h"
#include "host/utils/FileIO.h"
#include "host/utils/FileIOInternal.h"
#include "tests/host/VrnTestBytes.h"
#include "tests/host/utils/FileFixtures.h"
#include "tests/host/utils/ReadingPaths.h"

namespace varnel {
namespace {

using fixtures::MatVar;
using testing::expectRefused;
using testing::deflatedChunk;
using testing::limitAddressSpace;
using testing::matRoads;
using testing::refusal;
using testing::Road;
using Path = std::filesystem::path;
using Reader = std::function<void(const Path&)>;

const char* kRecordJson = R"({"curves": {"ILM": [[10, null, 12], [13, 14, 15]]}, "permute": "0,1,2", "flip": "None",
  "volume_size": [2, 64, 3], "flatten_offset": 0, "flatten_baseline": -1, "flatten_permute": [0, 1, 2]})";

std::string str(const std::vector<std::byte>& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
std::string cut(const std::string& s, double keep) { return s.substr(0, static_cast<std::size_t>(s.size() * keep)); }

// bytes with the first occurrence of from replaced by to (same length).
std::string patched(std::string bytes, const std::string& from, const std::string& to) {
  const auto at = bytes.find(from);
  if (at == std::string::npos) throw std::runtime_error("pattern not in fixture");
  bytes.replace(at, from.size(), to);
  return bytes;
}

std::string le32(std::int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string le64(std::int64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

// Every place text occurs in bytes.
std::vector<std::size_t> occurrences(const std::string& bytes, const std::string& text) {
  std::vector<std::size_t> at;
  for (auto n = bytes.find(text); n != std::string::npos; n = bytes.find(text, n + 1)) at.push_back(n);
  return at;
}

// The version-1 B-tree node indexing a chunked dataset of that rank in an
// HDF5 file's bytes: where it starts, its entries, and where each entry's key
// (stored bytes, filter mask, offsets) and child address (counted from the
// end of the 512-byte user block) lie.
struct ChunkIndexNode {
  std::size_t at = 0;
  int entries = 0, rank = 0;
  std::size_t keyBytes() const { return 8 + 8 * static_cast<std::size_t>(rank + 1); }
  std::size_t key(int i) const { return at + 24 + static_cast<std::size_t>(i) * (keyBytes() + 8); }
  std::size_t child(int i) const { return key(i) + keyBytes(); }
  std::size_t usedEnd() const { return key(entries) + keyBytes(); }
};

ChunkIndexNode chunkIndexNode(const std::string& bytes, int rank) {
  for (const std::size_t at : occurrences(bytes, "TREE"))
    if (bytes[at + 4] == 1 && bytes[at + 5] == 0) {
      std::uint16_t used = 0;
      std::memcpy(&used, bytes.data() + at + 6, 2);
      return {at, used, rank};
    }
  throw std::runtime_error("no chunk index in fixture");
}

std::int64_t get64(const std::string& bytes, std::size_t at) {
  std::int64_t v = 0;
  std::memcpy(&v, bytes.data() + at, 8);
  return v;
}
std::string put(std::string bytes, std::size_t at, const std::string& value) {
  bytes.replace(at, value.size(), value);
  return bytes;
}

class FileIODamage : public ::testing::Test {
 protected:
  Path path(const std::string& name) const { return Path(dir.path().toStdString()) / name; }
  // A good file made by a fixture writer, as bytes.
  std::string made(const std::string& name, const std::function<void(const Path&)>& write) const {
    write(path("good-" + name));
    return fixtures::readBytes(path("good-" + name));
  }
  QTemporaryDir dir;
};

TEST_F(FileIODamage, EveryReaderRefusesDamagedFilesWithAClearError) {
  const NdArray volume = NdArray::full(DType::UInt16, {3, 4, 5}, 9);
  const std::string container = made("c.foct", [&](const Path& p) { FileIO::write_volume_file(p, volume); });
  CurveRecord record;
  record.setCurve("ILM", NdArray::full(DType::Float32, {2, 3}, 1));
  const std::string curveVrn = str(vrn::encode(record.toValue()));
  const std::string matZ = made("z.mat", [&](const Path& p) { fixtures::writeMat(p, {MatVar::of("vol", volume)}); });
  const std::string matPlain = made("p.mat", [&](const Path& p) {
    fixtures::writeMat(p, {MatVar::of("vol", volume)}, fixtures::MatFlavour::V5);
  });
  const std::string mat73 = made("h.mat", [&](const Path& p) {
    fixtures::writeMat(p, {MatVar::of("vol", volume)}, fixtures::MatFlavour::V73);
  });
  const std::string dicom = made("i.dcm", [&](const Path& p) { fixtures::writeDicomImage(p, volume); });
  const std::string dicomRle = made("r.dcm", [&](const Path& p) { fixtures::writeDicomImage(p, volume, true); });
  const std::string dicomDoc = made("d.dcm", [&](const Path& p) { fixtures::writeDicomDocument(p, kRecordJson); });
  const std::string hugeArray = str(vrntest::gzip(vrntest::Content().header().u8(7).u8(10).u8(3).i64(1000).i64(1000).i64(1000)));
  // The Rows element (0028,0010) US 4 of an explicit little-endian file.
  const std::string rows4 = std::string("\x28\x00\x10\x00US\x02\x00\x04\x00", 10);
  const std::string rowsHuge = std::string("\x28\x00\x10\x00US\x02\x00\x00\x40", 10);

  const Reader volumeReader = [](const Path& p) { FileIO::read_foct_file(p); };
  const Reader curveVrnReader = [](const Path& p) { FileIO::read_curve_vrn_file(p); };
  const Reader jsonReader = [](const Path& p) { FileIO::read_curve_json_file(p); };
  const Reader matReader = [](const Path& p) { FileIO::read_mat_oct_file(p); };
  const Reader matTreeReader = [](const Path& p) { FileIO::read_mat_file(p); };
  const Reader matCurveReader = [](const Path& p) { FileIO::read_curve_mat_file(p); };
  const Reader dicomReader = [](const Path& p) { FileIO::read_dicom_file(p); };
  const Reader dicomCurveReader = [](const Path& p) { FileIO::read_curve_dicom_file(p); };

  const std::vector<std::pair<std::string, std::pair<std::string, Reader>>> cases = {
      {"container truncated", {cut(container, 0.6), volumeReader}},
      {"container wrong magic", {"OCT volume, not really", volumeReader}},
      {"container declares more than the file", {hugeArray, volumeReader}},
      {"container holds no array", {str(vrn::encode(Dict{})), volumeReader}},
      {"container holds a 4-D array", {str(vrn::encode(NdArray(DType::UInt8, {1, 1, 1, 1}))), volumeReader}},
      {"container holds bools", {str(vrn::encode(NdArray(DType::Bool, {1, 1, 1}))), volumeReader}},
      {"curve vrn truncated", {cut(curveVrn, 0.5), curveVrnReader}},
      {"curve vrn wrong magic", {"{\"curves\": {}}", curveVrnReader}},
      {"curve vrn holds a volume", {container, curveVrnReader}},
      {"json truncated", {cut(kRecordJson, 0.5), jsonReader}},
      {"json wrong magic", {container, jsonReader}},
      {"json nan literal in lower case", {patched(kRecordJson, "null", "nan "), jsonReader}},
      {"json ragged curve", {patched(kRecordJson, "[13, 14, 15]", "[13, 14]    "), jsonReader}},
      {"json not a record", {"[1, 2, 3]", jsonReader}},
      {"json nested a million deep", {std::string(1000000, '[') + std::string(1000000, ']'), jsonReader}},
      {"mat truncated", {cut(matZ, 0.6), matReader}},
      {"mat truncated (tree)", {cut(matZ, 0.6), matTreeReader}},
      {"mat uncompressed truncated", {matPlain.substr(0, matPlain.size() - 8), matReader}},
      {"mat uncompressed truncated (tree)", {matPlain.substr(0, matPlain.size() - 8), matTreeReader}},
      {"mat v7.3 truncated", {cut(mat73, 0.5), matReader}},
      {"mat header only", {matZ.substr(0, 128), matReader}},
      {"mat wrong magic", {std::string(200, 'x'), matReader}},
      {"mat declares more than the file", {patched(matPlain, le32(3) + le32(4) + le32(5), le32(3) + le32(4) + le32(50000)), matReader}},
      {"mat without a volume", {made("t.mat", [](const Path& p) { fixtures::writeMat(p, {MatVar::textOf("s", "x")}); }), matReader}},
      {"mat without a record", {matZ, matCurveReader}},
      {"dicom truncated", {cut(dicom, 0.7), dicomReader}},
      {"dicom compressed truncated", {cut(dicomRle, 0.8), dicomReader}},
      {"dicom wrong magic", {std::string(300, 'D'), dicomReader}},
      {"dicom declares more rows than the file", {patched(dicom, rows4, rowsHuge), dicomReader}},
      {"dicom boundary without a document", {dicom, dicomCurveReader}},
      {"dicom boundary of another type", {made("pdf.dcm", [](const Path& p) { fixtures::writeDicomDocument(p, "%PDF-1.4", "application/pdf"); }), dicomCurveReader}},
      {"dicom boundary with bad JSON", {made("bad.dcm", [](const Path& p) { fixtures::writeDicomDocument(p, "{\"curves\": "); }), dicomCurveReader}},
      {"dicom boundary truncated", {cut(dicomDoc, 0.6), dicomCurveReader}},
  };
  for (const auto& [name, file] : cases) {
    SCOPED_TRACE(name);
    const Path p = path("damaged.bin");
    fixtures::writeBytes(p, file.first);
    const std::string message = refusal([&] { file.second(p); });
    EXPECT_NE(message.find("damaged.bin"), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << "one line: " << message;
  }
}

// Every prefix and every single-byte change of small good files: refused
// with FileReadError or read, never a crash or another kind of failure (the
// sanitizer build watches memory). GDCM asserts on some such input and
// misreads RLE data with impossible offsets, so this guards the checks made
// before it runs.
TEST_F(FileIODamage, NoCutOrFlippedByteCrashesAReader) {
  const NdArray volume = NdArray::full(DType::UInt8, {2, 3, 4}, 9);
  const std::vector<std::pair<std::string, Reader>> files = {
      {made("z.mat", [&](const Path& p) { fixtures::writeMat(p, {MatVar::textOf("s", "ab"), MatVar::of("vol", volume)}); }),
       [](const Path& p) { FileIO::read_mat_file(p); }},
      {made("p.mat", [&](const Path& p) { fixtures::writeMat(p, {MatVar::of("vol", volume)}, fixtures::MatFlavour::V5); }),
       [](const Path& p) { FileIO::read_mat_oct_file(p); }},
      {made("i.dcm", [&](const Path& p) { fixtures::writeDicomImage(p, volume); }),
       [](const Path& p) { FileIO::read_dicom_file(p); }},
      {made("r.dcm", [&](const Path& p) { fixtures::writeDicomImage(p, volume, true); }),
       [](const Path& p) { FileIO::read_dicom_file(p); }},
      {made("d.dcm", [&](const Path& p) { fixtures::writeDicomDocument(p, kRecordJson); }),
       [](const Path& p) { FileIO::read_curve_dicom_file(p); }},
  };
  const Path p = path("cut.bin");
  const auto check = [&](const Reader& read, const std::string& bytes, const std::string& what) {
    fixtures::writeBytes(p, bytes);
    try {
      read(p);
    } catch (const FileReadError&) {
    } catch (const std::exception& e) {
      ADD_FAILURE() << what << ": " << e.what();
    }
  };
  for (const auto& [bytes, read] : files) {
    for (std::size_t n = 0; n < bytes.size(); ++n) check(read, bytes.substr(0, n), "cut at " + std::to_string(n));
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      std::string flipped = bytes;
      flipped[n] = static_cast<char>(flipped[n] ^ 0x5a);
      check(read, flipped, "flip at " + std::to_string(n) + " of " + std::to_string(bytes.size()));
    }
  }
}

// A flipped byte inside compressed data often inflates without error into
// other values; only the stream's checksum tells. Every flip of a compressed
// v5 file must be refused or leave what is read exactly as it was, on each
// road: our own inflation of a volume, matio's of a 2-D variable and of the
// whole tree, and the variable list (a flip inflates to other names too).
TEST_F(FileIODamage, FlippedCompressedDataIsNeverReadAsChangedData) {
  NdArray volume(DType::UInt16, {3, 4, 5});
  for (std::int64_t i = 0; i < volume.size(); ++i) volume.set(i, static_cast<double>((i * 7919) % 1000));
  const std::vector<Road> roads = matRoads({"volume", "2-D variable", "tree", "headers"});
  const std::string good = made("z.mat", [&](const Path& p) {
    fixtures::writeMat(p, {MatVar::of("vol", volume), MatVar::of("image", volume.frame(1))});
  });
  const Path p = path("flipped.mat");
  for (const auto& [road, read] : roads) {
    SCOPED_TRACE(road);
    fixtures::writeBytes(p, good);
    const Value expected = read(p);
    int refused = 0;
    for (std::size_t n = 128; n < good.size(); ++n) {
      std::string flipped = good;
      flipped[n] = static_cast<char>(flipped[n] ^ 0x10);
      fixtures::writeBytes(p, flipped);
      try {
        EXPECT_EQ(read(p), expected) << "flip at " << n << " read as changed data";
      } catch (const FileReadError& e) {
        ++refused;
        EXPECT_NE(std::string(e.what()).find("flipped.mat"), std::string::npos) << e.what();
      }
    }
    EXPECT_GT(refused, 0);
  }
  // The checksum itself (the last 4 bytes of the last element's stream).
  std::string badSum = good;
  badSum.back() = static_cast<char>(badSum.back() ^ 1);
  fixtures::writeBytes(p, badSum);
  for (const auto& [road, read] : roads) {
    if (road == "volume") continue;  // the volume is the first element
    SCOPED_TRACE(road);
    expectRefused([&, read = read] { read(p); }, "damaged: compressed data fails its checksum");
  }
}

// The roads a v7.3 file is read on: its volume, and the whole tree (the
// group import, boundary .mat files).
const std::vector<Road>& hdf5Roads() {
  static const std::vector<Road> roads = matRoads({"volume", "tree"});
  return roads;
}

NdArray rampWithoutZeros(Shape shape) {
  NdArray a(DType::UInt16, std::move(shape));
  for (std::int64_t i = 0; i < a.size(); ++i) a.set(i, static_cast<double>(1 + i * 37 % 1000));
  return a;
}

// HDF5 keeps no checksum over a v7.3 file's superblock, object headers and
// chunk index, and crashes on some flips there. Each flip is refused or read
// exactly, on every road: never a crash of the caller (the decoder runs in
// the reader process), never data of another shape or content (a chunk the
// index no longer finds must not read as zeros). Layouts of several chunks,
// deflated, shuffled or plain, and matio's own; every byte of the superblock
// and of the chunk index (every fourth in the sanitizer build), a spread of
// the rest, on a few threads; each flipped two ways, one of which, in a
// chunk's filter mask, skips a shuffled chunk's deflate.
TEST_F(FileIODamage, FlippedHdf5MetadataIsRefusedOrReadExactly) {
  using fixtures::ChunkFilters;
  const NdArray volume = rampWithoutZeros({4, 6, 5});
  struct Layout {
    std::string name;
    std::string bytes;
  };
  std::vector<Layout> layouts = {
      {"matio", made("h.mat", [&](const Path& p) { fixtures::writeMat(p, {MatVar::of("vol", volume)}, fixtures::MatFlavour::V73); })}};
  for (const auto& [name, filters] : {std::pair{"deflate", ChunkFilters::Deflate},
                                      std::pair{"shuffle", ChunkFilters::ShuffleDeflate}, std::pair{"plain", ChunkFilters::None}})
    layouts.push_back({name, made(std::string(name) + ".mat", [&](const Path& p) {
                         fixtures::writeMat73Chunked(p, "vol", volume, {2, 3, 5}, filters);
                       })});
  const std::size_t superblock = 512;
  // The sanitizer build starts a slower helper: a sparser spread there.
#if defined(__SANITIZE_ADDRESS__)
  const std::size_t dense = 4, beyond = 199;
#else
  const std::size_t dense = 1, beyond = 47;
#endif
  enum class Outcome { Exact, Changed, Refused, RefusedUnnamed, OtherError };
  constexpr char kFlips[] = {0x24, 0x5a};
  struct Read {
    std::size_t layout, road, flip;
    char by;
    Outcome outcome = Outcome::OtherError;
    std::string message;
  };
  std::vector<Read> reads;
  std::vector<Value> expected;
  for (std::size_t l = 0; l < layouts.size(); ++l) {
    const std::string& good = layouts[l].bytes;
    std::vector<std::size_t> flips;
    std::size_t indexFrom = good.size(), indexTo = good.size();
    // Plain chunks have no checksum: a flip in their data is changed data.
    std::vector<std::pair<std::size_t, std::size_t>> plainData;
    if (layouts[l].name != "matio") {
      const ChunkIndexNode node = chunkIndexNode(good, 3);
      indexFrom = node.at, indexTo = node.usedEnd();
      if (layouts[l].name == "plain")
        for (int i = 0; i < node.entries; ++i)
          plainData.emplace_back(superblock + static_cast<std::size_t>(get64(good, node.child(i))), 2 * 3 * 5 * 2);
    }
    const auto inPlainData = [&](std::size_t n) {
      return std::any_of(plainData.begin(), plainData.end(), [n](const auto& d) { return n >= d.first && n < d.first + d.second; });
    };
    for (std::size_t n = superblock; n < good.size();) {
      if (!inPlainData(n)) flips.push_back(n);
      const bool inDense = n < superblock + 96 || (n >= indexFrom && n < indexTo);
      n += inDense ? dense : std::min(beyond, n < indexFrom ? std::max<std::size_t>(indexFrom - n, 1) : beyond);
    }
    for (std::size_t r = 0; r < hdf5Roads().size(); ++r) {
      fixtures::writeBytes(path("good.mat"), good);
      expected.push_back(hdf5Roads()[r].read(path("good.mat")));
      for (const std::size_t n : flips)
        for (const char by : kFlips) reads.push_back({l, r, n, by, Outcome::OtherError, {}});
    }
  }
  constexpr std::size_t threads = 4;
  {
    std::vector<std::jthread> workers;
    for (std::size_t t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        const Path p = path("flipped-" + std::to_string(t) + ".mat");
        for (std::size_t i = t; i < reads.size(); i += threads) {
          Read& read = reads[i];
          std::string flipped = layouts[read.layout].bytes;
          flipped[read.flip] = static_cast<char>(flipped[read.flip] ^ read.by);
          fixtures::writeBytes(p, flipped);
          try {
            read.outcome = hdf5Roads()[read.road].read(p) == expected[read.layout * hdf5Roads().size() + read.road]
                               ? Outcome::Exact
                               : Outcome::Changed;
          } catch (const FileReadError& e) {
            read.message = e.what();
            read.outcome = read.message.find(p.filename().string()) != std::string::npos ? Outcome::Refused
                                                                                          : Outcome::RefusedUnnamed;
            // An abort is a memory error caught (by the sanitizers, or by
            // the allocator), not a refusal; HDF5's own crashes are SIGSEGV.
            if (read.message.find("stopped (signal " + std::to_string(SIGABRT) + ")") != std::string::npos)
              read.outcome = Outcome::OtherError;
          } catch (const std::exception& e) {
            read.message = e.what();
            read.outcome = Outcome::OtherError;
          }
        }
      });
  }
  for (const Read& read : reads)
    EXPECT_TRUE(read.outcome == Outcome::Exact || read.outcome == Outcome::Refused)
        << layouts[read.layout].name << ", " << hdf5Roads()[read.road].name << " road, flip at " << read.flip << " by "
        << int{read.by}
        << ": outcome " << static_cast<int>(read.outcome) << " " << read.message;
  const auto count = [&](Outcome o) { return std::count_if(reads.begin(), reads.end(), [&](const Read& r) { return r.outcome == o; }); };
  EXPECT_NE(count(Outcome::Refused), 0);
  EXPECT_NE(count(Outcome::Exact), 0);
}

// Chunk indexes crafted to mislead: each is refused on every road, naming
// what is wrong.
TEST_F(FileIODamage, CraftedChunkIndexesAreRefusedOnEveryRoad) {
  using fixtures::ChunkFilters;
  const std::string kUnstored = "has no stored data for part of its shape (never written, or lost)";
  const NdArray volume = rampWithoutZeros({4, 6, 5});
  using Craft = std::function<std::string(const std::string&, const ChunkIndexNode&)>;
  const Craft sameAddress = [](const std::string& b, const ChunkIndexNode& n) {
    return put(b, n.child(1), le64(get64(b, n.child(0))));
  };
  const struct {
    std::string what;
    ChunkFilters filters;
    Craft craft;
    std::string message;
  } cases[] = {
      // HDF5 reads as many bytes as the index says, but reports a plain
      // chunk's nominal size.
      {"a plain chunk's stored size enlarged", ChunkFilters::None,
       [](const std::string& b, const ChunkIndexNode& n) { return put(b, n.key(0), le32(4000)); }, "stored size"},
      {"a deflated chunk's stored size enlarged", ChunkFilters::Deflate,
       [](const std::string& b, const ChunkIndexNode& n) { return put(b, n.key(0), le32(4000)); }, "stored size"},
      {"two plain chunks at one address", ChunkFilters::None, sameAddress, "share bytes"},
      {"two deflated chunks at one address", ChunkFilters::Deflate, sameAddress, "share bytes"},
      {"two shuffled chunks at one address", ChunkFilters::ShuffleDeflate, sameAddress, "share bytes"},
      {"a plain chunk inside the index", ChunkFilters::None,
       [](const std::string& b, const ChunkIndexNode& n) { return put(b, n.child(1), le64(static_cast<std::int64_t>(n.at) - 512)); },
       "index"},
      // The first chunk then lies in no entry's place: it reads as lost.
      {"a shuffled chunk's key off its place", ChunkFilters::ShuffleDeflate,
       [](const std::string& b, const ChunkIndexNode& n) { return put(b, n.key(0) + 8, le64(35)); }, kUnstored},
      {"a plain chunk's key off its place", ChunkFilters::None,
       [](const std::string& b, const ChunkIndexNode& n) { return put(b, n.key(0) + 8, le64(35)); }, kUnstored},
  };
  const Path p = path("crafted.mat");
  for (const auto& c : cases) {
    // A variable after the volume, so that a chunk read past its own bytes
    // stays inside the file.
    const std::string good = made("c.mat", [&](const Path& f) {
      fixtures::writeMat73Datasets(f, {{"vol", volume, {2, 3, 5}, c.filters}, {"zpad", NdArray::full(DType::UInt8, {64, 128}, 1), {}, ChunkFilters::None}});
    });
    fixtures::writeBytes(p, c.craft(good, chunkIndexNode(good, 3)));
    for (const auto& [road, read] : hdf5Roads()) {
      SCOPED_TRACE(c.what + ", " + road + " road");
      const std::string message = refusal([&, read = read] { read(p); });
      EXPECT_NE(message.find(c.message == kUnstored ? "crafted.mat: variable \"vol\" " + c.message : "crafted.mat: damaged"),
                std::string::npos)
          << message;
      // matio, which reads the tree, may stop at such a file first.
      if (road == "volume") {
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
      }
    }
  }
}

// A chunk's filter mask (in its index key) that skips filters makes HDF5
// take its stored bytes for what those filters would have made: a
// compressed chunk left unfiltered (or only unshuffled) is shorter than its
// data, and HDF5 would copy the rest from past its buffer. Refused on every
// road, whichever chunk, whoever reads it (HDF5 for shuffled chunks, the
// host for deflated ones).
TEST_F(FileIODamage, ChunksMaskedOffTheirFiltersAreRefusedOnEveryRoad) {
  using fixtures::ChunkFilters;
  const NdArray volume = rampWithoutZeros({4, 6, 5});
  const struct {
    std::string what;
    ChunkFilters filters;
    std::int32_t mask;
  } cases[] = {
      {"shuffled and deflated, both skipped", ChunkFilters::ShuffleDeflate, 3},
      {"shuffled and deflated, every filter skipped", ChunkFilters::ShuffleDeflate, -1},
      {"shuffled and deflated, deflate skipped", ChunkFilters::ShuffleDeflate, 2},
      {"deflated, deflate skipped", ChunkFilters::Deflate, 1},
  };
  const Path p = path("masked.mat");
  for (const auto& c : cases) {
    const std::string good = made("m.mat", [&](const Path& f) {
      fixtures::writeMat73Datasets(f, {{"vol", volume, {2, 3, 5}, c.filters}, {"zpad", NdArray::full(DType::UInt8, {64, 128}, 1), {}, ChunkFilters::None}});
    });
    const ChunkIndexNode node = chunkIndexNode(good, 3);
    for (const int chunk : {0, node.entries - 1}) {
      fixtures::writeBytes(p, put(good, node.key(chunk) + 4, le32(c.mask)));
      for (const auto& [road, read] : matRoads({"volume", "tree", "record"})) {
        SCOPED_TRACE(c.what + ", chunk " + std::to_string(chunk) + ", " + road + " road");
        const std::string message = refusal([&, read = read] { read(p); });
        EXPECT_NE(message.find("masked.mat: damaged: variable \"vol\" has a chunk whose stored size its index misstates"),
                  std::string::npos)
            << message;
      }
    }
  }
}

// A whole deflate stream (its checksum matching) that inflates to less
// than its chunk: HDF5 would copy the rest of the chunk from past what it
// inflated. Refused wherever HDF5 reads such chunks (shuffled or big-endian
// data, a cell's references) as where the host does (deflated alone).
TEST_F(FileIODamage, ChunksThatInflateShortAreRefused) {
  using fixtures::ChunkFilters;
  const NdArray volume = rampWithoutZeros({4, 6, 5});
  const auto withPad = [&](ChunkFilters filters) {
    return [&, filters](const Path& f) {
      fixtures::writeMat73Datasets(f, {{"vol", volume, {2, 3, 5}, filters}, {"zpad", NdArray::full(DType::UInt8, {64, 128}, 1), {}, ChunkFilters::None}});
    };
  };
  const auto deflatedLayout = [](int rank, const hsize_t* chunk, bool shuffle) {
    const hid_t layout = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(layout, rank, chunk);
    if (shuffle) H5Pset_shuffle(layout);
    H5Pset_deflate(layout, 6);
    return layout;
  };
  const std::string hdf5Reads = "short.mat: damaged: variable \"vol\" has a chunk that fails its checksum or does not unfilter to its size";
  const struct {
    std::string what;
    std::function<void(const Path&)> write;
    int rank;
    std::vector<Road> roads;
    std::string message;
  } cases[] = {
      {"shuffled", withPad(ChunkFilters::ShuffleDeflate), 3, matRoads({"volume", "tree"}), hdf5Reads},
      {"big-endian",
       [&](const Path& f) {
         fixtures::writeMat73File(f, [&](hid_t file) {
           const NdArray stored = volume.permuted({2, 1, 0}).copy();
           const hsize_t dims[3] = {5, 6, 4}, chunk[3] = {5, 3, 2};
           const hid_t space = H5Screate_simple(3, dims, nullptr), layout = deflatedLayout(3, chunk, false);
           const hid_t d = H5Dcreate2(file, "vol", H5T_STD_U16BE, space, H5P_DEFAULT, layout, H5P_DEFAULT);
           H5Dwrite(d, H5T_NATIVE_UINT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, stored.bytes());
           fixtures::setMatlabClass(d, "uint16");
           H5Dclose(d), H5Pclose(layout), H5Sclose(space);
         });
       },
       3, matRoads({"volume", "tree"}), hdf5Reads},
      {"a cell's references, shuffled",
       [&](const Path& f) {
         fixtures::writeMat73File(f, [&](hid_t file) {
           const hid_t refs = H5Gcreate2(file, "#refs#", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
           const double item = 2.5;
           const hid_t scalar = H5Screate(H5S_SCALAR);
           const hid_t a = H5Dcreate2(refs, "a", H5T_IEEE_F64LE, scalar, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
           H5Dwrite(a, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, &item);
           fixtures::setMatlabClass(a, "double");
           hobj_ref_t items[4];
           for (hobj_ref_t& r : items) H5Rcreate(&r, file, "/#refs#/a", H5R_OBJECT, -1);
           const hsize_t dims[2] = {4, 1}, chunk[2] = {4, 1};
           const hid_t space = H5Screate_simple(2, dims, nullptr), layout = deflatedLayout(2, chunk, true);
           const hid_t d = H5Dcreate2(file, "vol", H5T_STD_REF_OBJ, space, H5P_DEFAULT, layout, H5P_DEFAULT);
           H5Dwrite(d, H5T_STD_REF_OBJ, H5S_ALL, H5S_ALL, H5P_DEFAULT, items);
           fixtures::setMatlabClass(d, "cell");
           H5Dclose(d), H5Pclose(layout), H5Sclose(space), H5Dclose(a), H5Sclose(scalar), H5Gclose(refs);
         });
       },
       2, matRoads({"tree"}), hdf5Reads},
      {"deflated", withPad(ChunkFilters::Deflate), 3, matRoads({"volume", "tree"}),
       "short.mat: damaged: a chunk of its data fails its checksum or ends early"},
  };
  const Path p = path("short.mat");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string good = made("s.mat", c.write);
    fixtures::writeBytes(p, good);
    for (const auto& [road, read] : c.roads) {
      SCOPED_TRACE(road + " road, as written");
      try {
        read(p);
      } catch (const FileReadError& e) {
        ADD_FAILURE() << e.what();
      }
    }
    // The first chunk's stream replaced by a shorter one of fewer bytes.
    const ChunkIndexNode node = chunkIndexNode(good, c.rank);
    const std::string stream = deflatedChunk(8, "abcdefgh");
    ASSERT_LT(stream.size(), static_cast<std::size_t>(get64(good, node.key(0)) & 0xffffffff));
    const std::string bad = put(put(good, 512 + static_cast<std::size_t>(get64(good, node.child(0))), stream), node.key(0),
                                le32(static_cast<std::int32_t>(stream.size())));
    fixtures::writeBytes(p, bad);
    for (const auto& [road, read] : c.roads) {
      SCOPED_TRACE(road + " road");
      expectRefused([&, read = read] { read(p); }, c.message);
    }
  }
}

// A v7.3 file that declares more than its chunks can hold is refused before
// anything is allocated for it, naming the file and the size: here the
// extent and the chunk layout grown together along one axis, so that every
// chunk is still found, in a file large enough for the declared size to
// pass a bound by the file's size alone.
TEST_F(FileIODamage, Hdf5ExtentsBeyondTheChunksAreRefusedBeforeAllocating) {
  const NdArray volume = rampWithoutZeros({4, 6, 5});
  const std::string good = made("g.mat", [&](const Path& p) {
    fixtures::writeMat73Datasets(p, {{"vol", volume, {2, 3, 5}},
                                     {"zpad", NdArray::full(DType::UInt8, {256, 256}, 1), {}, fixtures::ChunkFilters::None}});
  });
  // HDF5's axes are MATLAB's reversed: extent (5, 6, 4), chunk (5, 3, 2) of 2-byte elements.
  const std::int64_t grown = 5 * 4096;
  std::string crafted = good;
  const auto extentAt = occurrences(good, le64(5) + le64(6) + le64(4));
  const auto chunkAt = occurrences(good, le32(5) + le32(3) + le32(2) + le32(2));
  ASSERT_FALSE(extentAt.empty());
  ASSERT_EQ(chunkAt.size(), 1u);
  for (const std::size_t at : extentAt) crafted = put(crafted, at, le64(grown));
  crafted = put(crafted, chunkAt[0], le32(static_cast<std::int32_t>(grown)));
  const Path p = path("lying.mat");
  fixtures::writeBytes(p, crafted);
  for (const auto& [road, read] : hdf5Roads()) {
    SCOPED_TRACE(road);
    expectRefused([&, read = read] { read(p); }, "lying.mat: damaged: it declares uint16 (4, 6, " + std::to_string(grown) +
                                                     ") (" + std::to_string(4 * 6 * grown * 2) +
                                                     " bytes), more than its chunks can hold");
  }
}

// A damaged class attribute must not make the reader take another variable
// (nor read the data as another type): the variable is refused by name.
TEST_F(FileIODamage, Hdf5VariableWithADamagedClassIsRefusedNotSkipped) {
  const NdArray volume = rampWithoutZeros({4, 6, 5});
  const NdArray image = NdArray::full(DType::UInt8, {6, 5}, 3);
  const std::string good = made("two.mat", [&](const Path& p) {
    fixtures::writeMat73Datasets(p, {{"image", image, {}, fixtures::ChunkFilters::None}, {"vol", volume, {2, 3, 5}}});
  });
  // Classes as h5py writes a Python str: the texts lie in the global heap,
  // which HDF5 reads at an index it does not check, so a damaged index gives
  // bytes of the reader's memory: such a text is never shown.
  const std::string heap = made("heap.mat", [&](const Path& p) {
    fixtures::writeBytes(p, good);
    fixtures::restyleMat73(p, fixtures::ClassStrings::VariableLength);
  });
  const std::vector<std::pair<std::string, std::string>> cases = {
      {patched(good, "uint16", "uinu16"), "variable \"vol\" has an unknown class \"uinu16\""},
      {patched(good, "uint16", "double"), "variable \"vol\" is not stored as its class double says"},
      {patched(good, "uint16", "uint32"), "variable \"vol\" is not stored as its class uint32 says"},
      {patched(good, "uint16", std::string("ui\x01t16")), "variable \"vol\" has an unreadable class"},
      {patched(heap, "uint16", "uinu16"),
       "variable \"vol\" has an unknown class, kept as a variable-length text that is not shown"},
  };
  const Path p = path("class.mat");
  for (const auto& [bytes, message] : cases) {
    fixtures::writeBytes(p, bytes);
    for (const auto& [road, read] : hdf5Roads()) {
      SCOPED_TRACE(message + ", " + road + " road");
      expectRefused([&, read = read] { read(p); }, "class.mat: damaged: " + message);
    }
  }
}

// A boundary record in a v7.3 file: its texts and its structs' field lists
// have no checksum. A field name changed anywhere it is stored is refused or
// read exactly, never a record with a curve dropped (matio leaves out a
// whole variable then).
TEST_F(FileIODamage, DamagedHdf5RecordsAreRefused) {
  std::vector<MatVar> curves;
  for (const char* key : {"ILM", "RPE"}) curves.push_back(MatVar::of(key, NdArray::full(DType::Float64, {2, 3}, 7)));
  const std::vector<MatVar> fields = {
      MatVar::structOf("curves", curves),
      MatVar::textOf("permute", "1,0,2"),
      MatVar::textOf("flip", "Up-Down"),
      MatVar::of("volume_size", NdArray::fromVector<double>({1, 3}, {2, 64, 3})),
  };
  // The record at the root, and as a group file holds it, in a struct.
  const std::string good = made("seg.mat", [&](const Path& p) { fixtures::writeMat(p, fields, fixtures::MatFlavour::V73); });
  const std::string nested = made("group.mat", [&](const Path& p) {
    fixtures::writeMat(p, {MatVar::structOf("curve", fields)}, fixtures::MatFlavour::V73);
  });
  const Path p = path("rec.mat");
  for (const std::string& file : {good, nested}) {
    fixtures::writeBytes(p, file);
    const Value expected = FileIO::read_curve_mat_file(p)->toValue();
    const auto renamed = occurrences(file, "RPE");
    ASSERT_GE(renamed.size(), 2u) << "the field list and the member";
    for (const std::size_t at : renamed) {
      SCOPED_TRACE("RPE renamed at " + std::to_string(at));
      fixtures::writeBytes(p, put(file, at, "RPX"));
      try {
        EXPECT_EQ(FileIO::read_curve_mat_file(p)->toValue(), expected);
      } catch (const FileReadError& e) {
        EXPECT_NE(std::string(e.what()).find("rec.mat: damaged"), std::string::npos) << e.what();
      }
    }
  }
  const auto utf16 = [](const std::string& text) {
    std::string out;
    for (const char c : text) out += std::string{c, '\0'};
    return out;
  };
  // An orientation the window does not offer is the record's own, as a .vrn
  // or v5 file gives it: the window keeps such a record with its lists unchanged.
  for (const auto& [from, to] : {std::pair{"1,0,2", "1,0;2"}, std::pair{"Up-Down", "Up-Dowm"}}) {
    SCOPED_TRACE(to);
    fixtures::writeBytes(p, patched(good, utf16(from), utf16(to)));
    const CurveRecordPtr record = FileIO::read_curve_mat_file(p);
    EXPECT_EQ(record->permute + " " + record->flip,
              std::string(to == std::string("1,0;2") ? "1,0;2 Up-Down" : "1,0,2 Up-Dowm"));
  }
}

// The first bytes a zlib stream inflates to, however it goes on.
std::string inflatedHead(const std::string& stream, std::size_t bytes) {
  std::string out(bytes, '\0');
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return {};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(bytes);
  inflate(&z, Z_SYNC_FLUSH);
  out.resize(bytes - z.avail_out);
  inflateEnd(&z);
  return out;
}

// One byte changed in the compressed stream of a v5 struct can make its
// field names (the element matio reads first) declare gigabytes: every road
// refuses the file, naming it, within bounded memory.
TEST_F(FileIODamage, CompressedV5StructWithOneDamagedByteIsRefusedWithinBoundedMemory) {
  std::vector<MatVar> curves;
  for (const char* key : {"ILM", "RPE", "BM"}) curves.push_back(MatVar::of(key, NdArray::full(DType::Float64, {8, 20}, 7)));
  const std::vector<MatVar> fields = {MatVar::structOf("curves", curves), MatVar::textOf("permute", "0,1,2"),
                                      MatVar::textOf("flip", "None"),
                                      MatVar::of("volume_size", NdArray::fromVector<double>({1, 3}, {8, 20, 30}))};
  const std::string good = made("rec.mat", [&](const Path& p) {
    fixtures::writeMat(p, {MatVar::structOf("curve", fields), MatVar::of("vol", NdArray::full(DType::UInt8, {4, 6, 5}, 3))});
  });
  // The struct's element: its stream starts 8 bytes after the tag at 128.
  std::uint32_t streamBytes = 0;
  std::memcpy(&streamBytes, good.data() + 132, 4);
  const std::string stream = good.substr(136, streamBytes);
  // Inflated: tag, flags, dimensions, name "curve", field name length, then
  // the field names' tag, whose byte count sits at 68.
  const std::string head = inflatedHead(stream, 72);
  ASSERT_EQ(head.substr(48, 5), "curve");
  std::string damaged;
  for (std::size_t at = 2; at < stream.size() && damaged.empty(); ++at)
    for (int v = 0; v < 256 && damaged.empty(); ++v) {
      std::string s = stream;
      s[at] = static_cast<char>(v);
      const std::string h = inflatedHead(s, 72);
      std::uint32_t names = 0;
      if (h.size() == 72 && h.compare(0, 68, head, 0, 68) == 0 && (std::memcpy(&names, h.data() + 68, 4), names > (1u << 30)))
        damaged = put(good, 136 + at, std::string(1, static_cast<char>(v)));
    }
  ASSERT_FALSE(damaged.empty()) << "no single byte makes the field names huge";
  const Path p = path("damaged.mat");
  fixtures::writeBytes(p, damaged);
#if !defined(__SANITIZE_ADDRESS__)
  // Before each header was bounded, matio allocated until the kernel
  // stepped in: a limit turns that into a failed allocation here.
  const std::shared_ptr<void> bounded = limitAddressSpace(std::uint64_t{1} << 30);
#endif
  for (const auto& [road, read] : matRoads({"tree", "record", "headers", "volume", "named volume"})) {
    SCOPED_TRACE(road);
    // The stream's own fault, not matio's allocation failing at the limit.
    expectRefused([&, read = read] { read(p); }, "damaged.mat: damaged: compressed data");
  }
}

// v5 bytes with the first occurrence of from replaced by to (same length),
// inside a compressed element's stream (inflated, patched, deflated again
// so that its checksum holds) when the plain bytes do not hold it.
std::string patchedV5(const std::string& bytes, const std::string& from, const std::string& to) {
  if (bytes.find(from) != std::string::npos) return patched(bytes, from, to);
  std::string out = bytes.substr(0, 128);
  for (std::size_t at = 128; at + 8 <= bytes.size();) {
    std::uint32_t type = 0, size = 0;
    std::memcpy(&type, bytes.data() + at, 4);
    std::memcpy(&size, bytes.data() + at + 4, 4);
    std::string data = bytes.substr(at + 8, size);
    if (type == 15) {
      std::string inflated = inflatedHead(data, 1 << 20);
      if (inflated.find(from) != std::string::npos) {
        inflated = patched(inflated, from, to);
        uLongf deflated = compressBound(inflated.size());
        data.assign(deflated, '\0');
        compress(reinterpret_cast<Bytef*>(data.data()), &deflated, reinterpret_cast<const Bytef*>(inflated.data()),
                 inflated.size());
        data.resize(deflated);
      }
    }
    out += le32(static_cast<std::int32_t>(type)) + le32(static_cast<std::int32_t>(data.size())) + data;
    at += 8 + size;
  }
  return out;
}

// A v5 array whose dimensions declare more elements than its data element
// holds (one damaged byte) is refused on every road: matio reads what the
// dimensions say, past the data, and gives that as the array. So is one
// declaring fewer (matio would give the first of them as the whole array),
// and a file cut inside the tag of an element.
TEST_F(FileIODamage, V5ArraysWhoseDimensionsDisagreeWithTheirDataAreRefused) {
  const std::vector<MatVar> record = {
      MatVar::structOf("curves", {MatVar::of("ILM", NdArray::fromVector<double>({2, 3}, {1, 2, 3, 4, 5, 6}))}),
      MatVar::textOf("permute", "0,1,2"), MatVar::textOf("flip", "None"),
      MatVar::of("volume_size", NdArray::fromVector<double>({1, 3}, {2, 64, 3}))};
  const std::string curveDims = le32(5) + le32(8) + le32(2) + le32(3);
  const std::string volumeDims = le32(5) + le32(12) + le32(2) + le32(3) + le32(4);
  const std::vector<std::tuple<const char*, fixtures::MatFlavour, std::string, std::string>> cases = {
      {"plain curve", fixtures::MatFlavour::V5, curveDims, le32(5) + le32(8) + le32(2) + le32(4)},
      {"compressed curve", fixtures::MatFlavour::V5Compressed, curveDims, le32(5) + le32(8) + le32(2) + le32(4)},
      {"plain volume", fixtures::MatFlavour::V5, volumeDims, le32(5) + le32(12) + le32(2) + le32(3) + le32(5)},
      {"compressed volume", fixtures::MatFlavour::V5Compressed, volumeDims,
       le32(5) + le32(12) + le32(2) + le32(3) + le32(5)},
      {"plain volume holding more", fixtures::MatFlavour::V5, volumeDims, le32(5) + le32(12) + le32(2) + le32(3) + le32(3)},
      {"compressed volume holding more", fixtures::MatFlavour::V5Compressed, volumeDims,
       le32(5) + le32(12) + le32(2) + le32(3) + le32(3)},
  };
  const Path p = path("damaged.mat");
  for (const auto& [name, flavour, from, to] : cases) {
    SCOPED_TRACE(name);
    const std::string good = made("rec.mat", [&](const Path& f) {
      std::vector<MatVar> variables = record;
      variables.push_back(MatVar::of("vol", NdArray::full(DType::UInt16, {2, 3, 4}, 9)));
      fixtures::writeMat(f, variables, flavour);
    });
    fixtures::writeBytes(p, good);
    ASSERT_NO_THROW(FileIO::read_curve_mat_file(p));
    for (const std::string& damaged : {patchedV5(good, from, to), good.substr(0, 132), good + std::string(4, '\0')}) {
      fixtures::writeBytes(p, damaged);
      for (const auto& [road, read] : matRoads({"tree", "record", "volume"})) {
        SCOPED_TRACE(road);
        expectRefused([&, read = read] { read(p); }, "damaged.mat: ");
      }
    }
  }
}

// A v7.3 record as other tools write it: classes as variable-length or
// null-padded strings, structs without their field lists. Each reads as the
// record MATLAB's layout gives, every curve of it.
TEST_F(FileIODamage, Hdf5RecordsAsOtherToolsWriteThemReadWhole) {
  std::vector<MatVar> curves;
  for (const char* key : {"ILM", "RPE", "BM"})
    curves.push_back(MatVar::of(key, NdArray::fromVector<double>({2, 3}, {1, 2, 3, 4, 5, static_cast<double>(key[0])})));
  const std::vector<MatVar> fields = {MatVar::structOf("curves", curves), MatVar::textOf("permute", "1,0,2"),
                                      MatVar::textOf("flip", "Up-Down"),
                                      MatVar::of("volume_size", NdArray::fromVector<double>({1, 3}, {2, 64, 3}))};
  const Path p = path("rec.mat");
  fixtures::writeMat(p, {MatVar::structOf("curve", fields)}, fixtures::MatFlavour::V73);
  // Without a field list the curves come in name order, as h5py lists them.
  const auto curvesByName = [](Value record) {
    std::map<std::string, Value> sorted(record.asDict().at("curves").asDict().begin(),
                                        record.asDict().at("curves").asDict().end());
    Dict curves;
    for (auto& [key, curve] : sorted) curves.set(key, std::move(curve));
    record.asDict().set("curves", std::move(curves));
    return record;
  };
  const Value expected = curvesByName(FileIO::read_curve_mat_file(p)->toValue());
  ASSERT_EQ(expected.asDict().at("curves").asDict().size(), 3u);
  using fixtures::ClassStrings;
  const std::vector<std::tuple<const char*, ClassStrings, bool>> styles = {
      {"variable-length classes", ClassStrings::VariableLength, false},
      {"null-padded classes", ClassStrings::NullPadded, false},
      {"no field lists", ClassStrings::AsWritten, true},
      {"variable-length classes, no field lists", ClassStrings::VariableLength, true},
  };
  for (const auto& [name, classes, dropFieldLists] : styles) {
    SCOPED_TRACE(name);
    fixtures::writeMat(p, {MatVar::structOf("curve", fields)}, fixtures::MatFlavour::V73);
    fixtures::restyleMat73(p, classes, dropFieldLists);
    try {
      EXPECT_EQ(curvesByName(FileIO::read_curve_mat_file(p)->toValue()), expected);
    } catch (const FileReadError& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// A struct holding what only matio reads (a text of three dimensions) goes
// to matio, which takes any field list for MATLAB's lists of characters:
// names stored as numpy's bytes (fixed-length strings) would give it lengths
// and addresses made of their bytes. Every road that reads such a struct
// refuses it, saying why (the variable list reads no struct's fields).
TEST_F(FileIODamage, Hdf5FieldListsMatioWouldMisreadAreRefused) {
  std::vector<MatVar> curves;
  for (const char* key : {"ILM", "RPE"}) curves.push_back(MatVar::of(key, NdArray::full(DType::Float64, {2, 3}, 7)));
  const std::vector<MatVar> record = {
      MatVar::structOf("curves", curves),
      MatVar::cellOf("notes", {1, 2}, {MatVar::textOf("", "scan"), MatVar::cellOf("", {0, 0}, {})}),
      MatVar::of("pages", NdArray::full(DType::Float64, {1, 1}, 0)),  // made a 1 x 2 x 2 text below
  };
  const Path p = path("fields.mat");
  const auto write = [&] {
    fixtures::writeMat(p, {MatVar::structOf("curve", record)}, fixtures::MatFlavour::V73);
    const hid_t f = H5Fopen(p.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    H5Ldelete(f, "curve/pages", H5P_DEFAULT);
    const hsize_t dims[3] = {2, 2, 1};
    const std::uint16_t text[4] = {'a', 'b', 'c', 'd'};
    const hid_t space = H5Screate_simple(3, dims, nullptr);
    const hid_t d = H5Dcreate2(f, "curve/pages", H5T_STD_U16LE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    H5Dwrite(d, H5T_NATIVE_UINT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, text);
    fixtures::setMatlabClass(d, "char");
    H5Dclose(d), H5Sclose(space), H5Fclose(f);
  };
  write();
  ASSERT_EQ(FileIO::read_curve_mat_file(p)->curves.size(), 2u);
  ASSERT_EQ(FileIO::read_mat_variable_info(p).size(), 1u);
  const std::vector<Road> roads = matRoads({"record", "tree"});
  // As long as the names, and longer than matio's record of each.
  for (const std::size_t width : {std::size_t{0}, std::size_t{40}}) {
    write();
    fixtures::storeFieldListsFixedLength(p, width);
    for (const auto& [road, read] : roads) {
      SCOPED_TRACE(road + " road, names of " + std::to_string(width) + " bytes");
      expectRefused([&, read = read] { read(p); },
                    "fields.mat: struct \"curve\" keeps its field names in a form MAT files never hold");
    }
  }
}

// The reader process only says where a v7.3 variable's chunks lie; the host
// reads them itself and takes nothing on trust: a table that does not fit
// the array or the file, or a chunk that fails its checksum, is refused.
TEST_F(FileIODamage, ChunkTablesThatDoNotFitAreRefused) {
  NdArray volume(DType::UInt16, {4, 6, 5});
  for (std::int64_t i = 0; i < volume.size(); ++i) volume.set(i, static_cast<double>(i * 7 % 1000));
  const Path p = path("t.mat");
  for (const auto filters : {fixtures::ChunkFilters::Deflate, fixtures::ChunkFilters::None}) {
    const bool deflated = filters == fixtures::ChunkFilters::Deflate;
    fixtures::writeMat73Chunked(p, "vol", volume, {2, 3, 5}, filters);
    const Dict answer = fileio::isolatedReaders().at("mat-oct")(p, "").asDict();
    ASSERT_NE(answer.find("chunks"), nullptr);
    EXPECT_EQ(fileio::volumeOfAnswer(p, answer), volume);

    const auto edited = [&](const std::function<void(Dict&, NdArray&)>& edit) {
      Dict table = answer.at("chunks").asDict();
      NdArray entries = table.at("chunks").asArray().copy();
      edit(table, entries);
      table.set("chunks", entries);
      Dict changed = answer;
      changed.set("chunks", table);
      return changed;
    };
    const auto fileSize = static_cast<double>(std::filesystem::file_size(p));
    std::vector<std::pair<std::string, Dict>> tables = {
        {"a chunk past the end", edited([&](Dict&, NdArray& e) { e.set(0, fileSize - 2); })},
        {"a negative offset", edited([](Dict&, NdArray& e) { e.set(3, -1); })},
        {"an empty chunk", edited([](Dict&, NdArray& e) { e.set(4, 0); })},
        {"a chunk shorter than its data", edited([](Dict&, NdArray& e) { e.set(4, e.get(4) - 1); })},
        {"two chunks at one address", edited([](Dict&, NdArray& e) { e.set(3, e.get(0)); })},
        {"a chunk inside another", edited([](Dict&, NdArray& e) { e.set(3, e.get(0) + 2); })},
        {"a chunk over the file's header", edited([](Dict&, NdArray& e) { e.set(0, 16); })},
        {"a chunk too few", edited([](Dict&, NdArray& e) {
           NdArray fewer(DType::Int64, {e.dim(0) - 1, 3});
           std::copy_n(e.data<std::int64_t>(), fewer.size(), fewer.data<std::int64_t>());
           e = fewer;
         })},
        {"a grid not of the array", edited([](Dict& t, NdArray&) {
           NdArray grid = t.at("grid").asArray().copy();
           grid.set(0, grid.get(0) + 1);
           t.set("grid", grid);
         })},
        {"an unknown type", edited([](Dict& t, NdArray&) { t.set("type", "complex"); })},
        {"no table", edited([](Dict& t, NdArray&) { t = Dict(); })},
    };
    // Only a checksum tells a deflated chunk read from a byte off its place.
    if (deflated) tables.push_back({"a chunk moved into other bytes", edited([](Dict&, NdArray& e) { e.set(0, e.get(0) + 1); })});
    for (const auto& [what, table] : tables) {
      SCOPED_TRACE(what + (deflated ? " (deflated)" : " (plain)"));
      expectRefused([&, table = table] { fileio::volumeOfAnswer(p, table); }, "t.mat: damaged");
    }
  }
}

// The host allocates nothing for a table whose chunks cannot hold what it
// declares: a deflated chunk inflates to at most 1032 times its size.
TEST_F(FileIODamage, ChunkTablesDeclaringMoreThanTheirChunksHoldAreRefused) {
  const NdArray zeros(DType::UInt16, {32, 32, 64});
  const Path p = path("z.mat");
  fixtures::writeMat73Chunked(p, "vol", zeros, {32, 32, 64});
  Dict answer = fileio::isolatedReaders().at("mat-oct")(p, "").asDict();
  ASSERT_NE(answer.find("chunks"), nullptr);
  EXPECT_EQ(fileio::volumeOfAnswer(p, answer), zeros);
  Dict table = answer.at("chunks").asDict();
  NdArray entries = table.at("chunks").asArray().copy();
  entries.set(1, 60);  // 60 bytes inflate to 61920 at most, not 131072
  table.set("chunks", entries);
  answer.set("chunks", table);
  expectRefused([&] { fileio::volumeOfAnswer(p, answer); },
                "z.mat: damaged: it declares uint16 (32, 32, 64) (131072 bytes), more than its chunks can hold");
}

// Extents whose product no array could have (damaged bytes in the dataspace)
// are refused as damage, naming the file and the variable, on every road:
// never an overflow the caller cannot place.
TEST_F(FileIODamage, Hdf5ExtentsNoArrayCouldHaveAreRefusedNamingTheFile) {
  const std::string good = made("g.mat", [&](const Path& p) {
    fixtures::writeMat73Datasets(p, {{"vol", rampWithoutZeros({4, 6, 5}), {2, 3, 5}}});
  });
  const auto extentAt = occurrences(good, le64(5) + le64(6) + le64(4));
  ASSERT_FALSE(extentAt.empty());
  std::string crafted = good;
  for (const std::size_t at : extentAt) crafted = put(crafted, at + 8, le64(std::int64_t{1} << 40) + le64(std::int64_t{1} << 40));
  const Path p = path("absurd.mat");
  fixtures::writeBytes(p, crafted);
  for (const auto& [road, read] : hdf5Roads()) {
    SCOPED_TRACE(road);
    expectRefused([&] { read(p); }, "absurd.mat: damaged: variable \"vol\" has an impossible shape (1099511627776, 1099511627776, 5)");
  }
}

// A v5 header whose damage leaves every size in place is refused as scipy
// refuses it, naming the file, on every road, plain and compressed: a class
// no array has, field names that are not whole slots (matio reads the fields
// under other names), names that are not UTF-8 or repeat, a small data
// element declaring more than its 4 bytes, a sparse array that is not a
// matrix of its parts.
TEST_F(FileIODamage, V5HeadersScipyRefusesAreRefused) {
  const std::vector<MatVar> record = {
      MatVar::structOf("curves", {MatVar::of("ILM", NdArray::fromVector<double>({2, 3}, {1, 2, 3, 4, 5, 6})),
                                  MatVar::of("EZ", NdArray::fromVector<double>({2, 3}, {6, 5, 4, 3, 2, 1}))}),
      MatVar::textOf("permute", "0,1,2"), MatVar::textOf("flip", "None"),
      MatVar::of("volume_size", NdArray::fromVector<double>({1, 3}, {2, 64, 3})),
      MatVar::of("vol", NdArray::full(DType::UInt16, {2, 3, 4}, 9))};
  constexpr std::int32_t uint16Class = 11, doubleClass = 6, sparseClass = 5;
  const std::string uint16Flags = le32(6) + le32(8) + le32(uint16Class);
  const std::string doubleFlags = le32(6) + le32(8) + le32(doubleClass);
  const std::string fieldNames = le32(5 | 4 << 16) + le32(4) + le32(1) + le32(8) + "ILM";  // slots of 4 bytes
  const std::string volName = le32(1 | 3 << 16) + "vol";
  // The flags, dimensions and (empty) name of the field ILM.
  const std::string ilm = doubleFlags + le32(0) + le32(5) + le32(8) + le32(2) + le32(3) + le32(1) + le32(0);
  const std::vector<std::tuple<const char*, std::string, std::string, std::string>> cases = {
      {"unknown class", uint16Flags, le32(6) + le32(8) + le32(34), "an array has an unknown class (34)"},
      {"field names not whole slots", fieldNames, le32(5 | 4 << 16) + le32(5) + le32(1) + le32(8) + "ILM",
       "a struct's field names (8 bytes) are not whole slots of 5"},
      {"field name not UTF-8", fieldNames, le32(5 | 4 << 16) + le32(4) + le32(1) + le32(8) + "I\xc3M",
       "a struct's field name is not UTF-8 text"},
      {"field named twice", fieldNames + std::string(1, '\0') + "EZ" + std::string(1, '\0'), fieldNames + std::string(1, '\0') + "ILM",
       "a struct names its field \"ILM\" twice"},
      {"variable name not UTF-8", volName, le32(1 | 3 << 16) + "v\xf2l", "a variable's name is not UTF-8 text"},
      {"small element of 5 bytes", volName, le32(1 | 5 << 16) + "vol", "a small data element declares 5 bytes"},
      {"sparse of 3 dimensions", uint16Flags, le32(6) + le32(8) + le32(sparseClass), "a sparse array has 3 dimensions"},
      {"sparse without its parts", doubleFlags + le32(0) + le32(5) + le32(8) + le32(1) + le32(3),
       le32(6) + le32(8) + le32(sparseClass) + le32(0) + le32(5) + le32(8) + le32(1) + le32(3),
       "a sparse array lacks its indices or values"},
      // A field of 2 x 3 doubles read as 1 x 5 of its 6, then as complex.
      {"field with bytes after its data", ilm + le32(9) + le32(48),
       doubleFlags + le32(0) + le32(5) + le32(8) + le32(1) + le32(5) + le32(1) + le32(0) + le32(9) + le32(40),
       "an array inside a struct or cell holds bytes after its data"},
      // matio would allocate the 256 KiB the text's data declares.
      {"text data past its array", le32(1 | 4 << 16) + "flip" + le32(16) + le32(4),
       le32(1 | 4 << 16) + "flip" + le32(16) + le32(4 | 4 << 16), "an array's data (262148 bytes) runs past the end of its array"},
      {"field without its imaginary part", ilm, le32(6) + le32(8) + le32(doubleClass | 0x800) + ilm.substr(12),
       "a complex array lacks its imaginary part"},
  };
  const Path p = path("damaged.mat");
  for (const auto flavour : {fixtures::MatFlavour::V5, fixtures::MatFlavour::V5Compressed}) {
    const std::string good = made("rec.mat", [&](const Path& f) { fixtures::writeMat(f, record, flavour); });
    for (const auto& [name, from, to, problem] : cases) {
      SCOPED_TRACE(std::string(name) + (flavour == fixtures::MatFlavour::V5 ? ", plain" : ", compressed"));
      fixtures::writeBytes(p, patchedV5(good, from, to));
      for (const auto& [road, read] : matRoads({"tree", "record", "volume"})) {
        SCOPED_TRACE(road);
        expectRefused([&, read = read] { read(p); }, "damaged.mat: damaged: " + problem);
      }
    }
  }
}

// Text as other tools store it in v5 files reads as scipy reads it: UTF-8
// decoded whole (its dimensions count characters, not bytes), each
// ill-formed part of it and each byte of uint8 text beyond ASCII as U+FFFD.
// Text that decodes to fewer characters than its dimensions, and int8 text
// (which matio reads as zeros), are refused naming the file.
TEST_F(FileIODamage, V5TextReadsAsScipyReadsIt) {
  const std::string replacement = "\xef\xbf\xbd";
  // A 1 x n text's dimensions, name and data tag.
  const auto head = [](std::int32_t n, std::int32_t type, std::int32_t bytes) {
    return le32(1) + le32(n) + le32(1 | 4 << 16) + "flip" + le32(type) + le32(bytes);
  };
  constexpr std::int32_t utf8 = 16, uint8 = 2, int8 = 1;
  const std::string none = head(4, utf8, 4) + "None", cafe = head(5, utf8, 6) + "caf\xc3\xa9";  // as matio writes them
  const std::vector<std::tuple<const char*, std::string, std::string, std::string, std::string>> cases = {
      {"UTF-8, ill-formed", "None", none, head(4, utf8, 4) + "\xa0one", replacement + "one"},
      {"UTF-8, a sequence cut short", "None", none, head(3, utf8, 4) + "N\xe2\x82" "e", "N" + replacement + "e"},
      {"uint8 beyond ASCII", "None", none, head(4, uint8, 4) + "\xc3\xa9ne", replacement + replacement + "ne"},
      {"UTF-8 of fewer characters than bytes", "caf\xc3\xa9", cafe, head(4, utf8, 6) + "caf\xc3\xa9", "caf\xc3\xa9"},
      {"UTF-8 of fewer characters than its dimensions", "caf\xc3\xa9", cafe, head(6, utf8, 6) + "caf\xc3\xa9", ""},
      {"int8", "None", none, head(4, int8, 4) + "None", ""},
  };
  const Path p = path("text.mat");
  for (const auto flavour : {fixtures::MatFlavour::V5, fixtures::MatFlavour::V5Compressed}) {
    for (const auto& [name, text, from, to, expected] : cases) {
      SCOPED_TRACE(std::string(name) + (flavour == fixtures::MatFlavour::V5 ? ", plain" : ", compressed"));
      const std::string good = made("t.mat", [&](const Path& f) {
        fixtures::writeMat(f, {MatVar::structOf("curves", {MatVar::of("ILM", NdArray::full(DType::Float64, {2, 3}, 1))}),
                               MatVar::textOf("flip", text)}, flavour);
      });
      fixtures::writeBytes(p, patchedV5(good, from, to));
      if (expected.empty()) {
        expectRefused([&] { FileIO::read_mat_file(p); }, "text.mat: ");
        continue;
      }
      try {
        EXPECT_EQ(FileIO::read_mat_file(p).asDict().at("flip").asText(), expected);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    }
  }
}

// A MATLAB-style dataset of uint16 under name in an open HDF5 file (or
// group): contiguous when chunk is empty, else chunked, deflated unless
// plain; its class null-padded when asked, as h5py writes bytes. Shapes are
// HDF5's (MATLAB's reversed), data row-major in them.
void writeUInt16(std::int64_t where, const std::string& name, const std::vector<hsize_t>& dims,
                 const std::vector<hsize_t>& chunk, const std::vector<std::uint16_t>& data, const std::string& className,
                 bool plain = false, bool nullPaddedClass = false) {
  const hid_t space = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
  const hid_t layout = H5Pcreate(H5P_DATASET_CREATE);
  if (!chunk.empty()) {
    H5Pset_chunk(layout, static_cast<int>(chunk.size()), chunk.data());
    if (!plain) H5Pset_deflate(layout, 3);
  }
  const hid_t d = H5Dcreate2(where, name.c_str(), H5T_STD_U16LE, space, H5P_DEFAULT, layout, H5P_DEFAULT);
  H5Dwrite(d, H5T_NATIVE_UINT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.data());
  fixtures::setMatlabClass(d, className, nullPaddedClass);
  H5Dclose(d);
  H5Pclose(layout);
  H5Sclose(space);
}

std::vector<std::uint16_t> ramp(std::size_t n) {
  std::vector<std::uint16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint16_t>(1 + i * 37 % 1000);
  return v;
}

// MATLAB writes neither links nor external storage. HDF5 follows a link
// into another file, and the host would read the .mat at the offsets found
// there; external raw data would be looked for in the working folder.
// Refused on every road, naming the variable.
TEST_F(FileIODamage, Hdf5LinksAndExternalStorageAreRefused) {
  fixtures::writeMat73File(path("other.mat"), [](std::int64_t f) {
    writeUInt16(f, "vol", {5, 6, 4}, {}, ramp(120), "uint16");
    writeUInt16(f, "chunked", {5, 6, 4}, {5, 3, 2}, ramp(120), "uint16");
  });
  // Room after the variables, so that another file's offsets fall inside this one.
  const auto padding = [](std::int64_t f) { writeUInt16(f, "zpad", {64, 64}, {}, std::vector<std::uint16_t>(64 * 64, 1), "uint16"); };
  const std::string other = path("other.mat").string();
  const struct {
    std::string what;
    std::function<void(std::int64_t)> build;
    bool volumeRoad;
    std::string message;
  } cases[] = {
      {"a link to a contiguous variable of another file",
       [&](std::int64_t f) { H5Lcreate_external(other.c_str(), "/vol", f, "vol", H5P_DEFAULT, H5P_DEFAULT); },
       true, "variable \"vol\" is a link to another file"},
      {"a link to a chunked variable of another file",
       [&](std::int64_t f) { H5Lcreate_external(other.c_str(), "/chunked", f, "vol", H5P_DEFAULT, H5P_DEFAULT); },
       true, "variable \"vol\" is a link to another file"},
      {"a link to another variable", [](std::int64_t f) { H5Lcreate_soft("/zpad", f, "vol", H5P_DEFAULT, H5P_DEFAULT); },
       true, "variable \"vol\" is a link"},
      {"a struct field linked to another file",
       [&](std::int64_t f) {
         const hid_t group = H5Gcreate2(f, "rec", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
         fixtures::setMatlabClass(group, "struct");
         H5Lcreate_external(other.c_str(), "/vol", group, "vol", H5P_DEFAULT, H5P_DEFAULT);
         H5Gclose(group);
       },
       false, "variable \"rec/vol\" is a link to another file"},
      {"data kept in a file of its own",
       [&](std::int64_t f) {
         const std::vector<std::uint16_t> data = ramp(120);
         const hsize_t dims[3] = {5, 6, 4};
         const hid_t space = H5Screate_simple(3, dims, nullptr);
         const hid_t layout = H5Pcreate(H5P_DATASET_CREATE);
         H5Pset_external(layout, path("vol.raw").c_str(), 0, 240);
         const hid_t d = H5Dcreate2(f, "vol", H5T_STD_U16LE, space, H5P_DEFAULT, layout, H5P_DEFAULT);
         H5Dwrite(d, H5T_NATIVE_UINT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.data());
         fixtures::setMatlabClass(d, "uint16");
         H5Dclose(d);
         H5Pclose(layout);
         H5Sclose(space);
       },
       true, "variable \"vol\" keeps its data in other files (external storage)"},
  };
  const Path p = path("linked.mat");
  for (const auto& c : cases) {
    fixtures::writeMat73File(p, [&](std::int64_t f) {
      c.build(f);
      padding(f);
    });
    for (const auto& [road, read] : hdf5Roads()) {
      if (road == "volume" && !c.volumeRoad) continue;
      SCOPED_TRACE(c.what + ", " + road + " road");
      expectRefused([&, read = read] { read(p); }, "linked.mat: " + c.message);
    }
  }
}

// A contiguous variable's data must lie in the file apart from the file's
// own structure: an address moved into the superblock or into the
// variable's object header is refused, not read as its data.
TEST_F(FileIODamage, Hdf5ContiguousDataInTheFilesHeadersIsRefused) {
  const Path good = path("contiguous.mat");
  fixtures::writeMat73File(good, [](std::int64_t f) {
    writeUInt16(f, "vol", {5, 6, 4}, {}, ramp(120), "uint16");
    writeUInt16(f, "zpad", {64, 64}, {}, std::vector<std::uint16_t>(64 * 64, 1), "uint16");
  });
  // Where HDF5 says the data and the object header lie, counted from the user block's end.
  haddr_t data = 0;
  H5O_info_t object{};
  {
    const hid_t f = H5Fopen(good.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const hid_t d = H5Dopen2(f, "vol", H5P_DEFAULT);
    data = H5Dget_offset(d) - 512;
    H5Oget_info2(d, &object, H5O_INFO_BASIC);
    H5Dclose(d);
    H5Fclose(f);
  }
  // The layout message: the address, then the size.
  const std::string bytes = fixtures::readBytes(good), layout = le64(static_cast<std::int64_t>(data)) + le64(240);
  ASSERT_EQ(occurrences(bytes, layout).size(), 1u);
  const Path p = path("moved.mat");
  for (const auto& [what, to] : {std::pair{"the superblock", haddr_t{0}}, std::pair{"its object header", object.addr}}) {
    fixtures::writeBytes(p, patched(bytes, layout, le64(static_cast<std::int64_t>(to)) + le64(240)));
    for (const auto& [road, read] : hdf5Roads()) {
      SCOPED_TRACE(std::string("data moved into ") + what + ", " + road + " road");
      expectRefused([&, read = read] { read(p); }, "moved.mat: damaged: variable \"vol\" has its data in the file's headers");
    }
  }
}

// A char variable chunked and deflated as MATLAB writes a long text: read
// on the tree road as h5py reads it, checked as arrays are (also when its
// class is null-padded, which matio misreads). A chunk whose
// index key was moved is not found (lost, as at every rank), and HDF5
// under matio would give it as NUL characters; a plain chunk placed in the chunk index would give the
// index's bytes as characters.
TEST_F(FileIODamage, ChunkedTextIsCheckedOnTheTreeRoad) {
  std::u16string note;
  for (int i = 0; i < 2000; ++i) note.push_back(i % 97 == 0 ? u'\u00e9' : static_cast<char16_t>(u'a' + i % 26));
  const Path good = path("text.mat");
  fixtures::writeMat73File(good, [&](std::int64_t f) {
    writeUInt16(f, "note", {2000, 1}, {500, 1}, std::vector<std::uint16_t>(note.begin(), note.end()), "char");
    // Two rows, "abc" and "xyz", stored column by column.
    writeUInt16(f, "rows", {3, 2}, {}, {'a', 'x', 'b', 'y', 'c', 'z'}, "char");
    writeUInt16(f, "padded", {2, 1}, {}, {'o', 'k'}, "char", false, true);
  });
  const Value tree = FileIO::read_mat_file(good);
  EXPECT_EQ(tree.asDict().at("note"), Value(QString::fromStdU16String(note).toStdString()));
  EXPECT_EQ(tree.asDict().at("rows"), Value(List{std::string("abc"), std::string("xyz")}));
  EXPECT_EQ(tree.asDict().at("padded"), Value("ok"));

  const std::string bytes = fixtures::readBytes(good);
  const ChunkIndexNode node = chunkIndexNode(bytes, 2);
  ASSERT_EQ(node.entries, 4);
  const Path p = path("moved.mat");
  fixtures::writeBytes(p, put(bytes, node.key(1) + 8, le64(35)));
  expectRefused([&] { FileIO::read_mat_file(p); },
                "moved.mat: variable \"note\" has no stored data for part of its shape (never written, or lost)");

  fixtures::writeMat73File(good, [&](std::int64_t f) {
    writeUInt16(f, "note", {2000, 1}, {500, 1}, std::vector<std::uint16_t>(note.begin(), note.end()), "char", true);
  });
  const std::string plain = fixtures::readBytes(good);
  const ChunkIndexNode plainNode = chunkIndexNode(plain, 2);
  fixtures::writeBytes(p, put(plain, plainNode.child(1), le64(static_cast<std::int64_t>(plainNode.at) - 512)));
  expectRefused([&] { FileIO::read_mat_file(p); }, "moved.mat: damaged: a chunk of its data lies in the file's index");
}

// A part of an array with no data stored reads through HDF5 as the fill
// value (h5py gives zeros): chunks of which only some were written, a
// contiguous array never written, an index whose last key was lost (its
// last chunk no longer found). The file cannot tell a part never written
// from one lost: at every rank, 1-D to 5-D, in either byte order, such an
// array is refused alike on every road that reads its data, saying what is
// missing without calling the file damaged; its name is still listed, as
// h5py lists it. Whole, each reads exactly.
TEST_F(FileIODamage, ArraysWithoutStoredDataAreRefusedAlikeAtEveryRank) {
  enum class Layout { Chunked, Contiguous, SomeChunksWritten, NeverWritten, LastKeyLost };
  // MATLAB's shapes, in chunks of up to 2 along each axis, HDF5's first
  // axis (MATLAB's last) in two chunks at least.
  const std::vector<Shape> shapes = {{6}, {4, 6}, {4, 6, 3}, {4, 2, 3, 3}, {2, 3, 2, 2, 3}};
  const Path p = path("unstored.mat");
  const auto write = [&](const NdArray& a, hid_t fileType, Layout layout) {
    // HDF5's axes are MATLAB's reversed: the column-major copy.
    std::vector<int> reversed;
    for (int axis = static_cast<int>(a.ndim()) - 1; axis >= 0; --axis) reversed.push_back(axis);
    const NdArray stored = a.permuted(reversed).copy();
    const std::vector<hsize_t> dims(a.shape().rbegin(), a.shape().rend());
    std::vector<hsize_t> chunk;
    for (const hsize_t d : dims) chunk.push_back(std::min<hsize_t>(d, 2));
    fixtures::writeMat73File(p, [&](std::int64_t f) {
      const hid_t space = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
      const hid_t create = H5Pcreate(H5P_DATASET_CREATE);
      if (layout != Layout::Contiguous && layout != Layout::NeverWritten) {
        H5Pset_chunk(create, static_cast<int>(chunk.size()), chunk.data());
        H5Pset_deflate(create, 3);
      }
      const hid_t d = H5Dcreate2(f, "vol", fileType, space, H5P_DEFAULT, create, H5P_DEFAULT);
      if (layout == Layout::SomeChunksWritten) {
        // The first layer of chunks along HDF5's first axis only.
        std::vector<hsize_t> start(dims.size(), 0), count = dims;
        count[0] = chunk[0];
        const hid_t memory = H5Screate_simple(static_cast<int>(count.size()), count.data(), nullptr);
        H5Sselect_hyperslab(space, H5S_SELECT_SET, start.data(), nullptr, count.data(), nullptr);
        H5Dwrite(d, H5T_NATIVE_UINT16, memory, space, H5P_DEFAULT, stored.bytes());
        H5Sclose(memory);
      } else if (layout != Layout::NeverWritten) {
        H5Dwrite(d, H5T_NATIVE_UINT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, stored.bytes());
      }
      fixtures::setMatlabClass(d, "uint16");
      H5Dclose(d), H5Pclose(create), H5Sclose(space);
    });
    if (layout == Layout::LastKeyLost) {
      // The key after the last entry bounds it: made the last entry's own,
      // the last chunk lies in no entry's range.
      const std::string bytes = fixtures::readBytes(p);
      const ChunkIndexNode node = chunkIndexNode(bytes, static_cast<int>(dims.size()));
      ASSERT_GE(node.entries, 2);
      fixtures::writeBytes(p, put(bytes, node.key(node.entries) + 8,
                                  bytes.substr(node.key(node.entries - 1) + 8, node.keyBytes() - 8)));
    }
  };
  const std::string missing = p.string() + ": variable \"vol\" has no stored data for part of its shape (never written, or lost)";
  for (const Shape& shape : shapes)
    for (const auto& [order, fileType] : {std::pair{"little-endian", H5T_STD_U16LE}, std::pair{"big-endian", H5T_STD_U16BE}})
      for (const Layout layout : {Layout::Chunked, Layout::Contiguous, Layout::SomeChunksWritten, Layout::NeverWritten,
                                  Layout::LastKeyLost}) {
        const NdArray a = rampWithoutZeros(shape);
        SCOPED_TRACE(std::to_string(shape.size()) + "-D, " + order + ", layout " + std::to_string(static_cast<int>(layout)));
        write(a, fileType, layout);
        // The volume road takes an image or a volume.
        std::vector<Road> roads = matRoads({"tree", "headers"});
        if (shape.size() == 2 || shape.size() == 3) roads.push_back(matRoads({"named volume"}).front());
        for (const Road& road : roads) {
          SCOPED_TRACE(road.name + " road");
          const bool whole = layout == Layout::Chunked || layout == Layout::Contiguous;
          if (road.name == "headers") {
            EXPECT_EQ(road.read(p), Value(List{Value("vol")}));
          } else if (whole) {
            Dict tree;
            tree.set("vol", a);
            const Value expected = road.name == "tree" ? Value(tree)
                                   : shape.size() == 2 ? Value(a.reshaped({1, shape[0], shape[1]}))
                                                       : Value(a);
            EXPECT_EQ(road.read(p), expected);
          } else {
            EXPECT_EQ(refusal([&] { road.read(p); }), missing);
          }
        }
      }
  // A number of no dimensions (as h5py writes a Python float) never written.
  fixtures::writeMat73File(p, [&](std::int64_t f) {
    const hid_t space = H5Screate(H5S_SCALAR);
    H5Dclose(H5Dcreate2(f, "x", H5T_IEEE_F64LE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    H5Sclose(space);
  });
  EXPECT_EQ(refusal([&] { FileIO::read_mat_file(p); }),
            p.string() + ": variable \"x\" has no stored data for its value (never written, or lost)");
}

// A dataset "vol" (uint8 unless said) of HDF5 extent dims (extendible, so
// that its chunks may be larger than it) in chunks of chunk, each chunk's
// stored stream given.
void writeDeflatedChunks(const Path& path, const std::vector<hsize_t>& dims, const std::vector<hsize_t>& chunk,
                         const std::function<std::string(const std::vector<hsize_t>& origin)>& stream,
                         hid_t type = H5T_STD_U8LE, const std::string& className = "uint8") {
  fixtures::writeMat73File(path, [&](std::int64_t f) {
    const std::vector<hsize_t> most(dims.size(), H5S_UNLIMITED);
    const hid_t space = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), most.data());
    const hid_t layout = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(layout, static_cast<int>(chunk.size()), chunk.data());
    H5Pset_deflate(layout, 9);
    const hid_t d = H5Dcreate2(f, "vol", type, space, H5P_DEFAULT, layout, H5P_DEFAULT);
    fixtures::setMatlabClass(d, className);
    std::vector<hsize_t> origin(dims.size(), 0);
    const std::function<void(std::size_t)> each = [&](std::size_t axis) {
      if (axis == dims.size()) {
        const std::string s = stream(origin);
        H5Dwrite_chunk(d, H5P_DEFAULT, 0, origin.data(), s.size(), s.data());
        return;
      }
      for (origin[axis] = 0; origin[axis] < dims[axis]; origin[axis] += chunk[axis]) each(axis + 1);
    };
    each(0);
    H5Dclose(d);
    H5Pclose(layout);
    H5Sclose(space);
  });
}

// The most memory this process held (KiB) since the last resetPeakResident().
std::int64_t peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  throw std::runtime_error("no VmHWM in /proc/self/status");
}

// Starts a new peak at what the process holds now, so that what earlier
// tests of this process held does not hide what a read holds.
void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// 64 GiB of zero chunks, within what deflate can shrink into a 67 MB file:
// refused before anything is allocated for it, naming the file and the
// size, on every road.
TEST_F(FileIODamage, ArraysLargerThanMemoryAreRefusedBeforeAllocating) {
  if (fileio::memoryForArrays() >= (std::uint64_t{64} << 30)) GTEST_SKIP() << "this machine could hold the array";
  const std::string zeros = deflatedChunk(std::size_t{256} << 20);
  const Path p = path("zeros.mat");
  writeDeflatedChunks(p, {16384, 2048, 2048}, {64, 2048, 2048}, [&](const auto&) { return zeros; });
  for (const auto& [road, read] : hdf5Roads()) {
    SCOPED_TRACE(road + " road");
    expectRefused([&, read = read] { read(p); },
                  "zeros.mat: variable \"vol\" declares uint8 (2048, 2048, 16384), 64 GiB, more memory than this process may use");
  }
}

// The limit is one of bytes, not elements: 1 GiB of float64 (128 Mi
// elements) under 900 MiB of address space left is refused before anything
// is allocated for it. On the volume road, where this process allocates the
// array (the tree road has it read in the reader process, whose address
// space the limit leaves larger).
TEST_F(FileIODamage, ArraysLargerThanMemoryAreMeasuredInBytes) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers map more address space than any such limit leaves";
#else
  const std::string zeros = deflatedChunk(std::size_t{256} << 20);
  const Path p = path("doubles.mat");
  writeDeflatedChunks(p, {32, 2048, 2048}, {8, 2048, 2048}, [&](const auto&) { return zeros; }, H5T_IEEE_F64LE, "double");
  const std::shared_ptr<void> bounded = limitAddressSpace(std::uint64_t{900} << 20);
  const std::string message = refusal([&] { FileIO::read_mat_oct_file(p); });
  EXPECT_NE(message.find("doubles.mat: "), std::string::npos) << message;
  EXPECT_NE(message.find("declares float64 (2048, 2048, 32), 1 GiB, more memory than this process may use"), std::string::npos)
      << message;
#endif
}

// An allocation that fails during a read (here beside an array that itself
// just fits under the address space left by ulimit -v) is a read error
// naming the file, not std::bad_alloc.
TEST_F(FileIODamage, AllocationFailuresDuringAReadNameTheFile) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers map more address space than any such limit leaves";
#else
  const std::string zeros = deflatedChunk(std::size_t{64} << 20);
  const Path p = path("tight.mat");
  writeDeflatedChunks(p, {64, 2048, 2048}, {16, 2048, 2048}, [&](const auto&) { return zeros; });
  EXPECT_EQ(FileIO::read_mat_oct_file(p).size(), std::int64_t{256} << 20);  // also starts every worker thread
  std::string message = "accepted";
  {
    const std::shared_ptr<void> tight = limitAddressSpace(std::uint64_t{288} << 20);
    try {
      FileIO::read_mat_oct_file(p);
    } catch (const std::exception& e) {
      message = e.what();
    }
  }
  EXPECT_NE(message.find("tight.mat: cannot be read: the memory for its data could not be had"), std::string::npos)
      << message;
#endif
}

// A blocked container declaring 1 GiB of zeros in 1 MB, read under an
// address space that cannot hold it: refused naming the file, as its
// single-stream twin is, not an unnamed std::bad_alloc.
TEST_F(FileIODamage, BlockedContainersLargerThanMemoryNameTheFile) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers map more address space than any such limit leaves";
#else
  constexpr std::uint64_t kBlock = std::uint64_t{4} << 20, kBlocks = 256;
  vrntest::Bytes file = vrntest::blockMember(
      vrntest::Content().header().u8(7).u8(static_cast<int>(DType::UInt8)).u8(1).i64(kBlock * kBlocks).bytes(), 0);
  const vrntest::Bytes zeros = vrntest::blockMember(vrntest::Bytes(kBlock), 0);
  for (std::uint64_t b = 0; b < kBlocks; ++b) {
    vrntest::Bytes member = zeros;
    const std::uint64_t offset = b * kBlock;
    std::memcpy(member.data() + 32, &offset, 8);
    file.insert(file.end(), member.begin(), member.end());
  }
  const Path p = path("zeros.foct");
  fixtures::writeBytes(p, str(file));
  {
    const std::shared_ptr<void> bounded = limitAddressSpace(std::uint64_t{256} << 20);
    expectRefused([&] { FileIO::read_foct_file(p); }, "zeros.foct: not enough memory for an array of shape (1073741824,)");
  }
  // Within the limit the same file reads whole.
  EXPECT_EQ(FileIO::read_vrn_file(p).asArray().size(), std::int64_t{1} << 30);
#endif
}

// JSON that Qt's parser would take but JSON forbids: an escape that changes
// a key ("volume_\ize" would silently lose the volume size), an escaped
// space, a raw control character; and those Qt refuses itself.
// Refused naming the file and the offset.
TEST_F(FileIODamage, JsonStringsJsonForbidsAreRefused) {
  const std::string good = kRecordJson;
  const std::size_t key = good.find("\"volume_size\"") + 1;
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"unknown escape", patched(good, "\"volume_size\"", "\"volume_\\ize\""),
       "at offset " + std::to_string(key + 7) + " (invalid escape \"\\i\" in a string)"},
      {"escaped space", patched(good, "\"None\"", "\"No\\ ne\""), "(invalid escape in a string)"},
      {"escaped non-ASCII letter", patched(good, "\"None\"", "\"\\\u00e9\""), "malformed JSON at offset "},
      {"bad \\u digits", patched(good, "\"None\"", "\"\\u12G4\""), "malformed JSON at offset "},
      {"raw tab", patched(good, "\"None\"", "\"No\te\""), "(a control character inside a string)"},
      // Half of a UTF-16 pair is no character: read as '?' it changed the key.
      {"lone low surrogate in a key", patched(good, "\"ILM\"", "\"I\\udc00M\""), "(a \\u escape of half a UTF-16 pair"},
      {"high surrogate before a letter", patched(good, "\"ILM\"", "\"I\\ud83dM\""), "(a \\u escape of half a UTF-16 pair"},
      {"high surrogate before a high one", patched(good, "\"ILM\"", "\"\\ud83d\\ud83d\""), "(a \\u escape of half a UTF-16 pair"},
      {"byte that is not UTF-8", patched(good, "\"ILM\"", "\"I\xff" "M\""), "(bytes that are not UTF-8 text in a string)"},
  };
  const Path p = path("seg.json");
  for (const auto& [name, text, reason] : cases) {
    SCOPED_TRACE(name);
    fixtures::writeBytes(p, text);
    try {
      FileIO::read_curve_json_file(p);
      ADD_FAILURE() << "accepted";
    } catch (const FileReadError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("seg.json: malformed JSON at offset "), std::string::npos) << message;
      EXPECT_NE(message.find(reason), std::string::npos) << message;
    }
  }
  // Every escape JSON allows still reads, in keys and values alike.
  fixtures::writeBytes(p, patched(good, "\"flip\": \"None\"", "\"fl\\u0069p\": \"Up-Down\"") .insert(1, R"("note": "\"\\\/\b\f\n\r\t\u00e9", )"));
  const CurveRecordPtr record = FileIO::read_curve_json_file(p);
  EXPECT_EQ(record->flip, "Up-Down");
  EXPECT_EQ(record->volume_size, (std::array<std::int64_t, 3>{2, 64, 3}));
  // A character beyond U+FFFF, escaped as a UTF-16 pair, is its UTF-8 bytes.
  fixtures::writeBytes(p, patched(good, "\"ILM\"", "\"I\\ud83d\\ude00\""));
  EXPECT_NE(FileIO::read_curve_json_file(p)->curve("I\xf0\x9f\x98\x80"), nullptr);
}

// Numbers Qt's parser took but JSON forbids (a point without a digit on
// both sides) are refused; every form JSON allows still reads, numbers
// beyond a double's range as infinity or zero, and so do the NaN, Infinity
// and -Infinity that Python's json module writes for such floats.
TEST_F(FileIODamage, JsonNumbersJsonForbidsAreRefused) {
  const Path p = path("seg.json");
  const auto withBaseline = [&](const std::string& number) {
    fixtures::writeBytes(p, patched(kRecordJson, "\"flatten_baseline\": -1", "\"flatten_baseline\": " + number));
  };
  for (const std::string number : {"1.", ".5", "-.5", "1.e5", "01", "+1", "1e", "nan", "-NaN", "Inf"}) {
    SCOPED_TRACE(number);
    withBaseline(number);
    try {
      FileIO::read_curve_json_file(p);
      ADD_FAILURE() << "accepted";
    } catch (const FileReadError& e) {
      EXPECT_NE(std::string(e.what()).find("seg.json: malformed JSON at offset "), std::string::npos) << e.what();
    }
  }
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  for (const auto& [number, value] : std::vector<std::pair<std::string, double>>{
           {"0.5", 0.5}, {"-2.0e-1", -0.2}, {"1E+2", 100}, {"-0", 0}, {"1e9991", kInfinity}, {"-1e9991", -kInfinity},
           {"1e-400", 0}, {"Infinity", kInfinity}, {"-Infinity", -kInfinity}}) {
    SCOPED_TRACE(number);
    withBaseline(number);
    EXPECT_EQ(FileIO::read_curve_json_file(p)->flatten_baseline, value);
  }
  withBaseline("NaN");
  EXPECT_TRUE(std::isnan(FileIO::read_curve_json_file(p)->flatten_baseline));
}

// Chunks declared far larger than the array they hold: every road reads the
// array as h5py does, keeping only what the array holds of each chunk (a
// 10 x 10 x 2 array in two 256 MiB chunks takes its own few bytes, not the
// chunks' size).
TEST_F(FileIODamage, ChunksLargerThanTheirArrayCostOnlyTheArray) {
  const std::vector<hsize_t> dims = {2, 10, 10}, chunk = {1, 8192, 32768};
  const Path p = path("wide.mat");
  writeDeflatedChunks(p, dims, chunk, [&](const std::vector<hsize_t>& origin) {
    // What the array holds of a chunk: the first 10 bytes of its first 10 rows.
    std::string head(10 * chunk[2], '\0');
    for (std::size_t y = 0; y < 10; ++y)
      for (std::size_t z = 0; z < 10; ++z) head[y * chunk[2] + z] = static_cast<char>(1 + origin[0] * 100 + y * 10 + z);
    return deflatedChunk(chunk[0] * chunk[1] * chunk[2], head);
  });
  // MATLAB's (10, 10, 2): element (z, y, x) is HDF5's (x, y, z).
  NdArray expected(DType::UInt8, {10, 10, 2});
  for (std::int64_t z = 0; z < 10; ++z)
    for (std::int64_t y = 0; y < 10; ++y)
      for (std::int64_t x = 0; x < 2; ++x) expected.set((z * 10 + y) * 2 + x, static_cast<double>(1 + x * 100 + y * 10 + z));
  resetPeakResident();
  const std::int64_t before = peakResidentKiB();
  EXPECT_EQ(FileIO::read_mat_oct_file(p), expected);
  EXPECT_LT(peakResidentKiB() - before, 64 << 10) << "KiB more at the peak";
  Dict tree;
  tree.set("vol", expected);
  EXPECT_EQ(FileIO::read_mat_file(p), Value(tree));
}

// An array written as "vol" through HDF5 in a layout HDF5 1.10 writes:
// chunk in HDF5's axes (MATLAB's reversed), the filters and chunk options
// set by configure, fileType as stored (its class as MATLAB names dtype),
// in the newest format when latest, extendible when unlimited.
struct Hdf5Layout {
  std::string what;
  Shape shape;
  std::vector<hsize_t> chunk;
  std::function<void(hid_t create)> configure;
  DType dtype = DType::UInt16;
  std::function<hid_t()> fileType = {};  // uint16 when none
  bool latest = false, unlimited = false;
};

// Values without zeros (a chunk read as fill would show) that fit 8 bits
// for uint8, 10 bits otherwise.
NdArray layoutRamp(DType type, const Shape& shape) {
  NdArray a(type, shape);
  for (std::int64_t i = 0; i < a.size(); ++i) a.set(i, static_cast<double>(1 + i * 37 % (type == DType::UInt8 ? 250 : 1000)));
  return a;
}

void writeLayout(const Path& p, const Hdf5Layout& layout, const NdArray& a) {
  std::vector<int> reversed;
  for (int axis = static_cast<int>(a.ndim()) - 1; axis >= 0; --axis) reversed.push_back(axis);
  const NdArray stored = a.permuted(reversed).copy();
  const std::vector<hsize_t> dims(a.shape().rbegin(), a.shape().rend()), most(dims.size(), H5S_UNLIMITED);
  fixtures::writeMat73File(
      p,
      [&](std::int64_t f) {
        const hid_t space = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), layout.unlimited ? most.data() : nullptr);
        const hid_t create = H5Pcreate(H5P_DATASET_CREATE);
        H5Pset_chunk(create, static_cast<int>(layout.chunk.size()), layout.chunk.data());
        layout.configure(create);
        const hid_t type = layout.fileType ? layout.fileType() : H5Tcopy(H5T_STD_U16LE);
        const hid_t d = H5Dcreate2(f, "vol", type, space, H5P_DEFAULT, create, H5P_DEFAULT);
        H5Dwrite(d, layout.dtype == DType::UInt8 ? H5T_NATIVE_UINT8 : H5T_NATIVE_UINT16, H5S_ALL, H5S_ALL, H5P_DEFAULT,
                 stored.bytes());
        fixtures::setMatlabClass(d, dtypeName(layout.dtype));
        H5Dclose(d), H5Tclose(type), H5Pclose(create), H5Sclose(space);
      },
      layout.latest);
}

// The roads a variable "vol" of that shape is read on, with what each
// gives of array a: the tree always, the volume road an image or a volume.
std::vector<std::pair<Road, Value>> roadsReading(const NdArray& a) {
  Dict tree;
  tree.set("vol", a);
  std::vector<std::pair<Road, Value>> roads = {{matRoads({"tree"}).front(), Value(tree)}};
  if (a.ndim() == 2) roads.emplace_back(matRoads({"named volume"}).front(), Value(a.reshaped({1, a.dim(0), a.dim(1)})));
  if (a.ndim() == 3) roads.emplace_back(matRoads({"named volume"}).front(), Value(a));
  return roads;
}

// Layouts HDF5 1.10 writes that h5py reads: each reads exactly on every
// road, at the ranks where they differ (the volume road's host reading, the
// tree's HDF5 reading of vectors and of four dimensions).
TEST_F(FileIODamage, ValidHdf5LayoutsReadExactlyOnEveryRoad) {
  const auto deflate = [](hid_t c) { H5Pset_deflate(c, 6); };
  const auto plainEdges = [](hid_t c) {
    H5Pset_deflate(c, 6);
    H5Pset_chunk_opts(c, H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS);
  };
  const auto shuffledPlainEdges = [](hid_t c) {
    H5Pset_shuffle(c);
    H5Pset_deflate(c, 6);
    H5Pset_chunk_opts(c, H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS);
  };
  const auto nbit = [](hid_t c) { H5Pset_nbit(c); };
  const auto twelveBits = [] {
    const hid_t t = H5Tcopy(H5T_STD_U16LE);
    H5Tset_precision(t, 12);
    return t;
  };
  const auto scaleOffset = [](hid_t c) { H5Pset_scaleoffset(c, H5Z_SO_INT, H5Z_SO_INT_MINBITS_DEFAULT); };
  const auto uint8 = [] { return H5Tcopy(H5T_STD_U8LE); };
  const std::vector<Hdf5Layout> layouts = {
      {"partial edge chunks unfiltered", {5, 7, 3}, {2, 3, 2}, plainEdges, DType::UInt16, {}, true},
      {"partial edge chunks unfiltered", {5, 7}, {3, 2}, plainEdges, DType::UInt16, {}, true},
      {"partial edge chunks unfiltered", {11}, {4}, plainEdges, DType::UInt16, {}, true},
      {"partial edge chunks unfiltered", {3, 5, 2, 3}, {2, 2, 2, 2}, plainEdges, DType::UInt16, {}, true},
      {"partial edge chunks unfiltered, the rest shuffled", {5, 7, 3}, {2, 3, 2}, shuffledPlainEdges, DType::UInt16, {}, true},
      {"chunks larger than the array", {10, 10, 10}, {512, 512, 300}, deflate, DType::UInt8, uint8, false, true},
      {"chunks larger than the array", {10, 10, 10, 2}, {1, 300, 512, 512}, deflate, DType::UInt8, uint8, false, true},
      {"n-bit packing of 12 bits", {4, 6, 5}, {2, 3, 2}, nbit, DType::UInt16, twelveBits},
      {"n-bit packing of 12 bits", {30}, {7}, nbit, DType::UInt16, twelveBits},
      {"scale-offset", {4, 6, 5}, {2, 3, 2}, scaleOffset},
      {"scale-offset", {30}, {7}, scaleOffset},
  };
  const Path p = path("layout.mat");
  for (const Hdf5Layout& layout : layouts) {
    const NdArray a = layoutRamp(layout.dtype, layout.shape);
    writeLayout(p, layout, a);
    for (const auto& [road, expected] : roadsReading(a)) {
      SCOPED_TRACE(layout.what + ", " + std::to_string(a.ndim()) + "-D, " + road.name + " road");
      try {
        EXPECT_EQ(road.read(p), expected);
      } catch (const FileReadError& e) {
        ADD_FAILURE() << e.what();
      }
    }
  }
}

// A layout HDF5 writes that this reader does not take is refused as such,
// never called damaged: here chunks that HDF5, which reads an array of four
// dimensions, would hold beside the array in more memory than is left.
TEST_F(FileIODamage, ChunksTooLargeToHoldAreRefusedAsUnsupported) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers map more address space than any such limit leaves";
#else
  const std::string zeros = deflatedChunk(std::size_t{500} << 20);
  const Path p = path("huge.mat");
  writeDeflatedChunks(p, {2, 10, 10, 10}, {1, 500, 1024, 1024}, [&](const auto&) { return zeros; });
  // Read in this process, whose room the limit sets (a helper started now
  // would map less than this process and have more).
  const auto readTree = fileio::isolatedReaders().at("mat");
  const std::shared_ptr<void> bounded = limitAddressSpace(std::uint64_t{300} << 20);
  const std::string message = refusal([&] { readTree(p, ""); });
  EXPECT_NE(message.find("huge.mat: variable \"vol\" has chunks of 500 MiB each, which HDF5 would hold beside the array in "
                         "more memory than this process may use"),
            std::string::npos)
      << message;
  EXPECT_NE(message.find("this reader does not read them"), std::string::npos) << message;
#endif
}

extern "C" std::uint32_t H5_checksum_metadata(const void* data, std::size_t len, std::uint32_t initval);

// A chunk whose address lies in the file's own structure (the superblock,
// the variable's object header, the chunk index of either format) would
// read those bytes as data: refused at every rank on every road, deflated
// or plain.
TEST_F(FileIODamage, ChunksInTheFilesStructureAreRefusedAtEveryRank) {
  const std::vector<Shape> shapes = {{6}, {4, 6}, {4, 6, 3}, {4, 2, 3, 3}};
  const Path good = path("good.mat"), p = path("moved.mat");
  for (const Shape& shape : shapes)
    for (const bool plain : {false, true}) {
      std::vector<hsize_t> chunk;
      for (auto d = shape.rbegin(); d != shape.rend(); ++d) chunk.push_back(std::min<std::int64_t>(*d, 2));
      const NdArray a = layoutRamp(DType::UInt16, shape);
      writeLayout(good, {"", shape, chunk, [&](hid_t c) { if (!plain) H5Pset_deflate(c, 6); }}, a);
      H5O_info_t object{};
      {
        const hid_t f = H5Fopen(good.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
        const hid_t d = H5Dopen2(f, "vol", H5P_DEFAULT);
        H5Oget_info2(d, &object, H5O_INFO_BASIC);
        H5Dclose(d), H5Fclose(f);
      }
      const std::string bytes = fixtures::readBytes(good);
      const ChunkIndexNode node = chunkIndexNode(bytes, static_cast<int>(shape.size()));
      // Addresses count from the end of the 512-byte user block.
      for (const auto& [what, to] : {std::pair{"the superblock", haddr_t{0}}, std::pair{"its object header", object.addr},
                                     std::pair{"the chunk index", static_cast<haddr_t>(node.at - 512)}}) {
        fixtures::writeBytes(p, put(bytes, node.child(0), le64(static_cast<std::int64_t>(to))));
        for (const auto& [road, expected] : roadsReading(a)) {
          SCOPED_TRACE(std::to_string(shape.size()) + "-D, " + (plain ? "plain" : "deflated") + ", a chunk moved into " +
                       what + ", " + road.name + " road");
          expectRefused([&, read = road.read] { read(p); },
                        "moved.mat: damaged: a chunk of its data lies in the file's index or headers");
        }
      }
    }
  // In the newest format a fixed-size array's chunks are indexed by a fixed
  // array: a header ("FAHD") and a data block ("FADB") whose entries, for
  // plain chunks, are their addresses alone, after 14 bytes of its own and
  // before its checksum.
  const NdArray a = layoutRamp(DType::UInt16, {4, 6, 3});
  writeLayout(good, {"", a.shape(), {2, 2, 2}, [](hid_t) {}, DType::UInt16, {}, true}, a);
  const std::string bytes = fixtures::readBytes(good);
  ASSERT_EQ(occurrences(bytes, "FADB").size(), 1u);
  const std::size_t block = occurrences(bytes, "FADB").front(), header = occurrences(bytes, "FAHD").front();
  const std::size_t summed = 14 + 12 * 8;  // 2 x 3 x 2 chunks
  for (const auto& [what, to] : {std::pair{"header", header}, std::pair{"data block", block}}) {
    std::string moved = put(bytes, block + 14, le64(static_cast<std::int64_t>(to) - 512));
    moved = put(moved, block + summed, le32(static_cast<std::int32_t>(H5_checksum_metadata(moved.data() + block, summed, 0))));
    fixtures::writeBytes(p, moved);
    for (const auto& [road, expected] : roadsReading(a)) {
      SCOPED_TRACE(std::string("a chunk moved into the fixed array's ") + what + ", " + road.name + " road");
      expectRefused([&, read = road.read] { read(p); }, "moved.mat: damaged: a chunk of its data lies in the file's index or headers");
    }
  }
}

// Searches of a chunk index by a chunk's keys, and whole walks of it (HDF5
// 1.10 walks the index to tell a chunk's place, asked by coordinate or by
// number, and to count its chunks), counted on their way into HDF5.
std::atomic<std::int64_t> chunkIndexWalks{0}, chunkIndexSearches{0};

template <typename Function>
Function hdf5s(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace
}  // namespace varnel

extern "C" {
herr_t H5Dget_chunk_info_by_coord(hid_t d, const hsize_t* offset, unsigned* mask, haddr_t* address, hsize_t* size) {
  ++varnel::chunkIndexWalks;
  static const auto f = varnel::hdf5s<decltype(&H5Dget_chunk_info_by_coord)>("H5Dget_chunk_info_by_coord");
  return f(d, offset, mask, address, size);
}
herr_t H5Dget_chunk_info(hid_t d, hid_t space, hsize_t i, hsize_t* offset, unsigned* mask, haddr_t* address, hsize_t* size) {
  ++varnel::chunkIndexWalks;
  static const auto f = varnel::hdf5s<decltype(&H5Dget_chunk_info)>("H5Dget_chunk_info");
  return f(d, space, i, offset, mask, address, size);
}
herr_t H5Dget_num_chunks(hid_t d, hid_t space, hsize_t* count) {
  ++varnel::chunkIndexWalks;
  static const auto f = varnel::hdf5s<decltype(&H5Dget_num_chunks)>("H5Dget_num_chunks");
  return f(d, space, count);
}
herr_t H5Dget_chunk_storage_size(hid_t d, const hsize_t* offset, hsize_t* bytes) {
  ++varnel::chunkIndexSearches;
  static const auto f = varnel::hdf5s<decltype(&H5Dget_chunk_storage_size)>("H5Dget_chunk_storage_size");
  return f(d, offset, bytes);
}
herr_t H5Dread_chunk(hid_t d, hid_t transfer, const hsize_t* offset, uint32_t* mask, void* buffer) {
  ++varnel::chunkIndexSearches;
  static const auto f = varnel::hdf5s<decltype(&H5Dread_chunk)>("H5Dread_chunk");
  return f(d, transfer, offset, mask, buffer);
}
}

namespace varnel {
namespace {

// Every chunk check and read costs time linear in the chunks: each road
// walks a variable's chunk index once at most, and searches it a few times
// a chunk, never walking it for each chunk (HDF5 1.10's walk per chunk made
// a read of tens of thousands of chunks take minutes). Read in this process,
// where the calls are counted, at the ranks each road reads its own way.
TEST_F(FileIODamage, ChunkIndexesAreWalkedOncePerVariableOnEveryRoad) {
  const Path p = path("many.mat");
  const NdArray volume = layoutRamp(DType::UInt16, {16, 16, 16}), vector = layoutRamp(DType::UInt16, {600}),
                four = layoutRamp(DType::UInt16, {4, 4, 4, 4});
  const auto deflate = [](hid_t c) { H5Pset_deflate(c, 1); };
  // One variable a file: 512, 600 and 256 chunks.
  const struct {
    std::string what;
    NdArray array;
    std::vector<hsize_t> chunk;
    std::int64_t chunks;
  } variables[] = {{"a volume", volume, {2, 2, 2}, 512}, {"a vector", vector, {1}, 600}, {"a 4-D array", four, {1, 1, 1, 1}, 256}};
  const auto readers = fileio::isolatedReaders();
  for (const auto& v : variables) {
    writeLayout(p, {"", v.array.shape(), v.chunk, deflate}, v.array);
    std::vector<std::string> roads = {"mat"};
    if (v.array.ndim() == 3) roads.push_back("mat-oct");
    for (const std::string& road : roads) {
      SCOPED_TRACE(v.what + ", reader " + road);
      chunkIndexWalks = 0, chunkIndexSearches = 0;
      const Value answer = readers.at(road)(p, road == "mat" ? "" : "vol");
      EXPECT_LE(chunkIndexWalks, 1);
      EXPECT_GE(chunkIndexSearches, v.chunks);  // every chunk found as a read finds it
      EXPECT_LE(chunkIndexSearches, 2 * v.chunks);
      const NdArray read = road == "mat" ? answer.asDict().at("vol").asArray() : fileio::volumeOfAnswer(p, answer.asDict());
      EXPECT_EQ(read, v.array);
    }
  }
}

// A v4 variable of doubles: its 20-byte header, its name, its values
// (column-major), the imaginary parts after the real ones.
std::string v4Doubles(const std::string& name, std::int32_t rows, std::int32_t columns, std::int32_t imaginary = 0) {
  std::string bytes = le32(0) + le32(rows) + le32(columns) + le32(imaginary) +
                      le32(static_cast<std::int32_t>(name.size() + 1)) + name + '\0';
  for (std::int32_t i = 0; i < rows * columns * (imaginary ? 2 : 1); ++i) {
    const double d = 1 + i;
    bytes.append(reinterpret_cast<const char*>(&d), 8);
  }
  return bytes;
}

// A v4 file's variables lie one after the other with nothing to say where
// the file ends: matio reads one cut short as holding fewer variables (none
// when cut in the first), and one whose imaginary flag is neither 0 nor 1 as
// complex, misreading every later one. Each is refused on every road, every
// size checked against the file before matio allocates by it.
TEST_F(FileIODamage, V4FilesCutShortOrInconsistentAreRefused) {
  const std::string vol = v4Doubles("vol", 3, 4), b = v4Doubles("b", 1, 1), c = v4Doubles("c", 2, 2);
  const std::string good = vol + b + c;
  const Path p = path("v4.mat");
  fixtures::writeBytes(p, good);
  const Value tree = FileIO::read_mat_file(p);
  ASSERT_EQ(tree.asDict().size(), 3u);
  EXPECT_EQ(tree.asDict().at("vol").asArray().shape(), (Shape{3, 4}));
  EXPECT_EQ(tree.asDict().at("c").asArray().get(3), 4);
  std::string imaginaryTwo = good;
  imaginaryTwo[vol.size() + 12] = 2;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {vol.substr(0, vol.size() - 8), "is truncated: variable 1 declares 96 bytes of data, 88 are left"},
      {vol + b + c.substr(0, 12), "is truncated: variable 3's header is cut short"},
      {good.substr(0, good.size() - 4), "is truncated: variable 3 declares 32 bytes of data, 28 are left"},
      {good + std::string(4, '\0'), "is truncated: variable 4's header is cut short"},
      {imaginaryTwo, "damaged: variable 2 has an imaginary flag of 2"},
      {vol + v4Doubles(std::string("b\0x", 3), 1, 1) + c, "damaged: variable 2's name is not text ended by a NUL"},
      // matio would zero 2 GB for the name before finding the file ends.
      {le32(0) + le32(1) + le32(1) + le32(0) + le32(0x7ffffff0) + "abcdefghij",
       "is truncated: variable 1's name runs past the end of the file"},
      {std::string(30, 'x'), "not a MAT file or damaged"},
  };
  for (const auto& [bytes, what] : cases) {
    SCOPED_TRACE(what);
    fixtures::writeBytes(p, bytes);
    for (const auto& [road, read] : matRoads({"volume", "tree", "headers"})) {
      SCOPED_TRACE(road);
      expectRefused([&, read = read] { read(p); }, "v4.mat: " + what);
    }
  }
}

// The reader fuzz over v4 files and RLE-compressed DICOM: every cut is
// refused; every byte changed (by either value) is refused or read whole,
// the same on a second read, of the shapes the good file has: never fewer
// variables, never a frame part filled in (neither format has a checksum,
// so changed values are not damage anyone can tell).
TEST_F(FileIODamage, V4AndRleFilesAreRefusedOrReadWholeUnderEveryChange) {
  NdArray volume(DType::UInt8, {2, 6, 8});
  for (std::int64_t i = 0; i < volume.size(); ++i) volume.set(i, static_cast<double>(i / 5 % 4));
  const auto shapes = [](const Value& v) {
    if (v.isArray()) return shapeText(v.asArray().shape());
    std::string all;
    for (const auto& [name, value] : v.asDict()) all += (value.isArray() ? shapeText(value.asArray().shape()) : "number") + " ";
    return all;
  };
  // A v4 file cut between its variables is a whole file of fewer: no reader can tell.
  const std::string vol = v4Doubles("vol", 3, 4), b = v4Doubles("b", 1, 1);
  const std::vector<std::tuple<std::string, std::function<Value(const Path&)>, std::vector<std::size_t>>> files = {
      {vol + b + v4Doubles("c", 2, 2, 1), [](const Path& p) { return FileIO::read_mat_file(p); },
       {vol.size(), vol.size() + b.size()}},
      {made("r.dcm", [&](const Path& p) { fixtures::writeDicomImage(p, volume, true); }),
       [](const Path& p) { return Value(FileIO::read_dicom_file(p)); }, {}},
  };
  const Path p = path("fuzz.bin");
  for (const auto& [good, read, whole] : files) {
    fixtures::writeBytes(p, good);
    const std::string expected = shapes(read(p));
    for (std::size_t n = 0; n < good.size(); ++n) {
      if (std::find(whole.begin(), whole.end(), n) != whole.end()) continue;
      fixtures::writeBytes(p, good.substr(0, n));
      EXPECT_THROW(read(p), FileReadError) << "cut at " << n;
    }
    for (const char change : {'\x5a', '\x10'}) {
      for (std::size_t n = 0; n < good.size(); ++n) {
        std::string changed = good;
        changed[n] = static_cast<char>(changed[n] ^ change);
        fixtures::writeBytes(p, changed);
        try {
          const Value first = read(p);
          EXPECT_EQ(shapes(first), expected) << "change " << int(change) << " at " << n;
          EXPECT_EQ(read(p), first) << "change " << int(change) << " at " << n << " reads differently twice";
        } catch (const FileReadError&) {
        }
      }
    }
  }
}

// GDCM fills a frame whose RLE segment ends early with zeros (pydicom
// refuses it): a segment must decode to its whole frame.
TEST_F(FileIODamage, RleSegmentsShorterThanTheirFrameAreRefused) {
  const NdArray volume = NdArray::full(DType::UInt8, {2, 8, 16}, 0x37);
  const std::string good = made("r.dcm", [&](const Path& p) { fixtures::writeDicomImage(p, volume, true); });
  const Path p = path("short.dcm");
  fixtures::writeBytes(p, good);
  ASSERT_EQ(FileIO::read_dicom_file(p), volume);
  // GDCM writes each row as one run of 16 bytes (control byte -15): the
  // second frame's last run made 8 long.
  const std::vector<std::size_t> runs = occurrences(good, "\xf1\x37");
  ASSERT_EQ(runs.size(), 16u);
  fixtures::writeBytes(p, put(good, runs.back(), "\xf9"));
  expectRefused([&] { FileIO::read_dicom_file(p); }, "short.dcm: damaged: an RLE segment holds 120 of its frame's 128 bytes");
}

// Two records run together are no JSON document: refused, not read as the
// first. A byte order mark, as Windows editors save UTF-8, is not text of
// the document: the record reads.
TEST_F(FileIODamage, JsonTextAfterTheDocumentIsRefusedAndAByteOrderMarkIsRead) {
  const Path p = path("seg.json");
  const std::string record = kRecordJson;
  fixtures::writeBytes(p, record + "\n" + record);
  expectRefused([&] { FileIO::read_curve_json_file(p); },
                "seg.json: malformed JSON at offset " + std::to_string(record.size() + 1) + " (text after the document)");
  fixtures::writeBytes(p, "\xef\xbb\xbf" + record);
  const CurveRecordPtr read = FileIO::read_curve_json_file(p);
  EXPECT_EQ(read->volume_size, (std::array<std::int64_t, 3>{2, 64, 3}));
  EXPECT_EQ(read->curve("ILM")->shape(), (Shape{2, 3}));
}

TEST_F(FileIODamage, FoldersAndMissingFilesAreNotRead) {
  const std::vector<Reader> readers = {
      [](const Path& p) { FileIO::read_foct_file(p); },       [](const Path& p) { FileIO::read_mat_oct_file(p); },
      [](const Path& p) { FileIO::read_dicom_file(p); },      [](const Path& p) { FileIO::read_curve_json_file(p); },
      [](const Path& p) { FileIO::read_curve_dicom_file(p); }, [](const Path& p) { FileIO::read_curve_vrn_file(p); }};
  for (const auto& read : readers) {
    EXPECT_THROW(read(path("absent.x")), FileNotFound);
    EXPECT_THROW(read(dir.path().toStdString()), FileReadError);
  }
}

}  // namespace
}  // namespace varnel
