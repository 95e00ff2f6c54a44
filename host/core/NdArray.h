#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace varnel {

// Element types an array can hold; the numbering is part of the .vrn format.
enum class DType : std::uint8_t {
  Bool = 0,
  UInt8 = 1,
  Int8 = 2,
  UInt16 = 3,
  Int16 = 4,
  UInt32 = 5,
  Int32 = 6,
  UInt64 = 7,
  Int64 = 8,
  Float32 = 9,
  Float64 = 10,
};

std::size_t dtypeSize(DType type);
std::string dtypeName(DType type);  // "uint8", "float32", ...
std::optional<DType> dtypeFromName(const std::string& name);

template <class T> constexpr DType dtypeOf();
template <> constexpr DType dtypeOf<bool>() { return DType::Bool; }
template <> constexpr DType dtypeOf<std::uint8_t>() { return DType::UInt8; }
template <> constexpr DType dtypeOf<std::int8_t>() { return DType::Int8; }
template <> constexpr DType dtypeOf<std::uint16_t>() { return DType::UInt16; }
template <> constexpr DType dtypeOf<std::int16_t>() { return DType::Int16; }
template <> constexpr DType dtypeOf<std::uint32_t>() { return DType::UInt32; }
template <> constexpr DType dtypeOf<std::int32_t>() { return DType::Int32; }
template <> constexpr DType dtypeOf<std::uint64_t>() { return DType::UInt64; }
template <> constexpr DType dtypeOf<std::int64_t>() { return DType::Int64; }
template <> constexpr DType dtypeOf<float>() { return DType::Float32; }
template <> constexpr DType dtypeOf<double>() { return DType::Float64; }

using Shape = std::vector<std::int64_t>;

// "(8, 640, 400)", "(14,)", "()" as the users of the workbench know shapes.
std::string shapeText(const Shape& shape);

// Number of elements of a shape; throws std::overflow_error when the product
// does not fit, std::invalid_argument for a negative extent.
std::int64_t elementCount(const Shape& shape);

// An n-dimensional numeric array: run-time element type, shape and one
// row-major buffer. Copies share the buffer (like views of one array);
// copy() makes an independent one. Arrays made by sharedZeros are the
// exception: they share one read-only block of zeros, and each takes a
// buffer of its own at its first write.
class NdArray {
 public:
  NdArray();  // empty float64 array of shape (0,)
  NdArray(DType type, Shape shape);  // zero-filled

  template <class T>
  static NdArray fromVector(Shape shape, const std::vector<T>& values) {
    NdArray a(dtypeOf<T>(), std::move(shape));
    if (static_cast<std::size_t>(a.size()) != values.size()) throwSizeMismatch(values.size(), a.size());
    auto* out = a.data<T>();
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = values[i];
    return a;
  }
  static NdArray full(DType type, Shape shape, double value);
  // Elements left unset, for code that writes every one of them (large
  // volumes are then first touched by the threads that fill them).
  static NdArray uninitialized(DType type, Shape shape);
  // Zeros that cost no memory of their own until written: every such array
  // reads one shared block of zeros. The first write access (data(),
  // bytes(), set() on a non-const array) gives the array, and copies made
  // from it afterwards, a zero-filled buffer of its own; copies made before
  // that keep reading the shared zeros.
  static NdArray sharedZeros(DType type, Shape shape);
  // An array over memory allocated elsewhere (a mapped file, say), which
  // buffer keeps alive and which holds at least the array's bytes.
  static NdArray wrapping(DType type, Shape shape, std::shared_ptr<std::byte[]> buffer);

  DType dtype() const { return type_; }
  const Shape& shape() const { return shape_; }
  int ndim() const { return static_cast<int>(shape_.size()); }
  std::int64_t dim(int axis) const;
  std::int64_t size() const { return size_; }
  std::size_t byteSize() const { return static_cast<std::size_t>(size_) * dtypeSize(type_); }
  bool empty() const { return size_ == 0; }
  bool sharesBufferWith(const NdArray& other) const { return buffer_ == other.buffer_; }

  // Typed access; throws std::invalid_argument when T is not the element type.
  template <class T> T* data() {
    checkType(dtypeOf<T>());
    ownBuffer();
    return reinterpret_cast<T*>(buffer_.get());
  }
  template <class T> const T* data() const {
    checkType(dtypeOf<T>());
    return reinterpret_cast<const T*>(buffer_.get());
  }
  std::byte* bytes() {
    ownBuffer();
    return buffer_.get();
  }
  const std::byte* bytes() const { return buffer_.get(); }

  // Element access by flat index or by (frame, row, column) of a 3-D array,
  // converted through double whatever the element type.
  double get(std::int64_t flatIndex) const;
  void set(std::int64_t flatIndex, double value);
  double at(std::int64_t frame, std::int64_t row, std::int64_t column) const;
  double at(std::int64_t row, std::int64_t column) const;

  NdArray copy() const;
  NdArray astype(DType type) const;  // float -> integer truncates toward zero
  NdArray reshaped(Shape shape) const;  // shares the buffer

  // Sub-array at index f of the first axis (a frame of a volume as rows x columns): a copy.
  NdArray frame(std::int64_t f) const;

  NdArray permuted(const std::vector<int>& axes) const;  // numpy transpose(axes)
  NdArray flipped(int axis) const;

  // Minimum / maximum ignoring NaN; empty when there is no finite-or-infinite value.
  std::optional<double> minValue() const;
  std::optional<double> maxValue() const;

  // Same type, shape and element values (NaN equals NaN).
  bool equals(const NdArray& other) const;
  bool operator==(const NdArray& other) const { return equals(other); }

  std::vector<double> toDoubles() const;

 private:
  enum class Init { Zeros, Unset, SharedZeros };
  NdArray(DType type, Shape shape, Init init);
  void checkType(DType wanted) const;
  // Called before every write: leaves the shared zeros for a buffer of its own.
  void ownBuffer() {
    if (sharedZeros_) leaveSharedZeros();
  }
  void leaveSharedZeros();
  [[noreturn]] static void throwSizeMismatch(std::size_t given, std::int64_t wanted);

  DType type_ = DType::Float64;
  Shape shape_;
  std::int64_t size_ = 0;
  std::shared_ptr<std::byte[]> buffer_;
  bool sharedZeros_ = false;  // buffer_ is the read-only block of sharedZeros
};

using NdArrayPtr = std::shared_ptr<const NdArray>;

}  // namespace varnel
