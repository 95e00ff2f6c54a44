// matio's variables as values (see MatValues.h).
#include "host/utils/MatValues.h"

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "host/utils/MatColumnMajor.h"
#include "host/utils/MatText.h"
#include "host/utils/MatioFile.h"

namespace varnel::fileio {

std::int64_t checkedCount(const Path& path, const matvar_t& v, bool compressedFile) {
  const std::string name = v.name ? v.name : "";
  std::int64_t count = 0;
  try {
    count = elementCount(shapeOf(v));
  } catch (const std::exception&) {
    fail(path, described("variable", name) + " has an impossible shape");
  }
  // One element fits any file: no look at the file for each of millions of numbers in a cell.
  if (count <= 1) return count;
  std::error_code ec;
  const auto fileBytes = static_cast<std::uint64_t>(std::filesystem::file_size(path, ec));
  const std::uint64_t ratio = compressedFile || v.compression != MAT_COMPRESSION_NONE ? 1032 : 1;
  if (!ec && static_cast<std::uint64_t>(count) / ratio > fileBytes)
    fail(path, described("variable", name) + " declares " + shapeText(shapeOf(v)) + " elements, more than the file holds");
  return count;
}

NdArray arrayOf(const Path& path, const matvar_t& v, DType type) {
  const Shape shape = shapeOf(v);
  const std::int64_t count = checkedCount(path, v, true);
  const std::size_t bytes = static_cast<std::size_t>(count) * dtypeSize(type);
  if (count > 0 && (!v.data || v.nbytes < bytes || static_cast<std::size_t>(v.data_size) != dtypeSize(type)))
    failMat(path, described("variable", v.name) + " holds less data than its shape " +
                      shapeText(shape));
  if (type == DType::Bool) {
    // Logical data arrives as bytes; any non-zero byte is true.
    NdArray bytesArray = fromColumnMajor(DType::UInt8, shape, v.data);
    NdArray out(DType::Bool, shape);
    const auto* b = bytesArray.data<std::uint8_t>();
    bool* o = out.data<bool>();
    for (std::int64_t i = 0; i < count; ++i) o[i] = b[i] != 0;
    return out;
  }
  return fromColumnMajor(type, shape, v.data);
}

namespace {

// Elements of a struct or cell variable, each `per` pointers long, checked
// against the pointers matio holds.
std::size_t elementsOf(const Path& path, const matvar_t& v, std::size_t per, const char* kind) {
  std::int64_t count = 0;
  try {
    count = elementCount(shapeOf(v));
  } catch (const std::exception&) {
    fail(path, described(kind, v.name) + " has an impossible shape");
  }
  const auto n = static_cast<std::size_t>(count);
  if (per > 0 && n > 0 && (!v.data || v.nbytes / sizeof(matvar_t*) / per < n))
    failMat(path, described(kind, v.name) + " is damaged");
  return n;
}

Value structOf(const Path& path, matvar_t* v, int depth) {
  const unsigned fields = Mat_VarGetNumberOfFields(v);
  if (fields == 0) return Dict{};
  char* const* names = Mat_VarGetStructFieldnames(v);
  const std::size_t count = elementsOf(path, *v, fields, "struct");
  if (!names)
    failMat(path, described("struct", v->name) + " is damaged");
  auto* const* items = static_cast<matvar_t* const*>(v->data);
  List elements(count, Value(Dict{}));
  for (std::size_t e = 0; e < count; ++e) {
    DictBuilder d;  // names that repeat keep the last field, as set() does
    for (unsigned f = 0; f < fields; ++f) d.set(names[f] ? names[f] : "", toValue(path, items[e * fields + f], depth + 1));
    elements[e].asDict() = d.take();
  }
  if (count == 1) return std::move(elements.front());
  return elements;
}

// Items of a cell at axis and beyond, as nested lists in row-major order:
// item (i0, i1, ...) sits at i0 + d0 * (i1 + d1 * ...) among the column-major cells.
Value cellItems(const Path& path, matvar_t* const* cells, const Shape& shape, std::size_t axis, std::int64_t offset,
                std::int64_t stride, int depth) {
  List items;
  items.reserve(static_cast<std::size_t>(shape[axis]));
  for (std::int64_t i = 0; i < shape[axis]; ++i) {
    const std::int64_t at = offset + i * stride;
    items.push_back(axis + 1 == shape.size()
                        ? toValue(path, cells[at], depth + 1)
                        : cellItems(path, cells, shape, axis + 1, at, stride * shape[axis], depth));
  }
  return items;
}

// A cell vector (at most one dimension longer than 1) is a flat list; any
// other cell nested lists over its whole shape, so that c{i,j} is [i][j].
Value cellOf(const Path& path, matvar_t* v, int depth) {
  const std::size_t count = elementsOf(path, *v, 1, "cell");
  auto* const* cells = static_cast<matvar_t* const*>(v->data);
  Shape shape = shapeOf(*v);
  if (std::count_if(shape.begin(), shape.end(), [](std::int64_t d) { return d > 1; }) <= 1 || count == 0)
    shape = {static_cast<std::int64_t>(count)};
  return cellItems(path, cells, shape, 0, 0, 1, depth);
}

}  // namespace

Value toValue(const Path& path, matvar_t* v, int depth) {
  ReadStop::check(path);
  if (!v) return {};
  if (depth > kMaxMatDepth) fail(path, kTooDeep);
  // An item of a cell or struct stored as an array element of no bytes is
  // MATLAB's [] (how it writes {1, []}): matio gives it no class and no
  // dimensions.
  if (v->class_type == MAT_C_EMPTY && v->rank == 0) return NdArray(DType::Float64, {0, 0});
  if (v->class_type == MAT_C_STRUCT) return structOf(path, v, depth);
  if (v->class_type == MAT_C_CELL) return cellOf(path, v, depth);
  if (v->class_type == MAT_C_CHAR) return charsOf(path, *v);
  std::optional<DType> type = numericType(*v);
  if (v->isLogical && !v->isComplex) type = DType::Bool;
  if (!type) return {};
  NdArray a = arrayOf(path, *v, *type);
  if (a.size() == 1) return scalarOf(std::move(a));
  return a;
}

void checkSizes(const Path& path, const matvar_t* v, bool hdf5, int depth) {
  ReadStop::check(path);
  if (!v) return;
  if (depth > kMaxMatDepth) fail(path, kTooDeep);
  checkedCount(path, *v, hdf5);
  if ((v->class_type != MAT_C_STRUCT && v->class_type != MAT_C_CELL) || !v->data) return;
  const std::size_t per = v->class_type == MAT_C_STRUCT ? Mat_VarGetNumberOfFields(const_cast<matvar_t*>(v)) : 1;
  const std::size_t children = v->nbytes / sizeof(matvar_t*);
  if (per == 0) return;
  auto* const* items = static_cast<matvar_t* const*>(v->data);
  for (std::size_t i = 0; i < children; ++i) checkSizes(path, items[i], hdf5, depth + 1);
}
}  // namespace varnel::fileio
