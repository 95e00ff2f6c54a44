#include "host/core/VrnCodec.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include "host/core/CurveRecord.h"
#include "host/core/Errors.h"
#include "host/core/VrnBlocks.h"

namespace varnel::vrn {
namespace {

namespace fs = std::filesystem;

Value roundTrip(const Value& v) { return decode(encode(v)); }

// An array of the given type holding the type's extremes and a few ordinary values.
NdArray sampleArray(DType type) {
  NdArray a(type, Shape{2, 3});
  const std::vector<double> values = [&]() -> std::vector<double> {
    switch (type) {
      case DType::Bool: return {1, 0, 1, 1, 0, 0};
      case DType::Float32: return {-1.5, 0, 3.25, std::numeric_limits<float>::max(), NAN, -INFINITY};
      case DType::Float64: return {-1e300, 0, 3.25, 1e-300, NAN, INFINITY};
      default: return {0, 1, 2, 100, -1, 1e30};  // -1 and 1e30 clamp to the type's limits
    }
  }();
  for (std::int64_t i = 0; i < a.size(); ++i) a.set(i, values[static_cast<std::size_t>(i)]);
  return a;
}

TEST(VrnCodec, EveryElementTypeRoundTripsBitForBit) {
  for (int t = 0; t <= static_cast<int>(DType::Float64); ++t) {
    const auto type = static_cast<DType>(t);
    SCOPED_TRACE(dtypeName(type));
    const NdArray a = sampleArray(type);
    const Value back = roundTrip(a);
    ASSERT_TRUE(back.isArray());
    EXPECT_EQ(back.asArray().dtype(), type);
    EXPECT_EQ(back.asArray().shape(), a.shape());
    EXPECT_EQ(std::memcmp(back.asArray().bytes(), a.bytes(), a.byteSize()), 0);
  }
}

TEST(VrnCodec, EveryValueKindAndNestingRoundTrips) {
  Dict inner;
  inner.set("z", 1);  // insertion order, not alphabetical
  inner.set("a", List{Value(), true, std::int64_t{-7}});
  Dict deep;
  deep.set("level", Dict{inner});
  const std::vector<std::pair<const char*, Value>> cases = {
      {"none", Value()},
      {"false", false},
      {"true", true},
      {"int extremes", List{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}},
      {"double", -0.125},
      {"infinity", std::numeric_limits<double>::infinity()},
      {"text", std::string("R\xC3\xA9tine")},
      {"text with NUL", std::string("a\0b", 3)},
      {"empty text", std::string()},
      {"empty list", List{}},
      {"empty dict", Dict{}},
      {"ordered dict", inner},
      {"dict in dict in list", List{deep, deep, NdArray::fromVector<float>({2}, {1.f, NAN})}},
      {"empty arrays", List{NdArray(DType::UInt16, Shape{0}), NdArray(DType::Float32, Shape{3, 0, 5})}},
      {"0-d array", NdArray::full(DType::Int32, Shape{}, 42)},
  };
  for (const auto& [name, v] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(roundTrip(v), v);
  }
}

TEST(VrnCodec, NanDoubleSurvives) {
  const Value back = roundTrip(std::numeric_limits<double>::quiet_NaN());
  ASSERT_TRUE(back.isDouble());
  EXPECT_TRUE(std::isnan(back.asDouble()));
}

TEST(VrnCodec, CurveRecordRoundTrips) {
  CurveRecord r;
  r.setCurve("ILM", NdArray::fromVector<float>({2, 3}, {1, 2, NAN, 4, 5, 6}));
  r.setCurve("RPEBM", NdArray::full(DType::Float32, {2, 3}, NAN));
  r.flatten_offset = NdArray::fromVector<double>({2, 3}, {0, 1, 2, 3, 4, 5});
  r.volume_size = {2, 640, 3};
  const CurveRecord back = CurveRecord::fromValue(roundTrip(r.toValue()));
  EXPECT_EQ(back.toValue(), r.toValue());
}

Value nestedLists(int depth) {
  Value v = List{};
  for (int i = 1; i < depth; ++i) v = List{v};
  return v;
}

// Values larger than one round of parallel compression: the pieces join into
// one gzip member that plain zlib inflates to the same bytes, at a ratio close
// to a single stream's.
TEST(VrnCodec, LargeValuesCompressInPiecesToOneGzipMember) {
  NdArray big(DType::UInt16, {6, 1024, 1000});
  for (std::int64_t i = 0; i < big.size(); ++i) big.set(i, static_cast<double>((i / 7) % 1000));
  Dict d;
  d.set("name", Value("volume"));
  d.set("data", Value(big));
  d.set("after", Value(1.5));
  const auto bytes = encode(Value(d));
  EXPECT_EQ(decode(bytes), Value(d));

  z_stream zs{};
  ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::vector<Bytef> out(big.byteSize() + 4096);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u) << "one member holds everything";
  inflateEnd(&zs);

  uLongf single = compressBound(static_cast<uLong>(big.byteSize()));
  std::vector<Bytef> reference(single);
  compress2(reference.data(), &single, reinterpret_cast<const Bytef*>(big.bytes()), static_cast<uLong>(big.byteSize()), 6);
  EXPECT_LT(static_cast<double>(bytes.size()), 1.05 * static_cast<double>(single));
}

// Arrays are compressed where they lie, copied only where a piece of the
// stream straddles them and their neighbours: the file is byte for byte the
// one the copying writer made (checksum and size taken from it).
TEST(VrnCodec, ArraysStraddlingPiecesEncodeToTheSameBytes) {
  const auto filled = [](DType type, const Shape& shape, std::int64_t period) {
    NdArray a(type, shape);
    for (std::int64_t i = 0; i < a.size(); ++i) a.set(i, static_cast<double>((i * 31 / 7) % period));
    return a;
  };
  List items;
  items.push_back(Value("start"));
  items.push_back(Value(filled(DType::Float32, {3, 500, 256}, 997)));  // 1.5 MB: ends inside a piece
  items.push_back(Value(std::int64_t{7}));
  items.push_back(Value(filled(DType::UInt16, {9, 512, 256}, 4093)));  // 2.25 MB: whole pieces and two ends
  items.push_back(Value(filled(DType::UInt8, {300, 1000}, 251)));      // smaller than a piece
  items.push_back(Value(filled(DType::Float64, {2, 2}, 3)));
  items.push_back(Value("end"));
  const auto bytes = encode(Value(items));
  EXPECT_EQ(decode(bytes), Value(items));
  EXPECT_EQ(bytes.size(), 561369u);
  EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())), 2700317740u);
}

TEST(VrnCodec, NestingUpToTheLimitIsWrittenBeyondItRefused) {
  EXPECT_EQ(roundTrip(nestedLists(kMaxDepth)), nestedLists(kMaxDepth));
  EXPECT_THROW(encode(nestedLists(kMaxDepth + 1)), VrnError);
}

TEST(VrnCodec, LevelsOutsideZlibsRangeAreRefused) {
  EXPECT_THROW(encode(1, 10), std::invalid_argument);
  EXPECT_EQ(roundTrip(Value(1)), decode(encode(1, 0)));  // level 0 stores
}

class VrnFile : public ::testing::Test {
 protected:
  fs::path path(const char* name) const { return fs::path(dir.path().toStdString()) / name; }
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir.path().toStdString()), {}));
  }
  QTemporaryDir dir;
};

TEST_F(VrnFile, WritesReadsAndReplaces) {
  const auto file = path("group.vrn");
  writeFile(file, Dict{});
  const NdArray volume = NdArray::full(DType::UInt16, {4, 16, 8}, 512);
  writeFile(file, volume);
  EXPECT_EQ(readFile(file), Value(volume));
  EXPECT_EQ(entries(), 1u) << "no temporary file left beside it";
}

TEST_F(VrnFile, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  const auto file = path("curves.vrn");
  writeFile(file, std::string("old"));
  EXPECT_THROW(writeFile(file, nestedLists(kMaxDepth + 1)), VrnError);
  EXPECT_EQ(readFile(file), Value("old"));
  EXPECT_EQ(entries(), 1u);
}

TEST_F(VrnFile, WriteIntoAFolderThatCannotHoldFilesFails) {
  // A path under a regular file: no folder to create the temporary file in
  // (a permission-based case would pass for root).
  writeFile(path("plain"), 1);
  EXPECT_THROW(writeFile(path("plain") / "x.vrn", 1), VrnError);
  EXPECT_THROW(writeFile(path("missing") / "x.vrn", 1), VrnError);
  EXPECT_EQ(entries(), 1u);
}

// Saving over a file keeps what the user set on it: its mode, and a link
// stays a link to the file that now holds the new data. What a save killed
// mid-way left beside the same file goes at the next save of it; other
// files' leftovers and look-alikes stay.
TEST_F(VrnFile, SavingOverAFileKeepsItsModeAndItsLink) {
  const auto file = path("out.vrn");
  writeFile(file, 1);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  writeFile(file, 2);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(readFile(file), Value(2));

  fs::create_directory(path("data"));
  const auto real = path("data") / "real.vrn";
  writeFile(real, 1);
  fs::permissions(real, fs::perms::owner_all | fs::perms::group_read);
  fs::create_symlink(real, path("link.vrn"));
  writeBlockedFile(path("link.vrn"), NdArray::full(DType::UInt8, {2, 3}, 7));
  EXPECT_TRUE(fs::is_symlink(path("link.vrn")));
  EXPECT_EQ(readFile(real), Value(NdArray::full(DType::UInt8, {2, 3}, 7)));
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms::owner_all | fs::perms::group_read);

  const std::vector<std::string> leftovers = {".out.vrn.0123456789abcdef.tmp"};
  const std::vector<std::string> kept = {".other.vrn.0123456789abcdef.tmp", ".out.vrn.notes.tmp",
                                         ".out.vrn.0123456789abcdeg.tmp", "out.vrn.0123456789abcdef.tmp"};
  for (const auto& names : {leftovers, kept})
    for (const std::string& name : names) std::ofstream(path(name.c_str())) << "partial";
  writeFile(file, 3);
  for (const std::string& name : leftovers) EXPECT_FALSE(fs::exists(path(name.c_str()))) << name;
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(path(name.c_str()))) << name;
  EXPECT_EQ(readFile(file), Value(3));
}

TEST_F(VrnFile, MissingFileIsFileNotFoundOtherFailuresVrnError) {
  EXPECT_THROW(readFile(path("absent.vrn")), FileNotFound);
  EXPECT_THROW(readFile(dir.path().toStdString()), VrnError);
  std::ofstream(path("junk.vrn")) << "not a vrn file";
  try {
    readFile(path("junk.vrn"));
    FAIL() << "junk was read";
  } catch (const VrnError& e) {
    EXPECT_NE(std::string(e.what()).find("junk.vrn"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace varnel::vrn
