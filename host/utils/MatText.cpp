// Text in .mat files as matio reads them (see MatText.h).
#include "host/utils/MatText.h"

#include <QString>

#include <algorithm>
#include <cstring>

#include "host/utils/MatioFile.h"

namespace varnel::fileio {

namespace {

constexpr char32_t kReplacement = 0xfffd;

// UTF-8 bytes as characters, each ill-formed part (the longest start of a
// sequence that could still have been whole, or one byte) as U+FFFD, as
// Unicode advises and Python decodes with "replace".
std::u32string decodeUtf8(std::string_view bytes, bool* wellFormed = nullptr) {
  std::u32string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    // Continuation bytes lie in 0x80..0xbf, the second one narrower after
    // leads whose sequences would be overlong, surrogates or past U+10FFFF.
    int need = 0;
    char32_t c = 0;
    unsigned char low = 0x80, high = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) {
      need = 1, c = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
      need = 2, c = b & 0x0f;
      low = b == 0xe0 ? 0xa0 : 0x80, high = b == 0xed ? 0x9f : 0xbf;
    } else if (b >= 0xf0 && b <= 0xf4) {
      need = 3, c = b & 0x07;
      low = b == 0xf0 ? 0x90 : 0x80, high = b == 0xf4 ? 0x8f : 0xbf;
    }
    std::size_t j = i + 1;
    bool whole = need > 0;
    for (int k = 0; k < need; ++k, ++j, low = 0x80, high = 0xbf) {
      const auto next = j < bytes.size() ? static_cast<unsigned char>(bytes[j]) : 0;
      if (j >= bytes.size() || next < low || next > high) {
        whole = false;
        break;
      }
      c = c << 6 | (next & 0x3f);
    }
    out.push_back(whole ? c : kReplacement);
    if (!whole && wellFormed) *wellFormed = false;
    i = need > 0 ? j : i + 1;
  }
  return out;
}

// The characters of a char array's data, as they are stored: UTF-16 code
// units (MATLAB's own), UTF-8 or UTF-32 (what other tools write), or bytes of ASCII,
// any byte outside it U+FFFD, as scipy reads them.
std::u32string charactersOf(const matvar_t& v) {
  if (!v.data) return {};
  if (v.data_type == MAT_T_UINT16 || v.data_type == MAT_T_UTF16) {
    const auto* units = static_cast<const char16_t*>(v.data);
    return std::u32string(units, units + v.nbytes / 2);
  }
  if (v.data_type == MAT_T_UTF32) {
    // Code points; one that is none (a surrogate, past U+10FFFF) is U+FFFD.
    const auto* points = static_cast<const char32_t*>(v.data);
    std::u32string text(points, points + v.nbytes / 4);
    for (char32_t& c : text)
      if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) c = kReplacement;
    return text;
  }
  const std::string_view bytes(static_cast<const char*>(v.data), v.nbytes);
  if (v.data_type == MAT_T_UTF8) return decodeUtf8(bytes);
  std::u32string text;
  for (const char b : bytes) text.push_back(static_cast<unsigned char>(b) < 0x80 ? static_cast<char32_t>(b) : kReplacement);
  return text;
}

// count characters from offset on, stride apart, as UTF-8 without its
// trailing NULs.
std::string utf8Of(const std::u32string& chars, std::size_t offset, std::size_t stride, std::size_t count) {
  std::u16string units;
  for (std::size_t i = 0; i < count; ++i) {
    const char32_t c = chars[offset + i * stride];
    if (c < 0x10000) {
      units.push_back(static_cast<char16_t>(c));
    } else {
      units.push_back(static_cast<char16_t>(0xd800 + ((c - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xdc00 + ((c - 0x10000) & 0x3ff)));
    }
  }
  return utf8OfUtf16(std::move(units));
}

}  // namespace

std::string utf8OfUtf16(std::u16string units) {
  // scipy's texts, numpy strings, end at their last character that is not NUL.
  while (!units.empty() && units.back() == 0) units.pop_back();
  // A surrogate not paired (UTF-16 data as MATLAB stores it may hold one)
  // is U+FFFD, as scipy decodes it; Qt would write "?".
  for (std::size_t i = 0; i < units.size(); ++i) {
    const bool high = units[i] >= 0xd800 && units[i] <= 0xdbff;
    if (high && i + 1 < units.size() && units[i + 1] >= 0xdc00 && units[i + 1] <= 0xdfff)
      ++i;
    else if (units[i] >= 0xd800 && units[i] <= 0xdfff)
      units[i] = static_cast<char16_t>(kReplacement);
  }
  return QString::fromStdU16String(units).toStdString();
}

bool isUtf8(std::string_view bytes) {
  bool wellFormed = true;
  decodeUtf8(bytes, &wellFormed);
  return wellFormed;
}

std::string described(const std::string& kind, std::string_view name) {
  bool wellFormed = true;
  const std::u32string chars = decodeUtf8(name, &wellFormed);
  const bool printable = wellFormed && std::none_of(chars.begin(), chars.end(), [](char32_t c) {
    return c < 0x20 || (c >= 0x7f && c < 0xa0);
  });
  return printable ? kind + " \"" + std::string(name) + "\"" : kind + " with an unreadable name";
}
std::string described(const std::string& kind, const char* name) { return described(kind, std::string_view(name ? name : "")); }

Value charsOf(const Path& path, const matvar_t& v) {
  const bool known = v.data_type == MAT_T_UINT16 || v.data_type == MAT_T_UTF16 || v.data_type == MAT_T_UINT8 ||
                     v.data_type == MAT_T_UTF8 || v.data_type == MAT_T_UTF32 || v.data_type == MAT_T_INT8;
  if (v.rank != 2 || !known) return {};
  const std::size_t rows = v.dims[0], columns = v.dims[1];
  if (rows * columns == 0) return std::string();
  // matio leaves int8 text as zeros: refused rather than read as NULs.
  if (v.data_type == MAT_T_INT8)
    fail(path, described("text", v.name) + " is stored as int8, which cannot be read");
  const std::u32string chars = charactersOf(v);
  if (chars.size() < rows * columns)
    fail(path, "damaged: " + described("text", v.name) + " " + shapeText(shapeOf(v)) + " holds " +
                   std::to_string(chars.size()) + " characters");
  if (rows == 1) return utf8Of(chars, 0, 1, columns);
  List lines;  // a character matrix: one text per row
  for (std::size_t r = 0; r < rows; ++r) lines.push_back(utf8Of(chars, r, rows, columns));
  return lines;
}

void fillUtf32Texts(const Path& path, matvar_t* v, const std::function<std::u32string()>& nextText) {
  if (!v) return;
  if (v->class_type == MAT_C_STRUCT || v->class_type == MAT_C_CELL) {
    auto* const* items = static_cast<matvar_t* const*>(v->data);
    for (std::size_t i = 0; items && i < v->nbytes / sizeof(matvar_t*); ++i) fillUtf32Texts(path, items[i], nextText);
    return;
  }
  if (v->class_type != MAT_C_CHAR || v->data_type != MAT_T_UTF32 || !v->data) return;
  const std::u32string points = nextText();
  if (points.size() * 4 != v->nbytes) fail(path, "damaged: " + described("text", v->name) + " cannot be read");
  std::memcpy(v->data, points.data(), v->nbytes);
}

}  // namespace varnel::fileio
