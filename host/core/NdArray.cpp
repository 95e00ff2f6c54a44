/*
 * Implements NdArray and the element-type helpers it relies on. Storage comes from allocate: small
 * buffers come from the heap, while buffers of 32 MB and more come from an anonymous mapping
 * rounded up to 2 MB and released in 16 MB pieces. Arrays made by sharedZeros all read one
 * process-wide block handed out by zeroBlock. Every writing entry point (set, the non-const data
 * and bytes) first calls ownBuffer, which gives such an array a buffer of its own. Typed work
 * dispatches once per call through visitDType, and every conversion between element types passes
 * through double and fromDouble.
 */
#include "host/core/NdArray.h"

#include <sys/mman.h>

#include "host/core/DTypeVisit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>

namespace varnel {

namespace {

// double -> T as a numeric cast would: truncation for integers, NaN -> 0.
template <class T>
T fromDouble(double v) {
  // Any nonzero value, NaN included, becomes true.
  if constexpr (std::is_same_v<T, bool>) {
    return v != 0.0;
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(v);
  } else {
    // For integers, NaN gives 0, out-of-range values clamp to the type's limits, and the rest
    // truncate toward zero. Clamping first keeps static_cast within the range where it is defined.
    // For uint8, 300.7 gives 255 and -3.9 gives 0; for int8, -3.9 gives -3.
    if (std::isnan(v)) return T{0};
    constexpr double lo = static_cast<double>(std::numeric_limits<T>::lowest());
    constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
    if (v <= lo) return std::numeric_limits<T>::lowest();
    if (v >= hi) return std::numeric_limits<T>::max();
    return static_cast<T>(v);
  }
}

// Buffers from this size on are mapped from the system directly, in huge
// pages where it offers them: a volume then costs a few hundred page faults
// instead of a hundred thousand, and its pages come zeroed.
constexpr std::size_t kMappedBytes = std::size_t{32} << 20;
// Mapped lengths are rounded up to a multiple of this, so a 33 MB buffer maps 34 MB.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Unmaps a buffer a few MB at a time: the process's mappings stay locked
// while pages are freed, and a thread that maps memory meanwhile (a page
// fault does not) then waits for one piece, not for the whole volume.
void unmapInPieces(std::byte* p, std::size_t bytes) {
  constexpr std::size_t kPiece = std::size_t{16} << 20;
  // Each piece is 16 MB except the last, so a 34 MB mapping is released as 16, 16 and 2 MB.
  for (std::size_t at = 0; at < bytes; at += kPiece) ::munmap(p + at, std::min(kPiece, bytes - at));
}

std::shared_ptr<std::byte[]> allocate(std::size_t bytes, bool zeroFill) {
  // A zero-byte request still gets one byte, so an empty array still has a buffer to point at.
  const std::size_t n = std::max<std::size_t>(bytes, 1);
  // The mapped path ignores zeroFill because anonymous mappings come zero-filled from the system.
  if (n >= kMappedBytes) {
    const std::size_t mapped = (n + kHugePage - 1) / kHugePage * kHugePage;
    void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    ::madvise(p, mapped, MADV_HUGEPAGE);
    // The deleter keeps the rounded length, so the whole mapping is released and not just the
    // bytes asked for.
    return std::shared_ptr<std::byte[]>(static_cast<std::byte*>(p), [mapped](std::byte* q) { unmapInPieces(q, mapped); });
  }
  // Value-initialised: a new array is zero-filled.
  return std::shared_ptr<std::byte[]>(zeroFill ? new std::byte[n]() : new std::byte[n]);
}

// One block of zeros for every sharedZeros array, grown when a larger one is
// asked for; it lives as long as an array reads it.
std::shared_ptr<std::byte[]> zeroBlock(std::size_t bytes) {
  static std::mutex mutex;
  // A weak reference: the block is freed once no array reads it, and the next request then
  // allocates a fresh one.
  static std::weak_ptr<std::byte[]> block;
  static std::size_t blockBytes = 0;
  const std::lock_guard lock(mutex);
  // An existing block serves any request no larger than it. A larger request replaces it, while
  // arrays already on the smaller block keep that block alive through their own pointers.
  if (auto current = block.lock(); current && blockBytes >= bytes) return current;
  auto grown = allocate(bytes, true);
  block = grown;
  blockBytes = bytes;
  return grown;
}

}  // namespace

std::size_t dtypeSize(DType type) {
  return visitDType(type, [](auto v) { return sizeof(v); });
}

std::string dtypeName(DType type) {
  switch (type) {
    case DType::Bool: return "bool";
    case DType::UInt8: return "uint8";
    case DType::Int8: return "int8";
    case DType::UInt16: return "uint16";
    case DType::Int16: return "int16";
    case DType::UInt32: return "uint32";
    case DType::Int32: return "int32";
    case DType::UInt64: return "uint64";
    case DType::Int64: return "int64";
    case DType::Float32: return "float32";
    case DType::Float64: return "float64";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

std::optional<DType> dtypeFromName(const std::string& name) {
  // Searches the enumerators 0 through Float64 and relies on their numbering being contiguous; an
  // unknown name gives no value.
  for (int t = 0; t <= static_cast<int>(DType::Float64); ++t)
    if (dtypeName(static_cast<DType>(t)) == name) return static_cast<DType>(t);
  return std::nullopt;
}

std::string shapeText(const Shape& shape) {
  std::string text = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  // A one-element shape keeps a trailing comma, as in (14,); an empty shape gives ().
  if (shape.size() == 1) text += ",";
  return text + ")";
}

std::int64_t elementCount(const Shape& shape) {
  std::int64_t count = 1;
  for (auto extent : shape) {
    if (extent < 0) throw std::invalid_argument("negative extent in shape " + shapeText(shape));
    // The check comes before the multiply, so the product never overflows. A zero extent skips it
    // and makes the count 0, and an empty shape counts as one element.
    if (extent != 0 && count > std::numeric_limits<std::int64_t>::max() / extent)
      throw std::overflow_error("shape " + shapeText(shape) + " is too large");
    count *= extent;
  }
  return count;
}

NdArray::NdArray() : NdArray(DType::Float64, Shape{0}) {}

NdArray::NdArray(DType type, Shape shape) : NdArray(type, std::move(shape), Init::Zeros) {}

NdArray NdArray::uninitialized(DType type, Shape shape) { return NdArray(type, std::move(shape), Init::Unset); }

NdArray NdArray::wrapping(DType type, Shape shape, std::shared_ptr<std::byte[]> buffer) {
  // Starts from an empty array, then replaces its shape, size and buffer. The buffer's length is
  // not checked here, so the caller must supply at least byteSize() bytes.
  NdArray a(type, Shape{0});
  a.size_ = elementCount(shape);
  // The byte count, size times element size, must also fit in int64, as byteSize relies on it.
  if (a.size_ > std::numeric_limits<std::int64_t>::max() / static_cast<std::int64_t>(dtypeSize(type)))
    throw std::overflow_error("shape " + shapeText(shape) + " is too large");
  a.shape_ = std::move(shape);
  a.buffer_ = std::move(buffer);
  return a;
}

NdArray NdArray::sharedZeros(DType type, Shape shape) { return NdArray(type, std::move(shape), Init::SharedZeros); }

NdArray::NdArray(DType type, Shape shape, Init init) : type_(type), shape_(std::move(shape)) {
  size_ = elementCount(shape_);
  const auto elementBytes = static_cast<std::int64_t>(dtypeSize(type_));
  if (size_ > std::numeric_limits<std::int64_t>::max() / elementBytes)
    throw std::overflow_error("shape " + shapeText(shape_) + " is too large");
  sharedZeros_ = init == Init::SharedZeros;
  // Shared zeros borrow the common block, sized to at least this array. Otherwise the buffer is
  // zero-filled unless Init::Unset asked for none.
  buffer_ = sharedZeros_ ? zeroBlock(byteSize()) : allocate(byteSize(), init == Init::Zeros);
}

void NdArray::leaveSharedZeros() {
  // Only this array moves to the new zeroed buffer. Copies taken earlier keep their own flag and
  // go on reading the shared block, while copies taken afterwards share this new buffer.
  buffer_ = allocate(byteSize(), true);
  sharedZeros_ = false;
}

NdArray NdArray::full(DType type, Shape shape, double value) {
  NdArray a(type, std::move(shape));
  // Each element goes through set and so through fromDouble; full(UInt8, shape, 300) fills with
  // 255.
  for (std::int64_t i = 0; i < a.size_; ++i) a.set(i, value);
  return a;
}

std::int64_t NdArray::dim(int axis) const {
  if (axis < 0 || axis >= ndim())
    throw std::out_of_range("axis " + std::to_string(axis) + " out of range for shape " + shapeText(shape_));
  return shape_[static_cast<std::size_t>(axis)];
}

void NdArray::checkType(DType wanted) const {
  if (wanted != type_)
    throw std::invalid_argument("array holds " + dtypeName(type_) + ", not " + dtypeName(wanted));
}

void NdArray::throwSizeMismatch(std::size_t given, std::int64_t wanted) {
  throw std::invalid_argument(std::to_string(given) + " values given for " + std::to_string(wanted) + " elements");
}

double NdArray::get(std::int64_t i) const {
  if (i < 0 || i >= size_) throw std::out_of_range("index " + std::to_string(i) + " out of range");
  return visitDType(type_, [&](auto v) {
    using T = decltype(v);
    // Reinterprets the raw bytes as the stored type and widens the element to double.
    return static_cast<double>(reinterpret_cast<const T*>(buffer_.get())[i]);
  });
}

void NdArray::set(std::int64_t i, double value) {
  if (i < 0 || i >= size_) throw std::out_of_range("index " + std::to_string(i) + " out of range");
  // This must come before the write, or the value would land in the block that every sharedZeros
  // array reads.
  ownBuffer();
  visitDType(type_, [&](auto v) {
    using T = decltype(v);
    reinterpret_cast<T*>(buffer_.get())[i] = fromDouble<T>(value);
  });
}

double NdArray::at(std::int64_t f, std::int64_t r, std::int64_t c) const {
  if (ndim() != 3) throw std::invalid_argument("3-D access to an array of shape " + shapeText(shape_));
  if (f < 0 || f >= shape_[0] || r < 0 || r >= shape_[1] || c < 0 || c >= shape_[2])
    throw std::out_of_range("index out of range for shape " + shapeText(shape_));
  // Row-major flat index: for shape (8, 640, 400), (1, 2, 3) gives (1*640+2)*400+3 = 256803.
  return get((f * shape_[1] + r) * shape_[2] + c);
}

double NdArray::at(std::int64_t r, std::int64_t c) const {
  if (ndim() != 2) throw std::invalid_argument("2-D access to an array of shape " + shapeText(shape_));
  if (r < 0 || r >= shape_[0] || c < 0 || c >= shape_[1])
    throw std::out_of_range("index out of range for shape " + shapeText(shape_));
  return get(r * shape_[1] + c);
}

NdArray NdArray::copy() const {
  NdArray out(type_, shape_);
  // The output is freshly allocated, so a copy of a sharedZeros or wrapped array owns its bytes.
  // An empty array skips the memcpy.
  if (byteSize() > 0) std::memcpy(out.buffer_.get(), buffer_.get(), byteSize());
  return out;
}

NdArray NdArray::astype(DType type) const {
  // The same type gives a plain copy. Otherwise each element is widened to double and narrowed by
  // fromDouble, so 2.7 and -2.7 become 2 and -2 in int32, and NaN becomes 0.
  if (type == type_) return copy();
  NdArray out(type, shape_);
  visitDType(type_, [&](auto s) {
    using S = decltype(s);
    const S* src = reinterpret_cast<const S*>(buffer_.get());
    visitDType(type, [&](auto d) {
      using D = decltype(d);
      D* dst = reinterpret_cast<D*>(out.buffer_.get());
      for (std::int64_t i = 0; i < size_; ++i) dst[i] = fromDouble<D>(static_cast<double>(src[i]));
    });
  });
  return out;
}

NdArray NdArray::reshaped(Shape shape) const {
  if (elementCount(shape) != size_)
    throw std::invalid_argument("cannot reshape " + shapeText(shape_) + " to " + shapeText(shape));
  // Copies the handle, so the result shares the buffer and the shared-zeros flag. (8, 640, 400)
  // may become (8, 256000) but not (8, 640).
  NdArray out = *this;
  out.shape_ = std::move(shape);
  return out;
}

NdArray NdArray::frame(std::int64_t f) const {
  if (ndim() < 1 || f < 0 || f >= shape_[0])
    throw std::out_of_range("index " + std::to_string(f) + " out of range for shape " + shapeText(shape_));
  NdArray out(type_, Shape(shape_.begin() + 1, shape_.end()));
  const std::size_t bytes = out.byteSize();
  // Frame f starts f frame-sizes into the buffer: for float32 (8, 640, 400), frame 2 copies
  // 1024000 bytes from offset 2048000. A 1-D array gives a shape () array of one element.
  if (bytes > 0) std::memcpy(out.buffer_.get(), buffer_.get() + static_cast<std::size_t>(f) * bytes, bytes);
  return out;
}

NdArray NdArray::permuted(const std::vector<int>& axes) const {
  const int n = ndim();
  std::vector<bool> seen(static_cast<std::size_t>(n), false);
  if (static_cast<int>(axes.size()) != n) throw std::invalid_argument("axes do not match the array's dimensions");
  for (int a : axes) {
    // Each axis must appear exactly once.
    if (a < 0 || a >= n || seen[static_cast<std::size_t>(a)]) throw std::invalid_argument("invalid axis order");
    seen[static_cast<std::size_t>(a)] = true;
  }
  Shape outShape(static_cast<std::size_t>(n));
  // Output axis i takes the extent of source axis axes[i].
  for (int i = 0; i < n; ++i) outShape[static_cast<std::size_t>(i)] = shape_[static_cast<std::size_t>(axes[static_cast<std::size_t>(i)])];
  NdArray out(type_, outShape);
  if (size_ == 0) return out;

  // Source strides, then walk the output in row-major order.
  std::vector<std::int64_t> srcStride(static_cast<std::size_t>(n), 1);
  for (int i = n - 2; i >= 0; --i)
    srcStride[static_cast<std::size_t>(i)] = srcStride[static_cast<std::size_t>(i + 1)] * shape_[static_cast<std::size_t>(i + 1)];
  std::vector<std::int64_t> stride(static_cast<std::size_t>(n));
  // stride[i] is the step in the source when output index i advances. For shape (2, 3, 4) and axes
  // {2, 0, 1}, source strides (12, 4, 1) become (1, 12, 4) over the output shape (4, 2, 3).
  for (int i = 0; i < n; ++i) stride[static_cast<std::size_t>(i)] = srcStride[static_cast<std::size_t>(axes[static_cast<std::size_t>(i)])];

  const std::size_t elem = dtypeSize(type_);
  std::vector<std::int64_t> index(static_cast<std::size_t>(n), 0);
  const std::byte* src = buffer_.get();
  std::byte* dst = out.buffer_.get();
  for (std::int64_t k = 0; k < size_; ++k) {
    std::int64_t offset = 0;
    for (int i = 0; i < n; ++i) offset += index[static_cast<std::size_t>(i)] * stride[static_cast<std::size_t>(i)];
    std::memcpy(dst + static_cast<std::size_t>(k) * elem, src + static_cast<std::size_t>(offset) * elem, elem);
    // Advances the output index like an odometer, last axis fastest, which matches the row-major
    // order of k.
    for (int i = n - 1; i >= 0; --i) {
      if (++index[static_cast<std::size_t>(i)] < outShape[static_cast<std::size_t>(i)]) break;
      index[static_cast<std::size_t>(i)] = 0;
    }
  }
  return out;
}

NdArray NdArray::flipped(int axis) const {
  // dim throws std::out_of_range for an axis outside the array before any loop uses it.
  const std::int64_t extent = dim(axis);
  std::int64_t outer = 1, inner = 1;
  // outer counts the blocks before the axis and inner the elements after it; each inner run is
  // contiguous and moves as one memcpy. For float32 (2, 3, 4) flipped on axis 1, outer is 2, and
  // each 16-byte row j takes source row 2 - j.
  for (int i = 0; i < axis; ++i) outer *= shape_[static_cast<std::size_t>(i)];
  for (int i = axis + 1; i < ndim(); ++i) inner *= shape_[static_cast<std::size_t>(i)];
  NdArray out(type_, shape_);
  const std::size_t block = static_cast<std::size_t>(inner) * dtypeSize(type_);
  for (std::int64_t o = 0; o < outer; ++o)
    for (std::int64_t j = 0; j < extent; ++j)
      std::memcpy(out.buffer_.get() + static_cast<std::size_t>(o * extent + j) * block,
                  buffer_.get() + static_cast<std::size_t>(o * extent + (extent - 1 - j)) * block, block);
  return out;
}

namespace {

// One typed pass over the buffer; NaN never wins a comparison.
template <class Better>
std::optional<double> extreme(const NdArray& a, Better better) {
  return visitDType(a.dtype(), [&](auto v) -> std::optional<double> {
    using T = decltype(v);
    const T* p = reinterpret_cast<const T*>(a.bytes());
    std::optional<double> best;
    for (std::int64_t i = 0; i < a.size(); ++i) {
      const double x = static_cast<double>(p[i]);
      // NaN is skipped but infinities count; an empty or all-NaN array leaves best empty.
      if (!std::isnan(x) && (!best || better(x, *best))) best = x;
    }
    return best;
  });
}

}  // namespace

std::optional<double> NdArray::minValue() const { return extreme(*this, std::less<double>()); }

std::optional<double> NdArray::maxValue() const { return extreme(*this, std::greater<double>()); }

bool NdArray::equals(const NdArray& other) const {
  // Type and shape must match first, so an int32 array and a float64 array with equal values are
  // not equal.
  if (type_ != other.type_ || shape_ != other.shape_) return false;
  for (std::int64_t i = 0; i < size_; ++i) {
    const double a = get(i), b = other.get(i);
    // Values compare through double, and two NaNs count as equal.
    if (a != b && !(std::isnan(a) && std::isnan(b))) return false;
  }
  return true;
}

std::vector<double> NdArray::toDoubles() const {
  std::vector<double> out(static_cast<std::size_t>(size_));
  // One dispatch for the whole array: a per-element get() costs several times the copy.
  visitDType(type_, [&](auto tag) {
    using T = decltype(tag);
    // The const data() is used here, so a sharedZeros array is read without being given a buffer
    // of its own.
    const T* in = data<T>();
    std::transform(in, in + size_, out.begin(), [](T v) { return static_cast<double>(v); });
  });
  return out;
}

}  // namespace varnel
