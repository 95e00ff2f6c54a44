#include <gtest/gtest.h>
#include <zlib.h>

#include <QTemporaryDir>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "host/core/VrnBlocks.h"
#include "host/core/VrnCodec.h"

namespace varnel::vrn {
namespace {

using Bytes = std::vector<std::byte>;

Bytes readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Bytes bytes(chars.size());
  std::memcpy(bytes.data(), chars.data(), chars.size());
  return bytes;
}

void writeBytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// What `gzip -dc` gives: every member of a gzip stream, inflated one after the other.
Bytes gunzipAll(const Bytes& in) {
  Bytes out;
  std::size_t at = 0;
  while (at < in.size()) {
    z_stream zs{};
    EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(in.data() + at));
    zs.avail_in = static_cast<uInt>(in.size() - at);
    int rc = Z_OK;
    while (rc == Z_OK) {
      std::byte chunk[65536];
      zs.next_out = reinterpret_cast<Bytef*>(chunk);
      zs.avail_out = sizeof chunk;
      rc = inflate(&zs, Z_NO_FLUSH);
      out.insert(out.end(), chunk, chunk + (sizeof chunk - zs.avail_out));
    }
    EXPECT_EQ(rc, Z_STREAM_END);
    at += zs.total_in;
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) break;
  }
  return out;
}

NdArray ramp(DType type, Shape shape) {
  NdArray a(type, std::move(shape));
  for (std::int64_t i = 0; i < a.size(); ++i) a.set(i, static_cast<double>((i * 7919) % 251));
  return a;
}

class VrnBlocks : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  std::filesystem::path file(const std::string& name) const { return dir.filePath(QString::fromStdString(name)).toStdString(); }
};

// Round trips of element types and shapes, from an empty array to several
// blocks with a short last one; the inflated stream is the .vrn encoding.
TEST_F(VrnBlocks, RoundTripAndGzipCompatibility) {
  const struct {
    DType type;
    Shape shape;
  } cases[] = {
      {DType::UInt8, {0, 4, 4}},   {DType::UInt8, {2, 3, 5}},          {DType::UInt16, {3, 1024, 1100}},
      {DType::Float32, {2, 700, 1000}}, {DType::Float64, {5, 7}},      {DType::Int32, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    const NdArray array = ramp(c.type, c.shape);
    const auto path = file("v.foct");
    writeBlockedFile(path, array);
    const Value back = readFile(path);
    ASSERT_TRUE(back.isArray()) << shapeText(c.shape);
    EXPECT_TRUE(back.asArray().equals(array)) << dtypeName(c.type) << " " << shapeText(c.shape);

    const Bytes stored = readBytes(path);
    const std::size_t blocks = (array.byteSize() + kBlockBytes - 1) / kBlockBytes;
    EXPECT_EQ(gunzipAll(stored), gunzipAll(encode(Value(array)))) << shapeText(c.shape);
    EXPECT_TRUE(startsBlocked(stored.data(), stored.size()));
    EXPECT_GE(stored.size(), 40 * (blocks + 1));
  }
}

TEST_F(VrnBlocks, SingleStreamFilesStillRead) {
  const NdArray array = ramp(DType::UInt16, {3, 40, 50});
  writeFile(file("old.foct"), Value(array));
  EXPECT_TRUE(readFile(file("old.foct")).asArray().equals(array));
}

// The members of a blocked file: (offset, size) each, from their headers.
std::vector<std::pair<std::size_t, std::size_t>> membersOf(const Bytes& file) {
  std::vector<std::pair<std::size_t, std::size_t>> members;
  for (std::size_t at = 0; at < file.size();) {
    std::uint64_t size = 0;
    std::memcpy(&size, file.data() + at + 16, 8);
    members.emplace_back(at, static_cast<std::size_t>(size));
    at += static_cast<std::size_t>(size);
  }
  return members;
}

// Every single-byte change of a small blocked file is refused, and so is
// every cut: each member is covered by its CRC-32, its size and the header
// this format writes. A member's time, extra flags and OS (bytes 4 to 9)
// hold anything: a change there reads the same array.
TEST_F(VrnBlocks, EveryFlipAndCutIsRefused) {
  const NdArray array = ramp(DType::UInt8, {2, 9, 11});
  writeBlockedFile(file("good.foct"), array);
  const Bytes good = readBytes(file("good.foct"));
  const auto path = file("bad.foct");
  const std::size_t second = membersOf(good).at(1).first;
  for (std::size_t at = 0; at < good.size(); ++at) {
    Bytes bad = good;
    bad[at] ^= std::byte{0x5a};
    writeBytes(path, bad);
    const std::size_t inMember = at < second ? at : at - second;
    if (inMember >= 4 && inMember <= 9)
      EXPECT_TRUE(readFile(path).asArray().equals(array)) << "flip at " << at;
    else
      EXPECT_THROW(readFile(path), VrnError) << "flip at " << at;
  }
  for (std::size_t keep = 1; keep < good.size(); ++keep) {
    writeBytes(path, Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(keep)));
    EXPECT_THROW(readFile(path), VrnError) << "cut to " << keep;
  }
}

// Damage in a multi-block file names what is wrong, with the file.
TEST_F(VrnBlocks, DamageIsNamed) {
  writeBlockedFile(file("good.foct"), ramp(DType::UInt16, {3, 1024, 1100}));
  const Bytes good = readBytes(file("good.foct"));
  std::uint64_t firstMember = 0;
  std::memcpy(&firstMember, good.data() + 16, 8);
  const auto path = file("bad.foct");
  auto expectError = [&](const Bytes& bytes, const std::string& fragment) {
    writeBytes(path, bytes);
    try {
      readFile(path);
      ADD_FAILURE() << "read damaged data as good: " << fragment;
    } catch (const VrnError& e) {
      EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    }
  };
  Bytes flipped = good;
  flipped[firstMember + 1000] ^= std::byte{1};  // inside the first block's deflate data
  expectError(flipped, "damaged");
  Bytes trailing = good;
  trailing.push_back(std::byte{0});
  expectError(trailing, "after the last block");
  Bytes huge = good;
  const std::uint64_t lie = std::uint64_t{1} << 40;
  std::memcpy(huge.data() + firstMember + 24, &lie, 8);  // the first block's declared size
  expectError(huge, "declares more data");
  Bytes outside = good;
  std::memcpy(outside.data() + firstMember + 16, &lie, 8);  // the first block's size in the file
  expectError(outside, "outside the file");
}

// Blocks inflate on several threads: of two damaged blocks the first in the
// file is told, every time, though the second one's damage (its first
// deflate block of a type that does not exist) shows at once and the
// first's (its CRC-32) only once all of it is inflated.
TEST_F(VrnBlocks, TheFirstDamagedBlockIsTold) {
  writeBlockedFile(file("good.foct"), ramp(DType::UInt16, {4, 1024, 1100}));
  Bytes bad = readBytes(file("good.foct"));
  std::vector<std::uint64_t> members;  // where each member starts, the array header's first
  for (std::uint64_t at = 0; at < bad.size();) {
    members.push_back(at);
    std::uint64_t size = 0;
    std::memcpy(&size, bad.data() + at + 16, 8);
    at += size;
  }
  ASSERT_GE(members.size(), 4u);
  const std::uint64_t first = members[1], second = members[2];
  bad[members[2] - 8] ^= std::byte{1};  // the first block's CRC-32
  std::uint16_t extra = 0;
  std::memcpy(&extra, bad.data() + second + 10, 2);
  const bool headerCrc = (static_cast<std::uint8_t>(bad[second + 3]) & 2) != 0;
  bad[second + 12 + extra + (headerCrc ? 2 : 0)] = std::byte{0x07};  // final, reserved type
  ASSERT_LT(first, second);
  writeBytes(file("bad.foct"), bad);
  const std::string blocks = std::to_string(members.size() - 1);
  for (int i = 0; i < 20; ++i) {
    try {
      readFile(file("bad.foct"));
      ADD_FAILURE() << "read damaged data as good";
    } catch (const VrnError& e) {
      EXPECT_NE(std::string(e.what()).find("damaged: compressed data fails its checksum (block 1 of " + blocks + ")"),
                std::string::npos)
          << e.what();
    }
  }
}

// Each block's CRC-32 covers only itself: blocks swapped or repeated (each
// whole and of the same size) are refused by their recorded places.
TEST_F(VrnBlocks, BlocksOutOfPlaceAreRefused) {
  const NdArray array = ramp(DType::UInt16, {2, 2048, 1024});  // two blocks of the same size
  writeBlockedFile(file("good.foct"), array);
  const Bytes good = readBytes(file("good.foct"));
  const auto members = membersOf(good);
  ASSERT_EQ(members.size(), 3u);
  const auto block = [&](std::size_t i) {
    return Bytes(good.begin() + static_cast<std::ptrdiff_t>(members[i].first),
                 good.begin() + static_cast<std::ptrdiff_t>(members[i].first + members[i].second));
  };
  const auto joined = [&](std::initializer_list<std::size_t> order) {
    Bytes out;
    for (const std::size_t i : order) {
      const Bytes b = block(i);
      out.insert(out.end(), b.begin(), b.end());
    }
    return out;
  };
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"swapped", joined({0, 2, 1})}, {"first repeated", joined({0, 1, 1})}, {"second repeated", joined({0, 2, 2})}};
  const auto path = file("bad.foct");
  for (const auto& [what, bytes] : cases) {
    writeBytes(path, bytes);
    try {
      readFile(path);
      ADD_FAILURE() << what << ": read as good";
    } catch (const VrnError& e) {
      EXPECT_NE(std::string(e.what()).find("out of its place"), std::string::npos) << what << ": " << e.what();
    }
  }
}

// A faulty writer's file: its header names a smaller array than its blocks
// hold. It is refused before any block is inflated past the array's end.
TEST_F(VrnBlocks, BlocksHoldingMoreThanTheArrayAreRefused) {
  writeBlockedFile(file("small.foct"), ramp(DType::UInt8, {2, 9, 11}));
  writeBlockedFile(file("large.foct"), ramp(DType::UInt8, {2, 9, 12}));
  const Bytes small = readBytes(file("small.foct"));
  const Bytes large = readBytes(file("large.foct"));
  const std::size_t smallHeader = membersOf(small).front().second;
  const std::size_t largeHeader = membersOf(large).front().second;
  Bytes faulty(small.begin(), small.begin() + static_cast<std::ptrdiff_t>(smallHeader));
  faulty.insert(faulty.end(), large.begin() + static_cast<std::ptrdiff_t>(largeHeader), large.end());
  writeBytes(file("faulty.foct"), faulty);
  try {
    readFile(file("faulty.foct"));
    ADD_FAILURE() << "read as good";
  } catch (const VrnError& e) {
    EXPECT_NE(std::string(e.what()).find("damaged: the blocks hold more data than the array"), std::string::npos)
        << e.what();
  }
}

// Files written before blocks recorded their places (a 16-byte "VB" field)
// still read.
TEST_F(VrnBlocks, FilesWithoutRecordedPlacesStillRead) {
  const NdArray array = ramp(DType::UInt16, {3, 1024, 1100});
  writeBlockedFile(file("new.foct"), array);
  const Bytes good = readBytes(file("new.foct"));
  Bytes older;
  for (const auto& [at, size] : membersOf(good)) {
    Bytes member(good.begin() + static_cast<std::ptrdiff_t>(at), good.begin() + static_cast<std::ptrdiff_t>(at + size));
    member.erase(member.begin() + 32, member.begin() + 40);
    member[10] = std::byte{20};
    member[14] = std::byte{16};
    const std::uint64_t shorter = size - 8;
    std::memcpy(member.data() + 16, &shorter, 8);
    older.insert(older.end(), member.begin(), member.end());
  }
  writeBytes(file("old.foct"), older);
  EXPECT_TRUE(readFile(file("old.foct")).asArray().equals(array));
  EXPECT_EQ(gunzipAll(older), gunzipAll(good));
}

// A member header rewritten with the gzip fields this writer leaves out:
// flags added to FEXTRA, the time, XFL and OS, a subfield before "VB", the
// name, the comment and the header's CRC-16, as RFC 1952 lays them out.
struct HeaderFields {
  std::uint8_t flags = 0;  // beyond FEXTRA
  std::uint32_t mtime = 0;
  std::uint8_t xfl = 0, os = 255;
  Bytes otherSubfield;  // put before "VB"
  std::string name, comment;
  bool badHeaderCrc = false;
};

Bytes rewritten(const Bytes& member, const HeaderFields& f) {
  const std::size_t vb = 12;  // as written: "VB" first, 24 bytes
  const Bytes field(member.begin() + vb, member.begin() + vb + 28);
  Bytes extra = f.otherSubfield;
  extra.insert(extra.end(), field.begin(), field.end());
  Bytes head = {std::byte{0x1f}, std::byte{0x8b}, std::byte{8}, std::byte(4 | f.flags)};
  for (int i = 0; i < 4; ++i) head.push_back(std::byte(f.mtime >> (8 * i)));
  head.push_back(std::byte{f.xfl});
  head.push_back(std::byte{f.os});
  head.push_back(std::byte(extra.size() & 0xff));
  head.push_back(std::byte(extra.size() >> 8));
  const std::size_t vbAt = head.size() + f.otherSubfield.size();
  head.insert(head.end(), extra.begin(), extra.end());
  for (const auto& [flag, text] : {std::pair{8, f.name}, std::pair{16, f.comment}})
    if (f.flags & flag) {
      for (const char c : text) head.push_back(std::byte(c));
      head.push_back(std::byte{0});
    }
  // The member's size in the file, in its "VB", before the CRC-16 covers it.
  const std::uint64_t size = member.size() - 40 + head.size() + ((f.flags & 2) ? 2 : 0);
  std::memcpy(head.data() + vbAt + 4, &size, 8);
  if (f.flags & 2) {
    const auto crc = static_cast<std::uint16_t>(crc32(0, reinterpret_cast<const Bytef*>(head.data()), static_cast<uInt>(head.size())) ^
                                                (f.badHeaderCrc ? 1 : 0));
    head.push_back(std::byte(crc & 0xff));
    head.push_back(std::byte(crc >> 8));
  }
  head.insert(head.end(), member.begin() + 40, member.end());
  return head;
}

// Every member's header holding legal fields this writer does not write (a
// tool that rewrites members sets the time, say): read as RFC 1952 defines
// them, the same array; gzip reads the same bytes. A header CRC that does
// not match, or a name that runs into the block, is refused.
TEST_F(VrnBlocks, EveryLegalHeaderFieldIsRead) {
  const NdArray array = ramp(DType::UInt16, {3, 1024, 1100});
  writeBlockedFile(file("good.foct"), array);
  const Bytes good = readBytes(file("good.foct"));
  const Bytes otherSubfield = {std::byte{'A'}, std::byte{'p'}, std::byte{3}, std::byte{0}, std::byte{1}, std::byte{2}, std::byte{3}};
  const auto with = [](const std::function<void(HeaderFields&)>& set) {
    HeaderFields f;
    set(f);
    return f;
  };
  const std::vector<std::pair<std::string, HeaderFields>> cases = {
      {"MTIME", with([](HeaderFields& f) { f.mtime = 1765843200; })},
      {"XFL and OS", with([](HeaderFields& f) { f.xfl = 2, f.os = 3; })},
      {"FTEXT", with([](HeaderFields& f) { f.flags = 1; })},
      {"another subfield first", with([&](HeaderFields& f) { f.otherSubfield = otherSubfield; })},
      {"FNAME", with([](HeaderFields& f) { f.flags = 8, f.name = "scan.foct"; })},
      {"FCOMMENT", with([](HeaderFields& f) { f.flags = 16, f.comment = "written elsewhere"; })},
      {"FHCRC", with([](HeaderFields& f) { f.flags = 2; })},
      {"all of them", with([&](HeaderFields& f) {
         f.flags = 1 | 2 | 8 | 16, f.mtime = 7, f.xfl = 4, f.os = 11, f.otherSubfield = otherSubfield;
         f.name = std::string(300, 'n'), f.comment = "c";
       })},
  };
  const auto path = file("rewritten.foct");
  const auto rewriteAll = [&](const HeaderFields& f) {
    Bytes out;
    for (const auto& [at, size] : membersOf(good)) {
      const Bytes m = rewritten(Bytes(good.begin() + static_cast<std::ptrdiff_t>(at),
                                      good.begin() + static_cast<std::ptrdiff_t>(at + size)), f);
      out.insert(out.end(), m.begin(), m.end());
    }
    return out;
  };
  for (const auto& [what, fields] : cases) {
    SCOPED_TRACE(what);
    const Bytes bytes = rewriteAll(fields);
    ASSERT_EQ(gunzipAll(bytes), gunzipAll(good));
    writeBytes(path, bytes);
    const Value back = readFile(path);
    ASSERT_TRUE(back.isArray());
    EXPECT_TRUE(back.asArray().equals(array));
  }
  writeBytes(path, rewriteAll(with([](HeaderFields& f) { f.flags = 2, f.badHeaderCrc = true; })));
  EXPECT_THROW(
      try { readFile(path); } catch (const VrnError& e) {
        EXPECT_NE(std::string(e.what()).find("damaged: a block header fails its checksum"), std::string::npos) << e.what();
        throw;
      },
      VrnError);
  // A name without its NUL runs on into the deflate data, never past the block.
  Bytes endless = rewriteAll(with([](HeaderFields& f) { f.flags = 8, f.name = "scan"; }));
  const auto name = std::search(endless.begin(), endless.end(), std::begin("scan"), std::end("scan") - 1,
                                [](std::byte b, char c) { return b == std::byte(c); });
  ASSERT_NE(name, endless.end());
  name[4] = std::byte{'x'};
  writeBytes(path, endless);
  EXPECT_THROW(readFile(path), VrnError);
}

}  // namespace
}  // namespace varnel::vrn
