/*
 * Feeds the .vrn reader one hand-built damaged file per failure it must detect and checks that
 * each is refused with a VrnError whose message names the fault. Inputs are either built raw with
 * Content and wrapped by gzip, or derived from a good encoded file by cutting, flipping or
 * appending bytes. A second test runs every prefix and every single-byte corruption of a small
 * file through decode and accepts either a result or a VrnError.
 */
#include <gtest/gtest.h>

#include <string>

#include "host/core/VrnCodec.h"
#include "tests/host/VrnTestBytes.h"

namespace varnel::vrn {
namespace {

using vrntest::Bytes;
using vrntest::Content;
using vrntest::gzip;

struct Damage {
  const char* name;
  Bytes bytes;
  // Matched with std::string::find, so an empty fragment accepts any VrnError message.
  const char* expected;  // a fragment of the error message
};

Bytes valid() { return encode(Value(Dict{})); }

// Each level opens a one-element list, with the tag 5 that the list cases use. A single 0 tag,
// which the "bytes after the value" case shows to be a whole value, ends the innermost list; depth
// 3 gives three lists around it.
Bytes nested(int depth) {
  Content c;
  c.header();
  for (int i = 0; i < depth; ++i) c.u8(5).u64(1);
  c.u8(0);
  return gzip(c);
}

Bytes cut(Bytes b, std::size_t keep) {
  b.resize(keep);
  return b;
}

Bytes flipped(Bytes b, std::size_t at) {
  // XOR with a nonzero constant always changes the byte; at must be below b.size().
  b[at] ^= std::byte{0x5a};
  return b;
}

Bytes appended(Bytes b, const Bytes& more) {
  b.insert(b.end(), more.begin(), more.end());
  return b;
}

// An array header declaring more than the content cap, followed by enough
// stored (level 0) deflate data that the deflate ratio alone cannot refuse
// it: the cap must.
Bytes bombBeyondTheCap() {
  // One more than a quarter of the cap. The zeros that follow are only a thousandth of the cap, so
  // the file stays small while its declared size does not fit.
  const auto elements = static_cast<std::int64_t>(kMaxDecodedBytes / 4 + 1);
  return gzip(Content().header().u8(7).u8(9).u8(1).i64(elements).zeros(kMaxDecodedBytes / 1000), Z_FINISH, 0);
}

std::vector<Damage> damages() {
  // Under the gzip format the last 8 bytes are the CRC-32 and then the input size. So size - 3
  // cuts into the size, and size - 6 lands in the CRC. Bytes 12 and 13 follow zlib's 10-byte
  // header, inside the deflate data, where the resulting message varies; that case therefore
  // expects an empty fragment.
  const Bytes good = encode(NdArray::full(DType::Float32, {4, 5}, 1.5));
  // Worked sizes: three extents of 2^31 multiply to 2^93, past any 64-bit count. The single extent
  // 2^61 fits as a count, so only its byte size can overflow. 1000 cubed is 10^9 elements, far
  // more than the few bytes left.
  return {
      {"empty input", {}, "truncated"},
      {"not gzip", Content().raw("plain text, no gzip").bytes(), "not gzip"},
      {"wrong magic", gzip(Content().raw("VRNX").u32(1).u8(0)), "bad magic"},
      {"newer version", gzip(Content().raw("VRNF").u32(2).u8(0)), "version 2"},
      {"header cut short", gzip(Content().raw("VRN")), "truncated"},
      {"compressed stream cut", cut(good, good.size() / 2), "truncated"},
      {"gzip trailer cut", cut(good, good.size() - 3), "truncated"},
      {"checksum damaged", flipped(good, good.size() - 6), "gzip"},
      {"deflate data damaged", flipped(flipped(good, 12), 13), ""},
      {"no value", gzip(Content().header()), "truncated"},
      {"unknown tag", gzip(Content().header().u8(99)), "unknown value tag 99"},
      {"bool neither 0 nor 1", gzip(Content().header().u8(1).u8(7)), "neither 0 nor 1"},
      {"int cut short", gzip(Content().header().u8(2).u32(5)), "truncated"},
      {"text longer than the file", gzip(Content().header().u8(4).u64(std::uint64_t{1} << 62)), "more than the rest"},
      {"text cut short", gzip(Content().header().u8(4).u64(10).raw("abc")), "truncated"},
      {"list count larger than the file", gzip(Content().header().u8(5).u64(1'000'000'000'000)), "more than the rest"},
      {"list cut short", gzip(Content().header().u8(5).u64(3).u8(0)), "truncated"},
      {"duplicate dict key", gzip(Content().header().u8(6).u64(2).text("k").u8(0).text("k").u8(0)), "duplicate"},
      {"unknown element type", gzip(Content().header().u8(7).u8(42).u8(1).i64(1)), "element type 42"},
      {"too many dimensions", gzip(Content().header().u8(7).u8(9).u8(200)), "200 dimensions"},
      {"negative extent", gzip(Content().header().u8(7).u8(9).u8(2).i64(3).i64(-1)), "negative"},
      {"shape product overflows",
       gzip(Content().header().u8(7).u8(1).u8(3).i64(1ll << 31).i64(1ll << 31).i64(1ll << 31)), "too large"},
      {"byte size overflows", gzip(Content().header().u8(7).u8(10).u8(1).i64(1ll << 61)), "too large"},
      {"array larger than the file", gzip(Content().header().u8(7).u8(10).u8(3).i64(1000).i64(1000).i64(1000)),
       "more than the rest"},
      {"array cut short", gzip(Content().header().u8(7).u8(5).u8(1).i64(4).u64(0)), "truncated"},
      {"bool array byte 2", gzip(Content().header().u8(7).u8(0).u8(1).i64(3).u8(1).u8(2).u8(0)), "bool array"},
      {"nesting beyond the limit", nested(kMaxDepth + 1), "nested deeper"},
      {"bytes after the value", gzip(Content().header().u8(0).u8(0)), "after the value"},
      {"data after the gzip stream", appended(valid(), Bytes(5, std::byte{0})), "after the gzip stream"},
      {"gzip bomb beyond the content cap", bombBeyondTheCap(), "beyond the limit"},
  };
}

TEST(VrnDamage, EveryDamagedInputIsRefusedWithAClearError) {
  // Nesting exactly at kMaxDepth must decode, so the limit case in the list fails only by its one
  // extra level.
  ASSERT_NO_THROW(decode(valid()));
  ASSERT_NO_THROW(decode(nested(kMaxDepth)));
  for (const auto& d : damages()) {
    SCOPED_TRACE(d.name);
    try {
      decode(d.bytes);
      // Reached only if decode returned; an exception other than VrnError is not caught and fails
      // the test.
      ADD_FAILURE() << "accepted";
    } catch (const VrnError& e) {
      EXPECT_NE(std::string(e.what()).find(d.expected), std::string::npos) << e.what();
    }
  }
}

// Every prefix and every single-byte corruption of a small file: refused or
// read, never a crash (the sanitizer build watches memory while it runs).
TEST(VrnDamage, NoPrefixOrFlippedByteCrashes) {
  Dict d;
  d.set("curve", NdArray::fromVector<float>({2, 2}, {1, 2, 3, 4}));
  d.set("names", List{"a", std::int64_t{3}, 2.5, true, Value()});
  const Bytes good = encode(d);
  // n stops at size - 1, so every strict prefix, the empty one included, must be refused.
  for (std::size_t n = 0; n < good.size(); ++n) EXPECT_THROW(decode(cut(good, n)), VrnError) << n;
  for (std::size_t i = 0; i < good.size(); ++i) {
    try {
      // Only VrnError is swallowed; a corruption that still decodes is accepted.
      decode(flipped(good, i));
    } catch (const VrnError&) {
    }
  }
}

}  // namespace
}  // namespace varnel::vrn
