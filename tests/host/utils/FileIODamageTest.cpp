#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>

#include "host/core/VrnCodec.h"
#include "host/utils/FileIO.h"
#include "host/utils/FileIOInternal.h"
#include "tests/host/VrnTestBytes.h"
#include "tests/host/utils/FileFixtures.h"

namespace varnel {
namespace {

using fixtures::MatVar;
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
      {"json NaN literal", {patched(kRecordJson, "null", "NaN "), jsonReader}},
      {"json ragged curve", {patched(kRecordJson, "[13, 14, 15]", "[13, 14]    "), jsonReader}},
      {"json not a record", {"[1, 2, 3]", jsonReader}},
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
    try {
      file.second(p);
      ADD_FAILURE() << "accepted";
    } catch (const FileReadError& e) {
      EXPECT_NE(std::string(e.what()).find("damaged.bin"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << "one line: " << e.what();
    }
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
// whole tree.
TEST_F(FileIODamage, FlippedCompressedDataIsNeverReadAsChangedData) {
  NdArray volume(DType::UInt16, {3, 4, 5});
  for (std::int64_t i = 0; i < volume.size(); ++i) volume.set(i, static_cast<double>((i * 7919) % 1000));
  const std::vector<std::pair<std::string, std::function<Value(const Path&)>>> roads = {
      {"volume", [](const Path& p) { return Value(FileIO::read_mat_oct_file(p)); }},
      {"2-D variable", [](const Path& p) { return Value(FileIO::read_mat_oct_file(p, "image")); }},
      {"tree", [](const Path& p) { return FileIO::read_mat_file(p); }},
  };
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
    try {
      read(p);
      ADD_FAILURE() << road << ": accepted";
    } catch (const FileReadError& e) {
      EXPECT_NE(std::string(e.what()).find("damaged: compressed data fails its checksum"), std::string::npos) << e.what();
    }
  }
}

// HDF5 keeps no checksum over a v7.3 file's superblock and object headers
// and crashes on some flips there. Each flip is refused or read exactly:
// never a crash of the caller (the decoder runs in the reader process), never
// a volume of another shape or content. Every byte of the superblock and a
// spread of the rest, on a few threads, to keep the sweep short.
TEST_F(FileIODamage, FlippedHdf5MetadataIsRefusedOrReadExactly) {
  NdArray volume(DType::UInt16, {3, 4, 5});
  for (std::int64_t i = 0; i < volume.size(); ++i) volume.set(i, static_cast<double>(i * 37));
  const std::string good = made("h.mat", [&](const Path& p) {
    fixtures::writeMat(p, {MatVar::of("vol", volume)}, fixtures::MatFlavour::V73);
  });
  const std::size_t superblock = 512;
  // The sanitizer build starts a slower helper: a sparser spread there.
#if defined(__SANITIZE_ADDRESS__)
  const std::size_t inSuperblock = 2, beyond = 149;
#else
  const std::size_t inSuperblock = 1, beyond = 47;
#endif
  std::vector<std::size_t> flips;
  for (std::size_t n = superblock; n < good.size(); n += n < superblock + 96 ? inSuperblock : beyond) flips.push_back(n);
  enum class Outcome { Exact, Changed, Refused, RefusedUnnamed, OtherError };
  std::vector<Outcome> outcomes(flips.size());
  std::vector<std::string> messages(flips.size());
  constexpr std::size_t threads = 4;
  {
    std::vector<std::jthread> workers;
    for (std::size_t t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        const Path p = path("flipped-" + std::to_string(t) + ".mat");
        for (std::size_t i = t; i < flips.size(); i += threads) {
          std::string flipped = good;
          flipped[flips[i]] = static_cast<char>(flipped[flips[i]] ^ 0x24);
          fixtures::writeBytes(p, flipped);
          try {
            outcomes[i] = FileIO::read_mat_oct_file(p) == volume ? Outcome::Exact : Outcome::Changed;
          } catch (const FileReadError& e) {
            messages[i] = e.what();
            outcomes[i] = messages[i].find(p.filename().string()) != std::string::npos ? Outcome::Refused
                                                                                         : Outcome::RefusedUnnamed;
          } catch (const std::exception& e) {
            messages[i] = e.what();
            outcomes[i] = Outcome::OtherError;
          }
        }
      });
  }
  for (std::size_t i = 0; i < flips.size(); ++i)
    EXPECT_TRUE(outcomes[i] == Outcome::Exact || outcomes[i] == Outcome::Refused)
        << "flip at " << flips[i] << ": outcome " << static_cast<int>(outcomes[i]) << " " << messages[i];
  EXPECT_NE(std::count(outcomes.begin(), outcomes.end(), Outcome::Refused), 0);
  EXPECT_NE(std::count(outcomes.begin(), outcomes.end(), Outcome::Exact), 0);
}

// The reader process only says where a v7.3 variable's chunks lie; the host
// reads them itself and takes nothing on trust: a table that does not fit
// the array or the file, or a chunk that fails its checksum, is refused.
TEST_F(FileIODamage, ChunkTablesThatDoNotFitAreRefused) {
  NdArray volume(DType::UInt16, {4, 6, 5});
  for (std::int64_t i = 0; i < volume.size(); ++i) volume.set(i, static_cast<double>(i * 7 % 1000));
  const Path p = path("t.mat");
  fixtures::writeMat73Chunked(p, "vol", volume, {2, 3, 5});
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
  const std::vector<std::pair<std::string, Dict>> tables = {
      {"a chunk past the end", edited([&](Dict&, NdArray& e) { e.set(0, fileSize - 2); })},
      {"a negative offset", edited([](Dict&, NdArray& e) { e.set(3, -1); })},
      {"an empty chunk", edited([](Dict&, NdArray& e) { e.set(4, 0); })},
      {"a chunk moved into other bytes", edited([](Dict&, NdArray& e) { e.set(0, e.get(0) + 1); })},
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
  for (const auto& [what, table] : tables) {
    SCOPED_TRACE(what);
    try {
      fileio::volumeOfAnswer(p, table);
      ADD_FAILURE() << "accepted";
    } catch (const FileReadError& e) {
      EXPECT_NE(std::string(e.what()).find("t.mat: damaged"), std::string::npos) << e.what();
    }
  }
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
