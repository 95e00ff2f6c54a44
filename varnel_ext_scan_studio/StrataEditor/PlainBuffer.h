#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include <vtkAbstractArray.h>
#include <vtkSmartPointer.h>

#include "host/core/Parallel.h"

namespace scan_studio {

// Memory of malloc: made and filled on any thread, then handed whole to a
// VTK array on the thread that owns the scene (adoptBuffer), with no copy.
struct FreeMemory {
  void operator()(void* memory) const { std::free(memory); }
};
template <class T>
using PlainBuffer = std::unique_ptr<T[], FreeMemory>;

template <class T>
PlainBuffer<T> plainBuffer(std::int64_t count) {
  void* memory = std::malloc(static_cast<std::size_t>(count > 0 ? count : 1) * sizeof(T));
  if (!memory) throw std::bad_alloc();
  return PlainBuffer<T>(static_cast<T*>(memory));
}

namespace detail {
// Unmapping the megabytes of a large surface would hold up the window for a
// frame's share: the memory alone (no VTK object) is freed on a thread of its own.
inline void freeInBackground(void* memory) { varnel::releaseInBackground(PlainBuffer<char>(static_cast<char*>(memory))); }
}  // namespace detail

// A new VTK array of `size` values (`components` to a tuple) that takes over `values`.
template <class Array, class T>
vtkSmartPointer<Array> adoptBuffer(PlainBuffer<T> values, std::int64_t size, int components = 1) {
  constexpr std::int64_t kLarge = std::int64_t{1} << 20;
  auto array = vtkSmartPointer<Array>::New();
  array->SetNumberOfComponents(components);
  array->SetArray(values.release(), static_cast<vtkIdType>(size), 0, vtkAbstractArray::VTK_DATA_ARRAY_FREE);
  if (size * static_cast<std::int64_t>(sizeof(T)) >= kLarge) array->SetArrayFreeFunction(&detail::freeInBackground);
  return array;
}

}  // namespace scan_studio
