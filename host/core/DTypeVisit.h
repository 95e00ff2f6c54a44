#pragma once

#include <cstdint>
#include <stdexcept>

#include "host/core/NdArray.h"

namespace varnel {

// Calls f with a value of the C++ type of `type`, for code that works on any element type.
template <class F>
decltype(auto) visitDType(DType type, F&& f) {
  switch (type) {
    case DType::Bool: return f(bool{});
    case DType::UInt8: return f(std::uint8_t{});
    case DType::Int8: return f(std::int8_t{});
    case DType::UInt16: return f(std::uint16_t{});
    case DType::Int16: return f(std::int16_t{});
    case DType::UInt32: return f(std::uint32_t{});
    case DType::Int32: return f(std::int32_t{});
    case DType::UInt64: return f(std::uint64_t{});
    case DType::Int64: return f(std::int64_t{});
    case DType::Float32: return f(float{});
    case DType::Float64: return f(double{});
  }
  throw std::invalid_argument("unknown element type");
}

}  // namespace varnel
