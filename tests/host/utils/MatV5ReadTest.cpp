// v5 .mat files built byte by byte: damage that scipy refuses is refused
// on every road naming the file, and what scipy reads is read alike.
#include <QTemporaryDir>

#include <sys/resource.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "host/core/ReadStop.h"
#include "host/utils/FileIO.h"
#include "host/utils/FileIOInternal.h"
#include "host/utils/MatV5Walk.h"
#include "tests/host/utils/FileFixtures.h"
#include "tests/host/utils/ReadingPaths.h"

namespace varnel {
namespace {

using Path = std::filesystem::path;
using testing::deflatedChunk;
using testing::limitAddressSpace;

// Data types and classes of the v5 format.
constexpr std::uint32_t miInt8 = 1, miUInt8 = 2, miInt32 = 5, miUInt32 = 6, miDouble = 9, miMatrix = 14,
                        miCompressed = 15, miUtf8 = 16, miUtf16 = 17, miUtf32 = 18;
constexpr std::uint32_t kCell = 1, kStruct = 2, kChar = 4, kDouble = 6, kSingle = 7, kUInt16 = 11, kOpaque = 17;
constexpr std::uint32_t kComplex = 0x800;

// v5 bytes of either byte order, built as MATLAB lays them out.
struct V5 {
  bool big = false;

  std::string u32(std::uint32_t v) const {
    if (big) v = __builtin_bswap32(v);
    return std::string(reinterpret_cast<const char*>(&v), 4);
  }
  std::string u16(std::uint16_t v) const {
    if (big) v = static_cast<std::uint16_t>(v << 8 | v >> 8);
    return std::string(reinterpret_cast<const char*>(&v), 2);
  }
  std::string f64(double d) const {
    std::uint64_t v = 0;
    std::memcpy(&v, &d, 8);
    if (big) v = __builtin_bswap64(v);
    return std::string(reinterpret_cast<const char*>(&v), 8);
  }
  static std::string padded(std::string b) { return b + std::string((8 - b.size() % 8) % 8, '\0'); }
  // A data element; up to 4 bytes go into a small element when small.
  std::string tag(std::uint32_t type, const std::string& data, bool small = true) const {
    if (small && data.size() <= 4) return u32(static_cast<std::uint32_t>(data.size()) << 16 | type) + data + std::string(4 - data.size(), '\0');
    return u32(type) + u32(static_cast<std::uint32_t>(data.size())) + padded(data);
  }
  std::string matrix(std::uint32_t flags, const std::vector<std::int32_t>& dims, const std::string& name,
                     const std::string& body) const {
    std::string d;
    for (const std::int32_t n : dims) d += u32(static_cast<std::uint32_t>(n));
    const std::string inner = tag(miUInt32, u32(flags) + u32(0), false) + tag(miInt32, d, false) + tag(miInt8, name) + body;
    return u32(miMatrix) + u32(static_cast<std::uint32_t>(inner.size())) + inner;
  }
  std::string doubles(const std::string& name, const std::vector<std::int32_t>& dims, const std::vector<double>& v) const {
    std::string data;
    for (const double d : v) data += f64(d);
    return matrix(kDouble, dims, name, tag(miDouble, data));
  }
  std::string text(const std::string& name, const std::string& ascii) const {
    std::string units;
    for (const char c : ascii) units += u16(static_cast<std::uint16_t>(c));
    return matrix(kChar, {1, static_cast<std::int32_t>(ascii.size())}, name, tag(4, units));
  }
  std::string structOf(const std::string& name, const std::vector<std::pair<std::string, std::string>>& fields) const {
    std::string names, items;
    for (const auto& [field, element] : fields) names += field + std::string(32 - field.size(), '\0'), items += element;
    return matrix(kStruct, {1, 1}, name, tag(miInt32, u32(32)) + tag(miInt8, names) + items);
  }
  std::string cell(const std::string& name, const std::vector<std::string>& items) const {
    std::string all;
    for (const std::string& item : items) all += item;
    return matrix(kCell, {1, static_cast<std::int32_t>(items.size())}, name, all);
  }
  // A cell of `count` 1x1 numbers, item i holding i % `cycle`.
  std::string cellOfNumbers(const std::string& name, int count, int cycle) const {
    std::vector<std::string> items;
    items.reserve(count);
    for (int i = 0; i < count; ++i) items.push_back(doubles("", {1, 1}, {static_cast<double>(i % cycle)}));
    return cell(name, items);
  }
  static std::string compressed(const std::string& element, const V5& order) {
    uLongf size = compressBound(element.size());
    std::string z(size, '\0');
    compress(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(element.data()), element.size());
    z.resize(size);
    return order.u32(miCompressed) + order.u32(static_cast<std::uint32_t>(z.size())) + z;
  }
  std::string file(const std::vector<std::string>& elements, bool z) const {
    std::string header = "MATLAB 5.0 MAT-file, built by a test";
    header.resize(116, ' ');
    header += std::string(8, '\0') + u16(0x0100) + (big ? "MI" : "IM");
    for (const std::string& e : elements) header += z ? compressed(e, *this) : e;
    return header;
  }
  // A boundary record as a struct of that name, or as top-level variables when name is empty.
  std::vector<std::string> record(const std::string& name, const std::string& flip = "Up-Down",
                                  std::uint32_t volumeSizeFlags = kDouble) const {
    const auto part = [&](const std::string& n) { return name.empty() ? n : std::string(); };
    std::string volumeSize = f64(2) + f64(64) + f64(3);
    const std::vector<std::pair<std::string, std::string>> parts = {
        {"curves", structOf(part("curves"), {{"ILM", doubles("", {2, 3}, {1, 2, 3, 4, 5, 6})}})},
        {"permute", text(part("permute"), "0,1,2")},
        {"flip", text(part("flip"), flip)},
        {"volume_size", matrix(volumeSizeFlags, {1, 3}, part("volume_size"), tag(miDouble, volumeSize))}};
    if (!name.empty()) return {structOf(name, parts)};
    std::vector<std::string> variables;
    for (const auto& p : parts) variables.push_back(p.second);
    return variables;
  }
};

// bytes with the first occurrence of from replaced by to (same length).
std::string patched(std::string bytes, const std::string& from, const std::string& to) {
  const auto at = bytes.find(from);
  if (at == std::string::npos) throw std::runtime_error("pattern not in fixture");
  return bytes.replace(at, from.size(), to);
}

using Road = std::pair<const char*, std::function<void(const Path&)>>;
const std::vector<Road>& roads() {
  static const std::vector<Road> all = {
      {"tree", [](const Path& p) { FileIO::read_mat_file(p); }},
      {"record", [](const Path& p) { FileIO::read_curve_mat_file(p); }},
      {"volume", [](const Path& p) { FileIO::read_mat_oct_file(p); }},
      {"variable list", [](const Path& p) { FileIO::read_mat_variable_info(p); }},
  };
  return all;
}

class MatV5Read : public ::testing::Test {
 protected:
  Path write(const std::string& bytes) {
    const Path p = Path(dir.path().toStdString()) / "scan.mat";
    fixtures::writeBytes(p, bytes);
    return p;
  }
  // Every road (but those skipped) refuses the file naming it, the message holding what.
  void expectRefusedEverywhere(const std::string& bytes, const std::string& what, const std::string& skip = {}) {
    const Path p = write(bytes);
    for (const auto& [road, read] : roads()) {
      if (skip.find(road) != std::string::npos) continue;
      SCOPED_TRACE(road);
      try {
        read(p);
        ADD_FAILURE() << "accepted";
      } catch (const FileReadError& e) {
        EXPECT_NE(std::string(e.what()).find("scan.mat: "), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(what), std::string::npos) << e.what();
      }
    }
  }
  // Every road, under a stop requested before it starts, ends cancelled.
  static void expectCancelledEverywhere(const Path& p) {
    const ReadStop stop;
    stop.request();
    const ReadStop::Scope scope(stop);
    for (const auto& [road, read] : roads()) {
      SCOPED_TRACE(road);
      EXPECT_THROW(read(p), ReadCancelled);
    }
  }
  // What each road says of the file (its message, or "accepted") where only
  // room bytes more than are mapped now may be mapped.
  static std::vector<std::string> messagesWithin(const Path& p, std::uint64_t room) {
    std::vector<std::string> messages;
    const std::shared_ptr<void> bounded = limitAddressSpace(room);
    for (const auto& [road, read] : roads()) {
      try {
        read(p);
        messages.push_back(std::string(road) + ": accepted");
      } catch (const std::exception& e) {
        messages.push_back(std::string(road) + ": " + e.what());
      }
    }
    return messages;
  }
  QTemporaryDir dir;
};

// A number array whose data element is typed as text (one damaged type
// byte): matio fills nothing in and hands back the array as allocated.
TEST_F(MatV5Read, NumberArraysWhoseDataIsStoredAsTextAreRefused) {
  const V5 v5;
  const std::string good = v5.matrix(kDouble, {2, 2}, "vol", v5.tag(miUInt8, "None"));
  for (const auto& [type, units] : {std::pair{miUtf8, std::string("None")}, std::pair{miUtf16, std::string("N\0o\0n\0e\0", 8)},
                                    std::pair{miUtf32, std::string("N\0\0\0o\0\0\0n\0\0\0e\0\0\0", 16)}}) {
    const std::string damaged = v5.matrix(kDouble, {2, 2}, "vol", v5.tag(type, units));
    const std::string curve = v5.structOf(
        "curve", {{"curves", v5.structOf("", {{"ILM", v5.matrix(kDouble, {2, 2}, "", v5.tag(type, units))}})}});
    for (const bool z : {false, true}) {
      SCOPED_TRACE("type " + std::to_string(type) + (z ? ", compressed" : ", plain"));
      ASSERT_NO_THROW(FileIO::read_mat_oct_file(write(v5.file({good}, z))));
      expectRefusedEverywhere(v5.file({damaged}, z), "damaged: a number array's data is stored as text");
      expectRefusedEverywhere(v5.file({curve}, z), "damaged: a number array's data is stored as text");
    }
  }
}

// A compressed variable's stream cut inside its data (or running on past
// its array) and deflated again, its checksum holding: matio reads the
// missing values from memory; scipy refuses it.
TEST_F(MatV5Read, CompressedStreamsNotEndingWithTheirArrayAreRefused) {
  const V5 v5;
  const std::string image = v5.doubles("vol", {2, 2}, {1, 2, 3, 4});
  const std::string volume = v5.doubles("vol", {2, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8});
  const auto header = v5.file({}, false);
  const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
      {"image cut in its data", header + V5::compressed(image.substr(0, image.size() - 24), v5), "stream holds 64 bytes, its array 88"},
      {"volume cut in its data", header + V5::compressed(volume.substr(0, volume.size() - 24), v5), "scan.mat: "},
      {"image with bytes after it", header + V5::compressed(image + std::string(8, '\0'), v5), "stream holds 96 bytes, its array 88"},
      {"volume with bytes after it", header + V5::compressed(volume + std::string(8, '\0'), v5), "stream holds 136 bytes, its array 128"},
  };
  ASSERT_EQ(FileIO::read_mat_oct_file(write(header + V5::compressed(image, v5))).size(), 4);
  for (const auto& [name, bytes, what] : cases) {
    SCOPED_TRACE(name);
    expectRefusedEverywhere(bytes, what, "variable list");  // the list reads no data
  }
}

// One damaged byte that matio reads as something else (a value gone, a
// struct read as a number, an emptied cell): scipy refuses each.
TEST_F(MatV5Read, DamageReadAsSomethingElseIsRefused) {
  const V5 v5;
  const std::string flip = v5.text("", "Up-Down");
  const std::string flipOpaque = patched(flip, v5.u32(kChar), v5.u32(kOpaque));
  const std::string s = v5.structOf("s", {{"a", v5.doubles("", {1, 1}, {5})}});
  const std::string image = v5.doubles("i32", {2, 2}, {1, 2, 3, 4});
  const std::string inner = v5.cell("", {v5.doubles("", {1, 1}, {5})});
  const std::string innerEmptied = patched(inner, v5.u32(1) + v5.u32(1), v5.u32(1) + v5.u32(0));
  const std::string withText = v5.structOf("s", {{"b", v5.text("", "x")}});
  // The field's dimensions element declared empty: its two extents then pass for its (empty) name's tag.
  const std::string textOfNoDimensions =
      v5.structOf("s", {{"b", patched(v5.text("", "x"), v5.u32(miInt32) + v5.u32(8), v5.u32(miInt32) + v5.u32(0))}});
  struct Case {
    const char* name;
    std::vector<std::string> good, damaged;
    bool plainToo;  // scipy refuses the uncompressed file as well
    std::string what;
  };
  const std::vector<Case> cases = {
      {"record's flip of class 17", v5.record("curve"), {patched(v5.record("curve")[0], flip, flipOpaque)}, true,
       "holds a MATLAB object (string, table or class), which this reader does not support"},
      {"complex flag on the last variable", v5.record(""), v5.record("", "Up-Down", kDouble | kComplex), true,
       "damaged: a complex array lacks its imaginary part"},
      {"struct of class single", {s}, {patched(s, v5.u32(kStruct), v5.u32(kSingle))}, false,
       "damaged: a compressed variable holds bytes after its data"},
      {"cell item's dimensions 0", {v5.cell("c", {v5.doubles("", {1, 1}, {3}), inner})},
       {v5.cell("c", {v5.doubles("", {1, 1}, {3}), innerEmptied})}, true, "damaged: a struct or cell holds bytes after its items"},
      {"text field's dimensions element emptied", {withText}, {textOfNoDimensions}, true,
       "damaged: an array has fewer than two dimensions"},
      // matio ends a name at its NUL: "i3\0" would be read as i3, "\0g" as the empty name.
      {"variable name's last byte NUL", {image}, {v5.doubles(std::string("i3\0", 3), {2, 2}, {1, 2, 3, 4})}, true,
       "damaged: a variable's name holds a NUL byte"},
      {"variable name's first byte NUL", {image}, {v5.doubles(std::string("\0g", 2), {2, 2}, {1, 2, 3, 4})}, true,
       "damaged: a variable's name holds a NUL byte"},
      {"empty array's dimension 2^31", {v5.doubles("e", {0, 0}, {})},
       {v5.matrix(kDouble, {0, std::numeric_limits<std::int32_t>::min()}, "e", v5.tag(miDouble, ""))}, true,
       "damaged: an array has a negative dimension (-2147483648)"},
      {"field name emptied", {s}, {v5.structOf("s", {{"a", v5.doubles("", {1, 1}, {5})}, {"", v5.doubles("", {1, 1}, {6})}})},
       true, "damaged: a struct has a field of no name"},
  };
  for (const Case& c : cases) {
    for (const bool z : {false, true}) {
      if (!z && !c.plainToo) continue;
      SCOPED_TRACE(std::string(c.name) + (z ? ", compressed" : ", plain"));
      ASSERT_NO_THROW(FileIO::read_mat_file(write(v5.file(c.good, z))));
      expectRefusedEverywhere(v5.file(c.damaged, z), c.what);
    }
  }
}

// Text other tools store as UTF-32 code points reads as the text, as scipy
// reads it; a point that is no character is U+FFFD, never bytes that are not UTF-8.
TEST_F(MatV5Read, TextStoredAsUtf32IsRead) {
  const V5 v5;
  std::string points;
  for (const char32_t c : std::u32string(U"h\u00e9llo \U0001F600") + char32_t{0x110000}) points += v5.u32(c);
  const std::string text = v5.matrix(kChar, {1, 8}, "s", v5.tag(miUtf32, points));
  const std::string flip = v5.matrix(kChar, {1, 7}, "", v5.tag(miUtf32, [&] {
    std::string p;
    for (const char c : std::string("Up-Down")) p += v5.u32(static_cast<std::uint32_t>(c));
    return p;
  }()));
  const std::string curve = v5.structOf(
      "curve", {{"curves", v5.structOf("", {{"ILM", v5.doubles("", {2, 3}, {1, 2, 3, 4, 5, 6})}})}, {"flip", flip}});
  for (const bool z : {false, true}) {
    SCOPED_TRACE(z ? "compressed" : "plain");
    const Path p = write(v5.file({text, curve}, z));
    EXPECT_EQ(FileIO::read_mat_file(p).asDict().at("s").asText(), "h\u00e9llo \U0001F600\uFFFD");
    EXPECT_EQ(FileIO::read_curve_mat_file(p)->flip, "Up-Down");
  }
}

// MATLAB's own UTF-16 text: a surrogate pair is one character, a surrogate
// without its partner U+FFFD (as scipy decodes it), never "?".
TEST_F(MatV5Read, Utf16SurrogatesWithoutTheirPartnerReadAsReplacement) {
  const V5 v5;
  const std::vector<std::pair<std::vector<std::uint16_t>, std::string>> cases = {
      {{'A', 0xdc00, 'B'}, "A\uFFFDB"},
      {{'A', 0xd800}, "A\uFFFD"},
      {{0xdc00, 0xd800, 'B'}, "\uFFFD\uFFFDB"},
      {{'A', 0xd83d, 0xde00}, "A\U0001F600"},
  };
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string units;
    for (const std::uint16_t u : cases[i].first) units += v5.u16(u);
    texts.push_back(v5.matrix(kChar, {1, static_cast<std::int32_t>(cases[i].first.size())}, "t" + std::to_string(i),
                              v5.tag(miUtf16, units)));
  }
  for (const bool z : {false, true}) {
    SCOPED_TRACE(z ? "compressed" : "plain");
    const Value tree = FileIO::read_mat_file(write(v5.file(texts, z)));
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(tree.asDict().at("t" + std::to_string(i)).asText(), cases[i].second);
  }
}

// A variable of no name (how MATLAB stores a function's workspace) is read
// and listed under the one name scipy lists it by; never chosen as the
// volume, which is read by its name.
TEST_F(MatV5Read, NamelessVariablesReadAndListAlike) {
  const V5 v5;
  for (const bool z : {false, true}) {
    SCOPED_TRACE(z ? "compressed" : "plain");
    const Path p = write(v5.file({v5.doubles("", {2, 2}, {1, 2, 3, 4}), v5.doubles("image", {2, 3}, {1, 2, 3, 4, 5, 6})}, z));
    std::vector<std::string> tree, list;
    const Value read = FileIO::read_mat_file(p);
    for (const auto& [name, value] : read.asDict()) tree.push_back(name);
    for (const MatVariableInfo& v : FileIO::read_mat_variable_info(p)) list.push_back(v.name);
    EXPECT_EQ(tree, (std::vector<std::string>{"__function_workspace__", "image"}));
    EXPECT_EQ(list, tree);
    MatVolumeChoice choice;
    EXPECT_EQ(FileIO::read_mat_oct_file(p, choice).shape(), (Shape{1, 2, 3}));
    EXPECT_EQ(choice.variable, "image");
  }
}

// A cell of more items than matio reads between two looks at a Cancel
// (150,000 numbers) is read in the reader process, whole; the variable list
// and the volume choice read the variables' headers alone. A stop requested
// of the reading thread ends every road as cancelled.
TEST_F(MatV5Read, FilesOfManyCellItemsAreReadWholeAndStopWhenAsked) {
  const V5 v5;
  constexpr int kItems = 150000;
  const std::string cell = v5.cellOfNumbers("c", kItems, 7);
  const std::string image = v5.doubles("image", {2, 3}, {1, 2, 3, 4, 5, 6});
  const Path p = write(v5.file({cell, image}, true));
  const Value tree = FileIO::read_mat_file(p);
  const List& c = tree.asDict().at("c").asList();
  ASSERT_EQ(c.size(), std::size_t{kItems});
  EXPECT_EQ(c.back().asDouble(), (kItems - 1) % 7);
  EXPECT_EQ(tree.asDict().at("image").asArray().shape(), (Shape{2, 3}));
  // Read from a copy holding the cell inflated; without room for one, from the file.
  const char* tmp = std::getenv("TMPDIR");
  const std::string before = tmp ? tmp : "";
  ::setenv("TMPDIR", (dir.path().toStdString() + "/absent").c_str(), 1);
  const Value withoutCopy = FileIO::read_mat_file(p);
  tmp ? ::setenv("TMPDIR", before.c_str(), 1) : ::unsetenv("TMPDIR");
  EXPECT_EQ(withoutCopy, tree);
  const std::vector<MatVariableInfo> list = FileIO::read_mat_variable_info(p);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(std::tie(list[0].name, list[0].isStruct, list[0].isImageOrVolume), std::make_tuple(std::string("c"), false, false));
  EXPECT_EQ(std::tie(list[1].name, list[1].isStruct, list[1].isImageOrVolume), std::make_tuple(std::string("image"), false, true));
  EXPECT_EQ(FileIO::read_mat_oct_file(p).shape(), (Shape{1, 2, 3}));
  expectCancelledEverywhere(p);
  const ReadStop stop;
  stop.request();
  const ReadStop::Scope scope(stop);
  // The structure walk, which every road runs first, looks at the stop
  // between a cell's items, not only between variables.
  EXPECT_THROW(fileio::requireNestedCompressedHeaders(p), ReadCancelled);
  // Inflating looks at it between pieces of the compressed bytes (a stream
  // of gigabytes inflates for seconds).
  fileio::CFile file(std::fopen(p.c_str(), "rb"));
  fileio::ElementInflater stream(p, file.get(), 136, std::filesystem::file_size(p) - 136);
  std::uint32_t tag[2];
  EXPECT_THROW(stream.read(tag, sizeof tag), ReadCancelled);
  const Path none = write(v5.file({cell}, true));
  const ReadStop::Scope unstopped{ReadStop()};
  try {
    FileIO::read_mat_oct_file(none);
    ADD_FAILURE() << "accepted";
  } catch (const FileReadError& e) {
    EXPECT_NE(std::string(e.what()).find("scan.mat: holds no numeric image or volume"), std::string::npos) << e.what();
  }
}

// matio finds a variable by reading every one before it: past 10,000
// arrays in the structs and cells before it, the volume road reads the
// variable from a copy of the file holding it alone, with the values the
// file holds, 3-D (read in slabs) or 2-D (read whole), compressed or not.
TEST_F(MatV5Read, VolumesAfterManyCellItemsAreReadFromACopyHoldingThemAlone) {
  const V5 v5;
  const std::string cell = v5.cellOfNumbers("c", 10050, 3);
  std::vector<double> column;  // the volume's values in the file's column-major order
  for (int i = 0; i < 4 * 5 * 6; ++i) column.push_back(i * 0.5);
  const std::string vol = v5.doubles("vol", {4, 5, 6}, column);
  const std::string image = v5.doubles("image", {2, 3}, {1, 2, 3, 4, 5, 6});
  for (const bool z : {false, true}) {
    SCOPED_TRACE(z ? "compressed" : "plain");
    const Path p = write(v5.file({cell, image, vol}, z));
    const NdArray volume = FileIO::read_mat_oct_file(p);
    ASSERT_EQ(volume.shape(), (Shape{4, 5, 6}));
    for (std::int64_t i = 0; i < 4; ++i)
      for (std::int64_t j = 0; j < 5; ++j)
        for (std::int64_t k = 0; k < 6; ++k)
          ASSERT_EQ(volume.get((i * 5 + j) * 6 + k), column[static_cast<std::size_t>(i + 4 * j + 20 * k)]) << i << j << k;
    EXPECT_EQ(FileIO::read_mat_oct_file(p, std::string("image")),
              NdArray::fromVector<double>({1, 2, 3}, {1, 3, 5, 2, 4, 6}));
    // The reader's answer says where it found the variable: from the copy
    // past the count, in the file itself under it.
    EXPECT_TRUE(fileio::isolatedReaders().at("mat-oct")(p, "").asDict().at("fromCopy").asBool());
    const Path few = write(v5.file({v5.cellOfNumbers("c", 9000, 3), image, vol}, z));
    EXPECT_FALSE(fileio::isolatedReaders().at("mat-oct")(few, "").asDict().at("fromCopy").asBool());
    EXPECT_EQ(FileIO::read_mat_oct_file(few).shape(), (Shape{4, 5, 6}));
  }
}

// Whether an array's data lies in the memory file a reader process handed
// its answer over in (rather than in memory the host's own matio filled).
bool handedOverByReaderProcess(const NdArray& a) {
  std::ifstream maps("/proc/self/maps");
  const auto at = reinterpret_cast<std::uintptr_t>(a.bytes());
  for (std::string line; std::getline(maps, line);) {
    unsigned long lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &lo, &hi) == 2 && at >= lo && at < hi)
      return line.find("varnel-reader-result") != std::string::npos;
  }
  return false;
}

// Whether a process this one started runs (a child of any of its threads).
bool startedAProcess() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    if (pid_t pid = 0; children >> pid) return true;
  }
  return false;
}

// Millions of cell items stored plainly: matio in the host would read them
// with no look at a Cancel (and take the program down should it crash), so
// the tree (and the record from it) is read in the reader process; the structure
// walk before it looks at the stop between items, not once the walk is
// done: a file whose last item is damaged is cancelled, not refused.
TEST_F(MatV5Read, PlainFilesOfManyCellItemsAreReadApartAndStopBetweenItems) {
  const V5 v5;
  constexpr int kItems = 150000;
  std::string items;
  for (int i = 0; i < kItems; ++i) items += v5.doubles("", {1, 1}, {static_cast<double>(i % 5)});
  const std::string image = v5.doubles("image", {2, 3}, {1, 2, 3, 4, 5, 6});
  const auto cellOf = [&](const std::string& all) {
    return v5.matrix(kCell, {1, kItems}, "c", all);
  };
  const Path p = write(v5.file({cellOf(items), image, v5.record("curve")[0]}, false));
  const Value tree = FileIO::read_mat_file(p);
  EXPECT_EQ(tree.asDict().at("c").asList().at(kItems - 1).asDouble(), (kItems - 1) % 5);
  EXPECT_TRUE(handedOverByReaderProcess(tree.asDict().at("image").asArray()));
  EXPECT_EQ(FileIO::read_curve_mat_file(p)->curve("ILM")->shape(), (Shape{2, 3}));
  // The last item's class made unknown.
  const std::string last = v5.doubles("", {1, 1}, {static_cast<double>((kItems - 1) % 5)});
  const std::string damaged = items.substr(0, items.size() - last.size()) + patched(last, v5.u32(kDouble), v5.u32(0));
  const Path broken = write(v5.file({cellOf(damaged), image}, false));
  EXPECT_THROW(FileIO::read_mat_file(broken), FileReadError);
  expectCancelledEverywhere(broken);
}

// matio reads a variable whole, looking at no stop between its items: the
// host's matio reads no more than a few thousand of them. A file whose
// structs and cells hold more (here a compressed 1 x 12,000 cell, far
// under the count that once sent only the tree there) is read on every
// road that needs matio in the reader process, which a stop kills; the
// variable list reads the headers alone. A stop gives nothing on any road.
TEST_F(MatV5Read, CellsOfThousandsOfItemsAreReadWhereAStopEndsThem) {
  const V5 v5;
  const std::string cell = v5.cellOfNumbers("c", 12000, 7);
  std::vector<double> column;
  for (int i = 0; i < 4 * 5 * 6; ++i) column.push_back(i);
  const Path p = write(v5.file({cell, v5.doubles("vol", {4, 5, 6}, column), v5.record("curve")[0]}, true));
  const Value tree = FileIO::read_mat_file(p);
  EXPECT_EQ(tree.asDict().at("c").asList().size(), 12000u);
  EXPECT_TRUE(handedOverByReaderProcess(tree.asDict().at("vol").asArray())) << "tree";
  EXPECT_TRUE(handedOverByReaderProcess(FileIO::read_mat_oct_file(p))) << "volume";
  // The record road takes the tree road's value (its arrays copied into the record).
  EXPECT_EQ(FileIO::read_curve_mat_file(p)->curve("ILM")->shape(), (Shape{2, 3}));
  EXPECT_EQ(FileIO::read_mat_variable_info(p).size(), 3u);
  expectCancelledEverywhere(p);
  // A stop requested once the reader process runs ends the read cancelled
  // (had it finished first, the last look still gives nothing).
  for (const auto& [road, read] : roads()) {
    if (std::string(road) == "variable list") continue;
    SCOPED_TRACE(road);
    const ReadStop stop;
    std::atomic<bool> done = false;
    std::string outcome;
    std::thread reader([&, read = read] {
      const ReadStop::Scope scope(stop);
      try {
        read(p);
        outcome = "a value";
      } catch (const ReadCancelled&) {
        outcome = "cancelled";
      } catch (const std::exception& e) {
        outcome = e.what();
      }
      done = true;
    });
    bool helper = false;
    while (!done && !(helper = startedAProcess())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop.request();
    reader.join();
    EXPECT_TRUE(helper) << "read in the host, where matio hears no stop";
    EXPECT_EQ(outcome, "cancelled");
  }
}

// matio inflates a variable whole with no look at the stop: the tree (and
// the record from it) reads a file holding a variable of more than 64 MiB
// in the reader process; the volume road, which reads a 3-D variable in
// slabs looking at the stop between them, still reads in the host.
TEST_F(MatV5Read, LargeVariablesAreReadByTheTreeWhereAStopEndsThem) {
  const V5 v5;
  constexpr std::int32_t kLength = 8400000;  // doubles: 67.2 MB
  const std::string big = v5.matrix(kDouble, {1, kLength}, "big", v5.tag(miDouble, std::string(kLength * 8, '\0')));
  const std::string vol = v5.doubles("vol", {2, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8});
  const Path p = write(v5.file({big, vol, v5.record("curve")[0]}, true));
  const Value tree = FileIO::read_mat_file(p);
  EXPECT_EQ(tree.asDict().at("big").asArray().shape(), (Shape{1, kLength}));
  EXPECT_TRUE(handedOverByReaderProcess(tree.asDict().at("big").asArray()));
  EXPECT_EQ(FileIO::read_curve_mat_file(p)->curve("ILM")->shape(), (Shape{2, 3}));
  EXPECT_FALSE(handedOverByReaderProcess(FileIO::read_mat_oct_file(p)));
  // Under the size, in the host.
  const Path small = write(v5.file({vol, v5.record("curve")[0]}, true));
  EXPECT_FALSE(handedOverByReaderProcess(FileIO::read_mat_file(small).asDict().at("vol").asArray()));
}

// A file of thousands of root variables, each a compressed element of its
// own (as MATLAB saves them), reads whole on every road; the walks make an
// inflater for every element several times over, each holding no more
// input than its element (fixed buffers of hundreds of KB made such a file
// read at several times scipy's pace: see bench_mat_cells).
TEST_F(MatV5Read, FilesOfThousandsOfRootVariablesReadWhole) {
  const V5 v5;
  constexpr int kRoots = 3000;
  std::vector<std::string> variables;
  for (int i = 0; i < kRoots; ++i) variables.push_back(v5.doubles("v" + std::to_string(i), {1, 1}, {i % 7 * 1.0}));
  variables.push_back(v5.doubles("vol", {2, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8}));
  const Path p = write(v5.file(variables, true));
  const Dict tree = FileIO::read_mat_file(p).asDict();
  ASSERT_EQ(tree.size(), std::size_t{kRoots + 1});
  EXPECT_EQ(tree.at("v2999").asDouble(), 2999 % 7);
  EXPECT_EQ(FileIO::read_mat_variable_info(p).size(), std::size_t{kRoots + 1});
  MatVolumeChoice choice;
  EXPECT_EQ(FileIO::read_mat_oct_file(p, choice).shape(), (Shape{2, 2, 2}));
  EXPECT_EQ(choice.variable, "vol");
  // The first element: its tag after the 128-byte header, its byte count the tag's second word.
  fileio::CFile file(std::fopen(p.c_str(), "rb"));
  std::uint32_t tag[2] = {};
  std::fseek(file.get(), 128, SEEK_SET);
  ASSERT_EQ(std::fread(tag, sizeof tag, 1, file.get()), 1u);
  const fileio::ElementInflater element(p, file.get(), 136, tag[1]);
  EXPECT_LE(element.inputBytes(), tag[1]);
}

// MATLAB writes [] inside a cell or struct as an array element of no bytes:
// an empty array, as scipy reads it, and a record whose layer is empty
// reads as one whose layer holds [[]] in a JSON file.
TEST_F(MatV5Read, EmptyItemsOfCellsAndStructsAreEmptyArrays) {
  const V5 v5;
  const std::string empty = v5.u32(miMatrix) + v5.u32(0);
  const std::string c = v5.cell("c", {v5.doubles("", {1, 1}, {5}), empty});
  const std::string curve = v5.structOf(
      "curve", {{"curves", v5.structOf("", {{"ILM", empty}, {"RPE", v5.doubles("", {2, 3}, {1, 2, 3, 4, 5, 6})}})},
                {"flip", v5.text("", "Up-Down")}});
  for (const bool z : {false, true}) {
    SCOPED_TRACE(z ? "compressed" : "plain");
    const Path p = write(v5.file({c, curve}, z));
    const Value tree = FileIO::read_mat_file(p);
    const Value& item = tree.asDict().at("c").asList().at(1);
    ASSERT_TRUE(item.isArray()) << Value::kindName(item.kind());
    EXPECT_EQ(item.asArray().shape(), (Shape{0, 0}));
    const CurveRecordPtr record = FileIO::read_curve_mat_file(p);
    EXPECT_EQ(record->flip, "Up-Down");
    ASSERT_NE(record->curve("ILM"), nullptr);
    EXPECT_EQ(record->curve("ILM")->size(), 0);
    EXPECT_EQ(record->curve("RPE")->shape(), (Shape{2, 3}));
  }
}

// Files other tools write, read as scipy reads them: big-endian data, a
// struct of 120,000 fields, cells nested 200 deep. Deeper than the reader's limit
// is refused saying so, not called damaged.
TEST_F(MatV5Read, BigEndianWideAndDeepFilesAreRead) {
  for (const bool z : {false, true}) {
    SCOPED_TRACE(z ? "compressed" : "plain");
    const V5 be{true};
    std::string units;
    for (std::uint16_t i = 0; i < 24; ++i) units += be.u16(i);
    const Path p = write(be.file({be.structOf("curve", {{"curves", be.structOf("", {{"ILM", be.doubles("", {2, 3}, {1, 2, 3, 4, 5, 6})}})},
                                                         {"flip", be.text("", "None")}}),
                                  be.matrix(kUInt16, {2, 3, 4}, "vol", be.tag(4, units))},
                                 z));
    const NdArray volume = FileIO::read_mat_oct_file(p);
    ASSERT_EQ(volume.shape(), (Shape{2, 3, 4}));
    EXPECT_EQ(volume.get(1 * 12 + 2 * 4 + 3), 1 + 2 * 2 + 3 * 6);  // A(i,j,k) = i + 2j + 6k
    const CurveRecordPtr record = FileIO::read_curve_mat_file(p);
    EXPECT_EQ(record->flip, "None");

    const V5 v5;
    std::string names, items;
    // More fields than are read in the host: read in the reader process, handed back in their order.
    constexpr int kFields = 120000;
    for (int i = 0; i < kFields; ++i) {
      std::string n = "f" + std::to_string(i);
      names += n + std::string(8 - n.size(), '\0');
      items += v5.u32(miMatrix) + v5.u32(0);
    }
    const std::string wide = v5.matrix(kStruct, {1, 1}, "s", v5.tag(miInt32, v5.u32(8)) + v5.tag(miInt8, names) + items);
    const Value read = FileIO::read_mat_file(write(v5.file({wide}, z)));
    const Dict& fields = read.asDict().at("s").asDict();
    ASSERT_EQ(fields.size(), std::size_t{kFields});
    EXPECT_EQ(fields.begin()->first, "f0");
    EXPECT_EQ((fields.end() - 1)->first, "f" + std::to_string(kFields - 1));

    const auto nested = [&](int depth) {
      std::string x = v5.doubles("", {1, 1}, {7});
      for (int i = 0; i < depth; ++i) x = v5.cell(i + 1 == depth ? "deep" : "", {x});
      return v5.file({x}, z);
    };
    Value deep = FileIO::read_mat_file(write(nested(200))).asDict().at("deep");
    for (int i = 0; i < 200; ++i) deep = Value(deep.asList().at(0));
    EXPECT_EQ(deep.asDouble(), 7);
    expectRefusedEverywhere(nested(600), "nested deeper than 512 levels, more than this reader reads");
  }
}

// A name's bytes that do not print are not printed.
TEST_F(MatV5Read, UnprintableNamesAreNotPrinted) {
  const V5 v5;
  for (const std::string& name : {std::string("\x01"), std::string("v\x7fl")}) {
    const Path p = write(v5.file({v5.doubles(name, {1, 1}, {1})}, true));
    try {
      FileIO::read_mat_oct_file(p, name);
      ADD_FAILURE() << "accepted";
    } catch (const FileReadError& e) {
      EXPECT_NE(std::string(e.what()).find("variable with an unreadable name"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  }
}

// matio allocates a variable's data itself: 128 MiB of zeros, deflated to
// some 130 KB, read where only 64 MiB more may be mapped, is told as memory
// that could not be had, not as damage; so is the reader process's answer
// the host cannot map (the tree and the record read such a variable there).
TEST_F(MatV5Read, DataMatioCannotAllocateIsToldAsMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers map more address space than any such limit leaves";
#else
  const V5 v5;
  constexpr std::int32_t kSide = 4096;
  constexpr std::uint32_t kDataBytes = std::uint32_t{kSide} * kSide * 8;
  // The array's parts but its data, whose tag says kDataBytes follow.
  std::string element = v5.matrix(kDouble, {kSide, kSide}, "vol", "");
  element.replace(4, 4, v5.u32(static_cast<std::uint32_t>(element.size() + kDataBytes)));  // - tag + data tag
  element += v5.u32(miDouble) + v5.u32(kDataBytes);
  // Deflated as it is made: the whole element would take 128 MiB here.
  const std::string z = deflatedChunk(element.size() + kDataBytes, element);
  const Path p = write(v5.file({}, false) + v5.u32(miCompressed) + v5.u32(static_cast<std::uint32_t>(z.size())) + z);
  for (const std::string& m : messagesWithin(p, std::uint64_t{64} << 20)) {
    if (m.starts_with("variable list")) continue;  // reads no data
    EXPECT_NE(m.find("scan.mat: cannot be read: the memory for its data could not be had"), std::string::npos) << m;
  }
  EXPECT_EQ(FileIO::read_mat_oct_file(p).size(), std::int64_t{kSide} * kSide) << "within the limit it reads";
#endif
}

// 20 million empty cell items deflate into 3 MB; matio would spend a
// minute allocating them before failing. Refused from the headers, in
// seconds, saying they do not fit.
TEST_F(MatV5Read, MillionsOfSmallArraysBeyondMemoryAreRefusedFromTheHeaders) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers map more address space than any such limit leaves";
#else
  const V5 v5;
  const std::string item = v5.matrix(kDouble, {0, 0}, "", v5.tag(miDouble, "", false));
  constexpr std::int32_t kItems = 2500000;
  std::string cellBody;
  cellBody.reserve(item.size() * kItems);
  for (int i = 0; i < kItems; ++i) cellBody += item;
  const std::string c = v5.matrix(kCell, {1, kItems}, "c", cellBody);
  const Path p = write(v5.file({c, v5.doubles("vol", {2, 2}, {1, 2, 3, 4})}, true));
  cellBody.clear();
  cellBody.shrink_to_fit();
  // Room for 512 MiB more than is mapped now: 2.5 million arrays need 1.2 GiB.
  for (const std::string& m : messagesWithin(p, std::uint64_t{512} << 20))
    EXPECT_NE(m.find("scan.mat: holds 2500000 arrays in its structs and cells"), std::string::npos) << m;
#endif
}

}  // namespace
}  // namespace varnel
