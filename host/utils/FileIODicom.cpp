// The DICOM readers of FileIO, through GDCM.
#include <gdcmDataSet.h>
#include <gdcmPixmapReader.h>
#include <gdcmPixelFormat.h>
#include <gdcmReader.h>
#include <gdcmTrace.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "host/utils/FileIO.h"
#include "host/utils/FileIOInternal.h"

namespace varnel {

namespace {

using fileio::fail;
using Path = std::filesystem::path;

// Tags of the encapsulated document and its MIME type, both read only by readDicomRecord; the MIME
// type is optional there, the document is not.
const gdcm::Tag kEncapsulatedDocument(0x0042, 0x0011);
const gdcm::Tag kDocumentMimeType(0x0042, 0x0012);

// GDCM writes its own diagnostics to the console; the readers report instead.
void quietGdcm() {
  // call_once makes the switch happen once per process, even when several threads reach their
  // first DICOM read together.
  static std::once_flag once;
  std::call_once(once, [] {
    gdcm::Trace::DebugOff();
    gdcm::Trace::WarningOff();
    gdcm::Trace::ErrorOff();
  });
}

// Walks the element structure of a DICOM file without decoding any value,
// so that GDCM, which asserts (aborting the process) on some truncated input,
// only ever sees a file whose every element lies within it.
class StructureCheck {
 public:
  // path_ keeps a reference to the caller's path, so the path must outlive the check; the file
  // size comes from the file system, not from the stream.
  explicit StructureCheck(const Path& path) : path_(path), in_(path, std::ios::binary) {
    std::error_code ec;
    size_ = std::filesystem::file_size(path, ec);
    if (!in_ || ec) fail(path_, "cannot be opened");
  }

  void run() {
    // A DICOM file has a 128-byte preamble and the 4-byte "DICM" marker, so anything shorter than
    // 132 bytes cannot hold one.
    if (size_ < 132) fail(path_, "not a DICOM file (too short)");
    pos_ = 128;
    in_.seekg(128);
    if (bytes(4) != "DICM") fail(path_, "not a DICOM file (no DICM marker)");
    // The file meta group is explicit VR little endian whatever follows.
    std::string syntax;
    // The meta group is read with the defaults explicit_ = true and little_ = true; only after the
    // loop are these set from the transfer syntax, so this order must not change.
    while (pos_ + 2 <= size_ && peekGroup() == 0x0002) {
      const Header h = header();
      if (h.length == kUndefined) fail(path_, "damaged file meta information");
      need(h.length);
      // (0002,0010) is the transfer syntax UID; its trailing null or space padding is trimmed
      // below.
      if (h.tag == 0x00020010u)
        syntax = bytes(h.length);
      else
        skip(h.length);
    }
    while (!syntax.empty() && (syntax.back() == '\0' || syntax.back() == ' ')) syntax.pop_back();
    if (syntax.empty()) fail(path_, "damaged file meta information (no transfer syntax)");
    // A file that ends right after its meta group has no data set for GDCM to read.
    if (pos_ == size_) fail(path_, "truncated: no data set");
    if (syntax == "1.2.840.10008.1.2.1.99") fail(path_, "deflated DICOM files are not read");
    // Implicit VR little endian is the only implicit syntax and explicit VR big endian the only
    // big-endian one; every other UID is taken as explicit little endian, with RLE flagged for the
    // frame checks.
    explicit_ = syntax != "1.2.840.10008.1.2";
    little_ = syntax != "1.2.840.10008.1.2.2";
    rle_ = syntax == "1.2.840.10008.1.2.5";
    // The top-level data set runs to the end of the file at depth 0, not delimited.
    dataset(size_, 0, false);
  }

 private:
  // Length value meaning "undefined": the element, item or sequence ends at a delimiter instead.
  static constexpr std::uint32_t kUndefined = 0xFFFFFFFFu;
  // Cap on sequence nesting, so damaged input cannot drive the recursion of dataset and sequence
  // without bound.
  static constexpr int kMaxDepth = 32;

  struct Header {
    std::uint32_t tag;
    std::string vr;
    std::uint32_t length;
  };

  // Written as n > size_ - pos_ rather than pos_ + n > size_, so a huge n cannot wrap around; it
  // relies on pos_ never passing size_.
  void need(std::uint64_t n) const {
    if (n > size_ - pos_) fail(path_, "truncated: an element runs past the end of the file");
  }
  // Reads exactly n bytes and advances pos_ with the stream, so pos_ always matches the stream
  // position.
  std::string bytes(std::uint64_t n) {
    need(n);
    std::string b(static_cast<std::size_t>(n), '\0');
    in_.read(b.data(), static_cast<std::streamsize>(n));
    if (!in_) fail(path_, "read error");
    pos_ += n;
    return b;
  }
  void skip(std::uint64_t n) {
    need(n);
    pos_ += n;
    in_.seekg(static_cast<std::streamoff>(pos_));
  }
  // Assembles width bytes in the file's byte order: for little-endian bytes 10 00, the loop takes
  // 00 first and then 10, giving 0x0010.
  std::uint32_t number(int width) {
    const std::string b = bytes(static_cast<std::uint64_t>(width));
    std::uint32_t v = 0;
    for (int i = 0; i < width; ++i) {
      const auto byte = static_cast<std::uint8_t>(b[static_cast<std::size_t>(little_ ? width - 1 - i : i)]);
      v = (v << 8) | byte;
    }
    return v;
  }
  // Group in the high half and element in the low half, each read in the current byte order:
  // (7FE0,0010) becomes 0x7FE00010.
  std::uint32_t tag() {
    const std::uint32_t group = number(2);
    return (group << 16) | number(2);
  }
  // Reads the next group number and rewinds both pos_ and the stream, so the loop in run can stop
  // before the first element past the meta group.
  std::uint16_t peekGroup() {
    const auto at = pos_;
    const auto group = static_cast<std::uint16_t>(number(2));
    pos_ = at;
    in_.seekg(static_cast<std::streamoff>(pos_));
    return group;
  }

  // Item and delimiter tags (group FFFE) and implicit-VR elements carry no VR and a 4-byte length;
  // their h.vr stays empty, which dataset uses to tell them apart.
  Header header() {
    Header h{tag(), {}, 0};
    if ((h.tag >> 16) == 0xFFFE || !explicit_) {
      h.length = number(4);
      return h;
    }
    h.vr = bytes(2);
    // GDCM takes an unknown VR for implicit data and asserts on what follows.
    static const std::set<std::string, std::less<>> known = {
        "AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL", "IS", "LO", "LT", "OB", "OD", "OF", "OL", "OV",
        "OW", "PN", "SH", "SL", "SQ", "SS", "ST", "SV", "TM", "UC", "UI", "UL", "UN", "UR", "US", "UT", "UV"};
    // An unknown VR is refused here rather than passed on to GDCM.
    if (!known.contains(h.vr)) fail(path_, "damaged element (bad VR)");
    // These VRs have 2 reserved bytes and then a 4-byte length; every other VR has a 2-byte length
    // right after the VR.
    static const char* const longForm[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "UC", "UN", "UR", "UT", "SV", "UV"};
    for (const char* vr : longForm)
      if (h.vr == vr) {
        skip(2);
        h.length = number(4);
        return h;
      }
    h.length = number(2);
    return h;
  }

  // Elements up to end; inside an item of undefined length, up to its delimiter.
  void dataset(std::uint64_t end, int depth, bool delimited) {
    // Reads elements until end; a delimited item returns early at its delimiter.
    while (pos_ < end) {
      const Header h = header();
      // In a data set, the only FFFE tag allowed is the item delimiter, and only inside an item of
      // undefined length.
      if ((h.tag >> 16) == 0xFFFE) {
        if (delimited && h.tag == 0xFFFEE00Du) return;
        fail(path_, "damaged data set (stray item tag)");
      }
      // Only top-level pixel data counts, so pixel data nested in a sequence does not make a file
      // an image.
      if (depth == 0 && h.tag == 0x7FE00010u) pixelData_ = true;
      if (h.length != kUndefined) {
        need(h.length);
        // A defined-length value is walked as a sequence when its VR is SQ, or when it is implicit
        // and its first 8 bytes are an item tag.
        if (h.vr == "SQ" || (h.vr.empty() && startsWithItem(h.length))) {
          sequence(pos_ + h.length, depth + 1, false);
        } else if (depth == 0 && (h.tag >> 16) == 0x0028 && h.length <= 64) {
          imageAttributes_[h.tag] = bytes(h.length);
        } else {
          skip(h.length);
        }
      } else if (h.tag == 0x7FE00010u) {
        fragments();
      } else if (h.vr.empty() || h.vr == "SQ" || h.vr == "UN") {
        sequence(size_, depth + 1, true);
      } else {
        fail(path_, "damaged element (undefined length)");
      }
    }
    // Elements of a defined-length item or sequence must end exactly at its end; one that reaches
    // past it would have failed in need.
    if (pos_ != end) fail(path_, "damaged data set (elements overrun their item)");
    // A delimited item that reaches the end of the file never met its delimiter.
    if (delimited) fail(path_, "truncated: an item has no end");
  }

  // An implicit-VR value that is a sequence (its first item tag).
  bool startsWithItem(std::uint32_t length) {
    // A value shorter than 8 bytes cannot hold an item tag and its length.
    if (length < 8) return false;
    const auto at = pos_;
    const bool item = tag() == 0xFFFEE000u;
    pos_ = at;
    in_.seekg(static_cast<std::streamoff>(pos_));
    return item;
  }

  void sequence(std::uint64_t end, int depth, bool delimited) {
    // depth rises by one for each nested sequence and fails past kMaxDepth.
    if (depth > kMaxDepth) fail(path_, "sequences nested too deep");
    while (pos_ < end) {
      const std::uint32_t t = tag();
      const std::uint32_t length = number(4);
      // The sequence delimiter is accepted only in a sequence of undefined length; in a
      // defined-length one it fails as a damaged sequence.
      if (t == 0xFFFEE0DDu && delimited) return;
      if (t != 0xFFFEE000u) fail(path_, "damaged sequence");
      // An item of undefined length is walked up to its item delimiter, looking as far as the end
      // of the file; a defined one is bounded by its length.
      if (length == kUndefined) {
        dataset(size_, depth, true);
      } else {
        need(length);
        dataset(pos_ + length, depth, false);
      }
    }
    if (delimited) fail(path_, "truncated: a sequence has no end");
  }

  void fragments() {
    // The first fragment is the basic offset table and is skipped even for RLE, so rleFrames_
    // counts only the frame fragments.
    for (bool offsetTable = true;; offsetTable = false) {
      const std::uint32_t t = tag();
      const std::uint32_t length = number(4);
      // The loop has no end bound of its own: at the end of the file, tag() fails through need.
      if (t == 0xFFFEE0DDu) return;
      if (t != 0xFFFEE000u || length == kUndefined) fail(path_, "damaged encapsulated pixel data");
      // For RLE, each fragment after the offset table is one frame.
      if (rle_ && !offsetTable) {
        rleHeader(length);
        ++rleFrames_;
      }
      else
        skip(length);
    }
  }

  // An RLE frame starts with its segment count and 15 segment offsets; GDCM's
  // decoder trusts them, so they must make sense before it runs.
  void rleHeader(std::uint32_t length) {
    // 64 bytes is the header itself: 16 four-byte values, the segment count and 15 offsets.
    if (length < 64) fail(path_, "damaged RLE frame");
    const std::string header = bytes(64);
    std::uint32_t v[16];
    std::memcpy(v, header.data(), 64);  // RLE headers are little-endian
    // wanted is the number of segments the image needs, one per byte of each sample: 16 bits
    // allocated and 1 sample give 2 segments. A missing attribute gives 0, which no frame can
    // match.
    const std::uint32_t segments = v[0], wanted = attribute(0x00280100) / 8 * attribute(0x00280002);
    // The first segment must start right after the header at offset 64, and the offsets must rise
    // and stay inside the fragment.
    bool sane = segments >= 1 && segments <= 15 && segments == wanted && v[1] == 64;
    for (std::uint32_t i = 1; sane && i <= segments; ++i)
      sane = v[i] < length && (i == segments || v[i] < v[i + 1]);
    if (!sane) fail(path_, "damaged RLE frame header");
    // GDCM pads a segment that ends early with zeros: each must fill its frame.
    const std::string data = bytes(length - 64);
    // Each segment holds one byte plane of the frame, rows × columns bytes: 496 rows of 512
    // columns need 253952.
    const std::uint64_t pixels = std::uint64_t{attribute(0x00280010)} * attribute(0x00280011);
    for (std::uint32_t i = 1; i <= segments; ++i) {
      // A segment ends at the next one's offset, the last at the fragment's end.
      const std::uint32_t end = i == segments ? length : v[i + 1];
      if (const std::uint64_t got = packBitsLength(std::string_view(data).substr(v[i] - 64, end - v[i]), pixels); got < pixels)
        fail(path_, "damaged: an RLE segment holds " + std::to_string(got) + " of its frame's " + std::to_string(pixels) +
                        " bytes");
    }
  }

  // Bytes a PackBits segment decodes to, counted up to most.
  static std::uint64_t packBitsLength(std::string_view segment, std::uint64_t most) {
    // Counts without decoding: n from 0 to 127 copies n + 1 literal bytes, n from -127 to -1
    // repeats the next byte 1 - n times (FD 41 gives 4 bytes), and -128 adds nothing. A run cut
    // short by the segment's end is left uncounted, and counting stops once most is reached.
    std::uint64_t out = 0;
    for (std::size_t at = 0; at < segment.size() && out < most;) {
      const auto n = static_cast<std::int8_t>(segment[at++]);
      if (n >= 0) {  // n + 1 literal bytes
        if (segment.size() - at < static_cast<std::size_t>(n) + 1) break;
        at += static_cast<std::size_t>(n) + 1;
        out += static_cast<std::uint64_t>(n) + 1;
      } else if (n != -128) {  // the next byte 1 - n times
        if (at == segment.size()) break;
        ++at;
        out += static_cast<std::uint64_t>(1 - n);
      }
    }
    return out;
  }

  // Reads a 2-byte US value in the file's byte order: little-endian bytes 00 02 give 512. A
  // missing or shorter value gives 0, which the checks then refuse.
  std::uint32_t attribute(std::uint32_t tag) const {
    const auto it = imageAttributes_.find(tag);
    if (it == imageAttributes_.end() || it->second.size() < 2) return 0;
    const auto b0 = static_cast<std::uint8_t>(it->second[0]), b1 = static_cast<std::uint8_t>(it->second[1]);
    return little_ ? (b1 << 8 | b0) : (b0 << 8 | b1);
  }
  // Trims trailing spaces and nulls and leading spaces: "MONOCHROME2 " becomes "MONOCHROME2".
  std::string text(std::uint32_t tag) const {
    const auto it = imageAttributes_.find(tag);
    std::string t = it == imageAttributes_.end() ? std::string() : it->second;
    while (!t.empty() && (t.back() == ' ' || t.back() == '\0')) t.pop_back();
    while (!t.empty() && t.front() == ' ') t.erase(t.begin());
    return t;
  }

 public:
  // The image description GDCM relies on (it asserts on some impossible
  // values): what this reader reads, and nothing out of range.
  void checkImageAttributes() const {
    // Relies on what run collected (imageAttributes_, pixelData_, rleFrames_), so it must be
    // called after run.
    const std::uint32_t samples = attribute(0x00280002), rows = attribute(0x00280010), columns = attribute(0x00280011);
    const std::uint32_t allocated = attribute(0x00280100), stored = attribute(0x00280101);
    const std::uint32_t highBit = attribute(0x00280102), representation = attribute(0x00280103);
    if (!pixelData_) fail(path_, "holds no image (no pixel data)");
    if (samples != 1) fail(path_, "colour images (" + std::to_string(samples) + " samples per pixel) are not read");
    const std::string photometric = text(0x00280004);
    // A missing photometric interpretation is accepted as monochrome.
    if (photometric != "MONOCHROME2" && photometric != "MONOCHROME1" && !photometric.empty())
      fail(path_, "photometric interpretation \"" + photometric + "\" is not read");
    if (rows == 0 || columns == 0) fail(path_, "image without rows or columns");
    if (allocated != 8 && allocated != 16 && allocated != 32 && allocated != 64)
      fail(path_, std::to_string(allocated) + " bits per pixel are not read");
    // Representation 0 is unsigned and 1 signed; stored bits and the high bit must fit in the
    // allocated bits.
    if (stored == 0 || stored > allocated || highBit >= allocated || representation > 1)
      fail(path_, "damaged pixel description");
    const std::string frames = text(0x00280008);
    // At most 9 digits, so stoul cannot overflow; "0" frames is refused as well.
    if (!frames.empty() && (frames.size() > 9 || frames.find_first_not_of("0123456789") != std::string::npos ||
                            std::stoul(frames) == 0))
      fail(path_, "damaged number of frames \"" + frames + "\"");
    // RLE keeps each frame in one fragment: GDCM reads as many frames as
    // declared and drops the rest.
    if (const unsigned long declared = frames.empty() ? 1 : std::stoul(frames); rle_ && rleFrames_ != declared)
      fail(path_, "damaged: its RLE data holds " + std::to_string(rleFrames_) + " frames, its image " +
                      std::to_string(declared));
  }

 private:
  // A reference to the caller's path, used only in the failure messages.
  const Path& path_;
  // Group 0028 values from the top level only, at most 64 bytes each, keyed by tag.
  std::map<std::uint32_t, std::string> imageAttributes_;
  std::ifstream in_;
  std::uint64_t size_ = 0;
  std::uint64_t pos_ = 0;
  bool explicit_ = true;
  bool little_ = true;
  bool rle_ = false;
  std::uint64_t rleFrames_ = 0;
  bool pixelData_ = false;
};

// A file GDCM may be handed: present, complete in its structure; GDCM quiet.
void checkBeforeGdcm(const Path& path, bool image) {
  // The file's presence is checked before StructureCheck opens it.
  fileio::requireFile(path);
  StructureCheck check(path);
  check.run();
  // Record files are checked for structure only; an encapsulated document need not describe an
  // image.
  if (image) check.checkImageAttributes();
  // GDCM is quieted only once a file has passed the checks, just before it reads.
  quietGdcm();
}

// Any other GDCM scalar type gives none, and readDicomImage refuses the file.
std::optional<DType> dtypeOf(const gdcm::PixelFormat& format) {
  switch (format.GetScalarType()) {
    case gdcm::PixelFormat::UINT8: return DType::UInt8;
    case gdcm::PixelFormat::INT8: return DType::Int8;
    case gdcm::PixelFormat::UINT16: return DType::UInt16;
    case gdcm::PixelFormat::INT16: return DType::Int16;
    case gdcm::PixelFormat::UINT32: return DType::UInt32;
    case gdcm::PixelFormat::INT32: return DType::Int32;
    case gdcm::PixelFormat::UINT64: return DType::UInt64;
    case gdcm::PixelFormat::INT64: return DType::Int64;
    case gdcm::PixelFormat::FLOAT32: return DType::Float32;
    case gdcm::PixelFormat::FLOAT64: return DType::Float64;
    default: return std::nullopt;
  }
}

// Linear map of [min, max] to 0..255, rounded; a constant image gives zeros.
template <class T>
NdArray scaledToUint8(const NdArray& in) {
  NdArray out(DType::UInt8, in.shape());
  // When either bound is missing or the range is empty, out is returned as constructed.
  const auto low = in.minValue(), high = in.maxValue();
  if (!low || !high || *high <= *low) return out;
  // Example: int16 data from -100 to 155 gives scale 1, so -100 maps to 0 and 155 to 255; a range
  // of 0 to 510 gives scale 0.5, so 3 maps to 1.5, which rounds to 2.
  const double scale = 255.0 / (*high - *low);
  const T* src = in.data<T>();
  auto* dst = out.data<std::uint8_t>();
  for (std::int64_t i = 0; i < in.size(); ++i) {
    const double v = static_cast<double>(src[i]);
    // NaN values map to 0; every other value lies in [low, high], so the result stays in 0..255.
    dst[i] = std::isnan(v) ? 0 : static_cast<std::uint8_t>(std::nearbyint((v - *low) * scale));
  }
  return out;
}

NdArray toUint8(const NdArray& a) {
  switch (a.dtype()) {
    case DType::UInt8: return a;
    case DType::Int8: return scaledToUint8<std::int8_t>(a);
    case DType::UInt16: return scaledToUint8<std::uint16_t>(a);
    case DType::Int16: return scaledToUint8<std::int16_t>(a);
    case DType::UInt32: return scaledToUint8<std::uint32_t>(a);
    case DType::Int32: return scaledToUint8<std::int32_t>(a);
    case DType::UInt64: return scaledToUint8<std::uint64_t>(a);
    case DType::Int64: return scaledToUint8<std::int64_t>(a);
    case DType::Float32: return scaledToUint8<float>(a);
    case DType::Float64: return scaledToUint8<double>(a);
    // Bool has no range to scale and falls through to a plain type conversion.
    case DType::Bool: break;
  }
  return a.astype(DType::UInt8);
}

NdArray readDicomImage(const Path& path, const DicomReadOptions& options) {
  // GDCM reads the file only after its structure and image attributes have passed.
  checkBeforeGdcm(path, true);
  gdcm::PixmapReader reader;
  reader.SetFileName(path.c_str());
  if (!reader.Read()) fail(path, "not a DICOM image or damaged");
  // A stop asked for during GDCM's read ends the read here, before the array is allocated.
  ReadStop::check(path);
  const gdcm::Pixmap& image = reader.GetPixmap();
  const gdcm::PixelFormat& format = image.GetPixelFormat();
  if (format.GetSamplesPerPixel() != 1)
    fail(path, "colour images (" + std::to_string(format.GetSamplesPerPixel()) + " samples per pixel) are not read");
  const auto type = dtypeOf(format);
  if (!type) fail(path, std::string("pixel format ") + format.GetScalarTypeAsString() + " is not read");

  const unsigned ndim = image.GetNumberOfDimensions();
  const unsigned* dims = image.GetDimensions();
  if (ndim < 2 || ndim > 3 || !dims) fail(path, "image of " + std::to_string(ndim) + " dimensions");
  // GDCM gives dimensions as (columns, rows, frames), reversed here into (frames, rows, columns):
  // dims {512, 496, 3} give (3, 496, 512).
  const Shape shape{ndim == 3 ? static_cast<std::int64_t>(dims[2]) : 1, static_cast<std::int64_t>(dims[1]),
                    static_cast<std::int64_t>(dims[0])};
  NdArray pixels;
  // An allocation that fails becomes a read error naming the shape.
  try {
    pixels = NdArray(*type, shape);
  } catch (const std::exception&) {
    fail(path, "image size " + shapeText(shape) + " is too large");
  }
  // GDCM writes GetBufferLength() bytes: it must be exactly the array's size.
  if (image.GetBufferLength() != pixels.byteSize())
    fail(path, "pixel data of " + std::to_string(image.GetBufferLength()) + " bytes does not match the image size " +
                   shapeText(shape));
  // Native (uncompressed) pixel data must hold every pixel: GDCM copies what
  // there is and reports success.
  if (const gdcm::ByteValue* native = image.GetDataElement().GetByteValue();
      native && native->GetLength() < pixels.byteSize())
    fail(path, "truncated: pixel data of " + std::to_string(native->GetLength()) + " bytes for an image of shape " +
                   shapeText(shape));
  // GetBuffer decodes into the array's bytes, whose size was checked to match above.
  if (!image.GetBuffer(reinterpret_cast<char*>(pixels.bytes()))) fail(path, "pixel data cannot be decoded");
  ReadStop::check(path);
  // The uint8 conversion happens after decoding; uint8 data is returned as it is.
  return options.as_uint8 ? toUint8(pixels) : pixels;
}

CurveRecordPtr readDicomRecord(const Path& path) {
  checkBeforeGdcm(path, false);
  gdcm::Reader reader;
  reader.SetFileName(path.c_str());
  if (!reader.Read()) fail(path, "not a DICOM file or damaged");
  const gdcm::DataSet& ds = reader.GetFile().GetDataSet();
  // When a MIME type is present, it must be "application/json" once its padding is trimmed; a file
  // without one is still read.
  if (ds.FindDataElement(kDocumentMimeType)) {
    const gdcm::ByteValue* mime = ds.GetDataElement(kDocumentMimeType).GetByteValue();
    std::string text = mime ? std::string(mime->GetPointer(), mime->GetLength()) : std::string();
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    if (text != "application/json") fail(path, "holds a \"" + text + "\" document, not a JSON record");
  }
  if (!ds.FindDataElement(kEncapsulatedDocument)) fail(path, "holds no boundary record (no encapsulated document)");
  const gdcm::ByteValue* doc = ds.GetDataElement(kEncapsulatedDocument).GetByteValue();
  // The document must be present and have bytes.
  if (!doc || !doc->GetPointer()) fail(path, "the encapsulated document is empty");
  std::string_view json(doc->GetPointer(), doc->GetLength());
  // DICOM pads values to an even length.
  while (!json.empty() && (json.back() == '\0' || json.back() == ' ')) json.remove_suffix(1);
  // The trimmed bytes are parsed as JSON, and the resulting value becomes the curve record.
  return fileio::recordFrom(path, fileio::jsonToValue(path, json));
}

}  // namespace

NdArray FileIO::read_dicom_file(const Path& path, const DicomReadOptions& options) {
  // The DICOM work itself is done in readDicomImage; fileio::guardedRead runs that call with the
  // path.
  return fileio::guardedRead(path, [&] { return readDicomImage(path, options); });
}

CurveRecordPtr FileIO::read_curve_dicom_file(const Path& path) {
  // The record is read through readDicomRecord, run the same way as the image read.
  return fileio::guardedRead(path, [&] { return readDicomRecord(path); });
}

}  // namespace varnel
