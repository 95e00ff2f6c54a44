// JSON documents as values (jsonToValue, FileIOInternal.h). JSON as RFC 8259
// defines it, in UTF-8, plus the tokens NaN, Infinity and -Infinity that
// Python's json module writes for non-finite floats (a boundary record with
// missing points holds them). Qt's parser is not used: it takes text JSON
// forbids (unknown escapes, "1.", raw control characters), refuses those
// tokens and numbers beyond a double's range, and turns a lone surrogate
// escape into '?', so that a key silently changes.
#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/utils/FileIOInternal.h"
#include "host/utils/MatText.h"

namespace varnel::fileio {

namespace {

// Deeper nesting is refused: each level takes some hundred bytes of stack
// (kilobytes under the sanitizers), so that 512 levels fit well within the
// 2 MiB a thread may be given; records nest a few levels.
constexpr int kMaxJsonDepth = 512;
const std::string kTooDeepJson = "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";

class JsonParser {
 public:
  JsonParser(const Path& path, std::string_view text) : path_(path), text_(text) {}

  Value document() {
    // A byte order mark, which RFC 8259 lets a reader ignore.
    if (text_.starts_with("\xef\xbb\xbf")) at_ = 3;
    Value v = value(0);
    space();
    if (at_ < text_.size()) malformed(at_, "text after the document");
    return v;
  }

 private:
  [[noreturn]] void malformed(std::size_t at, std::string_view what) const {
    fail(path_, "malformed JSON at offset " + std::to_string(at) + " (" + std::string(what) + ")");
  }
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  bool digitAt(std::size_t at) const { return at < text_.size() && text_[at] >= '0' && text_[at] <= '9'; }
  void space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }
  bool takes(std::string_view word) {
    if (!text_.substr(at_).starts_with(word)) return false;
    at_ += word.size();
    return true;
  }

  Value value(int depth) {
    space();
    double number = 0;
    bool null = false;
    if (leaf(number, null)) return null ? Value() : Value(number);
    if (peek() == '{') return object(depth + 1);
    if (peek() == '[') return array(depth + 1);
    if (peek() == '"') return Value(string());
    if (takes("true")) return Value(true);
    if (takes("false")) return Value(false);
    malformed(at_, at_ < text_.size() ? "not a value" : "the document ends where a value should be");
  }

  // A number, null or a non-finite token at the current offset, read into
  // number (null: NaN, with null set); false, nothing read, for any other value.
  bool leaf(double& number, bool& null) {
    const char c = peek();
    null = c == 'n';
    if (null) {
      if (!takes("null")) malformed(at_, "not a value");
      number = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    if (c == 'N' || c == 'I') {
      if (takes("NaN")) return number = std::numeric_limits<double>::quiet_NaN(), true;
      if (takes("Infinity")) return number = std::numeric_limits<double>::infinity(), true;
      malformed(at_, "not a value");
    }
    if (c != '-' && (c < '0' || c > '9')) return false;
    if (takes("-Infinity")) return number = -std::numeric_limits<double>::infinity(), true;
    number = this->number();
    return true;
  }

  double number() {
    const std::size_t start = at_;
    if (peek() == '-') ++at_;
    if (!digitAt(at_)) malformed(start, "a number without digits");
    if (peek() == '0')
      ++at_;
    else
      while (digitAt(at_)) ++at_;
    if (peek() == '.') {
      if (!digitAt(at_ + 1)) malformed(at_, "a number's point without a digit on both sides");
      ++at_;
      while (digitAt(at_)) ++at_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (peek() == '+' || peek() == '-') ++at_;
      if (!digitAt(at_)) malformed(start, "a number's exponent without digits");
      while (digitAt(at_)) ++at_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + at_;
    double value = 0;
    if (std::from_chars(first, last, value).ec == std::errc()) return value;
    // Beyond a double's range: infinity, or zero, as Python and strtod read
    // it; strtod in the C locale, whatever the application's.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
    return strtod_l(std::string(first, last).c_str(), nullptr, c);
  }

  std::string string() {
    const std::size_t start = at_++;
    std::string out;
    for (;;) {
      if (at_ >= text_.size()) malformed(start, "a string without its closing quote");
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return out;
      }
      if (c < 0x20) malformed(at_, "a control character inside a string");
      if (c == '\\') {
        escape(out);
      } else if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++at_;
      } else {
        std::size_t end = at_;
        while (end < text_.size() && static_cast<unsigned char>(text_[end]) >= 0x80) ++end;
        const std::string_view bytes = text_.substr(at_, end - at_);
        if (!isUtf8(bytes)) malformed(at_, "bytes that are not UTF-8 text in a string");
        out += bytes;
        at_ = end;
      }
    }
  }

  // Four hex digits at offset at, or none.
  std::optional<char32_t> hex4(std::size_t at) const {
    if (at + 4 > text_.size()) return std::nullopt;
    char32_t unit = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char h = text_[i];
      const int digit = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
      if (digit < 0) return std::nullopt;
      unit = unit << 4 | static_cast<char32_t>(digit);
    }
    return unit;
  }

  void escape(std::string& out) {
    const std::size_t at = at_;
    const char next = at + 1 < text_.size() ? text_[at + 1] : '\0';
    const char* simple = std::strchr("\"\\/bfnrt", next);
    if (next != '\0' && simple) {
      static constexpr char kMeaning[] = "\"\\/\b\f\n\r\t";
      out.push_back(kMeaning[simple - "\"\\/bfnrt"]);
      at_ += 2;
      return;
    }
    if (next != 'u') {
      const bool printable = next > ' ' && next < 0x7f;
      malformed(at, "invalid escape " + (printable ? "\"\\" + std::string(1, next) + "\" " : std::string()) + "in a string");
    }
    const auto unit = hex4(at + 2);
    if (!unit) malformed(at, "a \\u escape without four hex digits");
    char32_t code = *unit;
    at_ += 6;
    // A character beyond U+FFFF is a pair of escapes; half of one is no
    // character at all: refused, as replacing it would change the text.
    if (code >= 0xd800 && code < 0xe000) {
      const auto low = code < 0xdc00 && takes("\\u") ? hex4(at_) : std::nullopt;
      if (!low || *low < 0xdc00 || *low >= 0xe000) malformed(at, "a \\u escape of half a UTF-16 pair, no character");
      code = 0x10000 + ((code - 0xd800) << 10) + (*low - 0xdc00);
      at_ += 4;
    }
    appendUtf8(out, code);
  }

  static void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xc0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | c >> 12));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | c >> 18));
      out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }

  // After an item of an object or array: true at a ',' (another item
  // follows), false at the closing bracket.
  bool another(char close, const char* after) {
    space();
    if (peek() == ',') {
      ++at_;
      return true;
    }
    if (peek() != close) malformed(at_, std::string("no ',' or '") + close + "' after " + after);
    ++at_;
    return false;
  }

  // Steps into an object or array; true when it closes at once, empty.
  bool enter(int depth, char close) {
    if (depth > kMaxJsonDepth) malformed(at_, kTooDeepJson);
    ReadStop::check(path_);
    ++at_;
    space();
    if (peek() != close) return false;
    ++at_;
    return true;
  }

  // Its keys in byte order, a repeated key's last value kept (as Qt's
  // reader gave them: the layers of a record keep that order).
  Value object(int depth) {
    if (enter(depth, '}')) return Dict{};
    std::vector<std::pair<std::string, Value>> entries;
    do {
      space();
      if (peek() != '"') malformed(at_, "an object's key is not a string");
      std::string key = string();
      space();
      if (peek() != ':') malformed(at_, "no ':' after an object's key");
      ++at_;
      entries.emplace_back(std::move(key), value(depth));
    } while (another('}', "an object's value"));
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Dict d;
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (i + 1 == entries.size() || entries[i + 1].first != entries[i].first)
        d.appendNew(std::move(entries[i].first), std::move(entries[i].second));
    return d;
  }

  // A list of numbers and nulls (NaN) is a float64 array, a list of arrays
  // of one shape (an empty list has shape (0,)) one of a dimension more;
  // anything else, and the empty list, a list.
  Value array(int depth) {
    if (enter(depth, ']')) return List{};
    std::vector<double> numbers;
    std::vector<bool> nulls;
    List items;
    bool leaves = true;
    do {
      space();
      double number = 0;
      bool null = false;
      if (leaves && leaf(number, null)) {
        numbers.push_back(number);
        nulls.push_back(null);
      } else {
        if (leaves) {
          for (std::size_t i = 0; i < numbers.size(); ++i) {
            if (nulls[i])
              items.emplace_back();
            else
              items.emplace_back(numbers[i]);
          }
          leaves = false;
        }
        items.push_back(value(depth));
      }
    } while (another(']', "an array's item"));
    if (leaves) return NdArray::fromVector<double>({static_cast<std::int64_t>(numbers.size())}, numbers);
    return stacked(std::move(items));
  }

  static std::optional<Shape> shapeOf(const Value& item) {
    if (item.isArray() && item.asArray().dtype() == DType::Float64) return item.asArray().shape();
    if (item.isList() && item.asList().empty()) return Shape{0};
    return std::nullopt;
  }

  static Value stacked(List items) {
    const std::optional<Shape> shape = shapeOf(items.front());
    if (!shape || !std::all_of(items.begin(), items.end(), [&](const Value& v) { return shapeOf(v) == shape; }))
      return items;
    Shape whole{static_cast<std::int64_t>(items.size())};
    whole.insert(whole.end(), shape->begin(), shape->end());
    NdArray out(DType::Float64, whole);
    double* o = out.data<double>();
    for (const Value& item : items) {
      if (!item.isArray()) continue;  // an empty list holds nothing
      const NdArray& a = item.asArray();
      o = std::copy(a.data<double>(), a.data<double>() + a.size(), o);
    }
    return out;
  }

  const Path& path_;
  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

Value jsonToValue(const Path& path, std::string_view json) { return JsonParser(path, json).document(); }

}  // namespace varnel::fileio
