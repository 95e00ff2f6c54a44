// The tree road of v7.3 files: every object of the file visited, its
// arrays read and checked as the volume road reads them, its structs'
// members and field lists compared, its cells' items found, before and
// beside what matio reads (readCheckedHdf5Tree in FileIOInternal.h).
#include <hdf5.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "host/utils/FileIO.h"
#include "host/utils/FileIOInternal.h"
#include "host/utils/Mat73Chunks.h"
#include "host/utils/Mat73GlobalHeap.h"
#include "host/utils/Mat73Hdf5.h"
#include "host/utils/Mat73Layout.h"
#include "host/utils/Mat73Text.h"
#include "host/utils/Mat73Variables.h"
#include "host/utils/MatColumnMajor.h"
#include "host/utils/MatText.h"
#include "host/utils/MatValues.h"
#include "host/utils/MatioFile.h"

namespace varnel::fileio {

namespace {

// The members of a group, by name as h5py lists them.
std::vector<std::string> membersOf(const Path& path, const std::string& name, hid_t group) {
  std::vector<std::string> members;
  hsize_t at = 0;
  if (H5Literate(
          group, H5_INDEX_NAME, H5_ITER_INC, &at,
          [](hid_t, const char* member, const H5L_info_t*, void* out) -> herr_t {
            static_cast<std::vector<std::string>*>(out)->push_back(member);
            return 0;
          },
          &members) < 0)
    fail(path, "damaged: the members of " + named("group", name) + " cannot be listed (" + hdf5Message() + ")");
  return members;
}

// A struct's MATLAB_fields in its order: variable-length lists of one-byte
// characters as MATLAB and matio write them (matioReads), or fixed-length
// strings as numpy's bytes are written; nothing when it is absent. A list
// that is there but cannot be read (its heap damaged, say) is damage: the
// struct's members in another order are no reading of it.
std::optional<std::vector<std::string>> fieldList(const Path& path, const std::string& name, hid_t group,
                                                  bool& matioReads) {
  matioReads = true;
  if (!hasAttribute(group, "MATLAB_fields")) return std::nullopt;
  const auto damaged = [&](const std::string& why) -> std::optional<std::vector<std::string>> {
    fail(path, "damaged: the field list of " + named("struct", name) + " " + why);
  };
  H5Handle attribute(H5Aopen(group, "MATLAB_fields", H5P_DEFAULT), H5Aclose);
  H5Handle space(attribute ? H5Aget_space(attribute.get()) : -1, H5Sclose);
  H5Handle type(attribute ? H5Aget_type(attribute.get()) : -1, H5Tclose);
  if (!space || !type) return damaged("cannot be read (" + hdf5Message() + ")");
  const hssize_t count = H5Sget_simple_extent_npoints(space.get());
  const H5T_class_t kind = H5Tget_class(type.get());
  matioReads = kind == H5T_VLEN;
  // Each name takes 16 bytes of the file at least (a fixed-length one its size).
  const std::size_t each = kind == H5T_STRING ? std::max<std::size_t>(H5Tget_size(type.get()), 1) : 16;
  if (count < 0 || std::cmp_greater(count, ReadOnlyFile(path).size() / each))
    return damaged("declares more names than the file holds");
  std::vector<std::string> names;
  if (kind == H5T_STRING && H5Tis_variable_str(type.get()) <= 0) {
    // Read in its own type: converting it to another padding would cut it.
    std::string bytes(static_cast<std::size_t>(count) * each, '\0');
    if (H5Aread(attribute.get(), type.get(), bytes.data()) < 0) return damaged("cannot be read (" + hdf5Message() + ")");
    for (std::size_t at = 0; at < bytes.size(); at += each) {
      const std::string stored = bytes.substr(at, each);
      const std::size_t end = std::min(stored.find('\0'), stored.size());
      if (stored.find_first_not_of('\0', end) != std::string::npos) return damaged("holds bytes after a name's end");
      names.push_back(stored.substr(0, end));
    }
    return names;
  }
  if (kind != H5T_VLEN) return damaged("is not a list of names");
  // Lists of one-byte strings (null-terminated, or null-padded as numpy's
  // bytes are) or of bytes. Strings are read in their own type: a
  // null-padded character converted to a null-terminated one of size 1
  // becomes its terminator.
  H5Handle stored(H5Tget_super(type.get()), H5Tclose);
  H5Handle character(stored && H5Tget_class(stored.get()) == H5T_STRING ? H5Tcopy(stored.get()) : H5Tcopy(H5T_NATIVE_SCHAR),
                     H5Tclose);
  if (!character || H5Tget_size(stored.get()) != 1 || H5Tset_size(character.get(), 1) < 0)
    return damaged("is not a list of names");
  if (const std::optional<std::string> why = damagedHeapOf(path, group, "MATLAB_fields", static_cast<std::uint64_t>(count)))
    return damaged(*why);
  H5Handle memory(H5Tvlen_create(character.get()), H5Tclose);
  std::vector<hvl_t> lists(static_cast<std::size_t>(count));
  const auto deadline = heapReadDeadline(group);
  if (!memory || H5Aread(attribute.get(), memory.get(), lists.data()) < 0)
    return damaged("cannot be read (" + hdf5Message() + ")");
  for (const hvl_t& l : lists) names.emplace_back(static_cast<const char*>(l.p), l.p ? l.len : 0);
  H5Dvlen_reclaim(memory.get(), space.get(), H5P_DEFAULT, lists.data());
  return names;
}

// A chunked dataset read whole through HDF5, here or by matio (HDF5 gives a
// chunk its index cannot find as the fill value): its filters ones this
// HDF5 has, its chunks no larger than memory allows HDF5 to hold, and every
// chunk located (at every rank as the volume road locates them) and
// unfiltering whole.
void requireChunksReadable(const Path& path, const std::string& name, hid_t data) {
  const auto damaged = [&](const std::string& what) { fail(path, "damaged: " + named("variable", name) + " " + what); };
  H5Handle create(H5Dget_create_plist(data), H5Pclose);
  if (!create) damaged("cannot be read (" + hdf5Message() + ")");
  if (H5Pget_layout(create.get()) != H5D_CHUNKED) return;
  if (filtersOf(create.get()) == Filters::Unusable)
    fail(path, named("variable", name) + " uses " + missingFilter(create.get()) + ", which this reader does not support");
  requireChunksFitMemory(path, name, data);
  const auto misstated = [&] { damaged("has a chunk whose stored size its index misstates"); };
  const NdArray located = locateChunks(path, name, {damaged, [&] { failUnstored(path, name); }, misstated});
  requireChunksUnfilterWhole(path, data, located, damaged);
}

// A number stored as one element of no dimensions (as h5py writes a Python
// float): as the tree gives a 1x1 array. Its one element must be stored.
Value hdf5Scalar(const Path& path, const std::string& name, hid_t data, const Hdf5Dataset& d) {
  const auto damaged = [&](const std::string& what) { fail(path, "damaged: " + named("variable", name) + " " + what); };
  const DType type = d.logical ? DType::UInt8 : *d.type;
  if (H5Dget_storage_size(data) != dtypeSize(type)) failUnstored(path, name, "its value");
  NdArray one(type, {1, 1});
  if (H5Dread(data, nativeType(type), H5S_ALL, H5S_ALL, H5P_DEFAULT, one.bytes()) < 0)
    damaged("cannot be read (" + hdf5Message() + ")");
  if (d.logical) return one.get(0) != 0;
  return scalarOf(std::move(one));
}

// A numeric or logical array marked empty: its data is its MATLAB shape,
// as unsigned 64-bit extents of which one at least is 0.
NdArray emptyArray(const Path& path, const std::string& name, hid_t data, DType type) {
  const auto damaged = [&](const std::string& what) { fail(path, "damaged: " + named("variable", name) + " " + what); };
  H5Handle space(H5Dget_space(data), H5Sclose);
  H5Handle stored(H5Dget_type(data), H5Tclose);
  const hssize_t rank = space ? H5Sget_simple_extent_npoints(space.get()) : -1;
  if (!stored || !storedAs(stored.get(), DType::UInt64) || rank < 2 || rank > 32 ||
      H5Dget_storage_size(data) != static_cast<hsize_t>(rank) * 8)
    damaged("is marked empty but does not store its shape");
  std::vector<std::uint64_t> extents(static_cast<std::size_t>(rank));
  if (H5Dread(data, H5T_NATIVE_UINT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, extents.data()) < 0)
    damaged("cannot be read (" + hdf5Message() + ")");
  if (std::find(extents.begin(), extents.end(), 0) == extents.end() ||
      std::any_of(extents.begin(), extents.end(), [](std::uint64_t e) { return !std::in_range<std::int64_t>(e); }))
    damaged("is marked empty but declares elements");
  return NdArray(type, Shape(extents.begin(), extents.end()));
}

// A numeric or logical array of one dimension or of more than three read
// whole through HDF5, once every byte of it is found stored (HDF5 gives
// data it cannot find as the fill value): as matio's tree gives it, in
// MATLAB's shape (a vector of one dimension as h5py gives it), a 1x1x1x1
// array a number or a bool.
Value wholeArray(const Path& path, const std::string& name, hid_t data, const Hdf5Dataset& d) {
  const auto damaged = [&](const std::string& what) { fail(path, "damaged: " + named("variable", name) + " " + what); };
  const DType type = d.logical ? DType::UInt8 : *d.type;
  const std::uint64_t bytes = static_cast<std::uint64_t>(elementCount(d.shape)) * dtypeSize(type);
  const ReadOnlyFile source(path);
  if (bytes / kMostDeflateRatio > source.size())
    damaged("declares " + shapeText(d.shape) + " (" + std::to_string(bytes) + " bytes), more than the file's " +
            std::to_string(source.size()) + " bytes can hold");
  requireMemoryFor(path, named("variable", name), type, d.shape);
  requireChunksReadable(path, name, data);
  H5Handle create(H5Dget_create_plist(data), H5Pclose);
  if (create && H5Pget_layout(create.get()) != H5D_CHUNKED) {
    if (H5Dget_storage_size(data) != bytes) failUnstored(path, name);
    requireContiguousApart(data, bytes, damaged);
  }
  // HDF5's row-major order of the reversed axes is MATLAB's column-major one.
  std::vector<std::byte> stored(static_cast<std::size_t>(bytes));
  if (H5Dread(data, nativeType(type), H5S_ALL, H5S_ALL, H5P_DEFAULT, stored.data()) < 0)
    damaged("cannot be read (" + hdf5Message() + ")");
  NdArray a = fromColumnMajor(type, d.shape, stored.data());
  if (d.logical) {
    NdArray bits(DType::Bool, a.shape());
    for (std::int64_t i = 0; i < a.size(); ++i) bits.data<bool>()[i] = a.data<std::uint8_t>()[i] != 0;
    a = std::move(bits);
  }
  return a.size() == 1 ? scalarOf(std::move(a)) : Value(std::move(a));
}

// Where a cell's items lie, in MATLAB's column-major order: the addresses
// of the objects its references name.
std::vector<haddr_t> cellItems(const Path& path, const std::string& name, hid_t data, std::int64_t count) {
  const auto damaged = [&](const std::string& what) { fail(path, "damaged: " + named("variable", name) + " " + what); };
  H5Handle stored(H5Dget_type(data), H5Tclose);
  H5Handle create(H5Dget_create_plist(data), H5Pclose);
  if (!stored || H5Tequal(stored.get(), H5T_STD_REF_OBJ) <= 0) damaged("is not stored as its class cell says");
  // Each item is a reference of 8 bytes stored, none allocated for more.
  const ReadOnlyFile source(path);
  if (std::cmp_greater(count, source.size() / sizeof(hobj_ref_t)))
    damaged("declares more items than the file's " + std::to_string(source.size()) + " bytes can hold");
  if (create && H5Pget_layout(create.get()) != H5D_CHUNKED &&
      H5Dget_storage_size(data) != static_cast<hsize_t>(count) * sizeof(hobj_ref_t))
    failUnstored(path, name, "its items");
  std::vector<hobj_ref_t> items(static_cast<std::size_t>(count));
  if (H5Dread(data, H5T_STD_REF_OBJ, H5S_ALL, H5S_ALL, H5P_DEFAULT, items.data()) < 0)
    damaged("cannot be read (" + hdf5Message() + ")");
  return {items.begin(), items.end()};
}

// A cell's items (column-major) as matio's tree gives them: a cell vector
// (at most one dimension longer than 1) a flat list, any other nested lists
// over its whole shape, so that c{i,j} is [i][j].
Value cellOf(const std::vector<Value>& items, Shape shape) {
  if (std::count_if(shape.begin(), shape.end(), [](std::int64_t d) { return d > 1; }) <= 1)
    shape = {static_cast<std::int64_t>(items.size())};
  const std::function<Value(std::size_t, std::int64_t, std::int64_t)> nested = [&](std::size_t axis, std::int64_t offset,
                                                                                   std::int64_t stride) -> Value {
    List list;
    for (std::int64_t i = 0; i < shape[axis]; ++i) {
      const std::int64_t at = offset + i * stride;
      list.push_back(axis + 1 == shape.size() ? items[static_cast<std::size_t>(at)] : nested(axis + 1, at, stride * shape[axis]));
    }
    return list;
  };
  return nested(0, 0, 1);
}

// What the tree road learns of a v7.3 file by itself: every numeric,
// logical or char array read and checked as the volume road reads it, by
// the path of its dataset, the members of its structs, its cells' items,
// and the variables at its root.
struct CheckedTree {
  const Path& path;
  const std::function<VolumeReader(DType)>& readerFor;
  std::map<std::string, Value> arrays;                      // numbers, char arrays as texts, empty cells
  std::map<std::string, std::vector<std::string>> structs;  // plain structs' members
  struct Cell {
    Shape shape;
    std::vector<haddr_t> items;
  };
  std::map<std::string, Cell> cells;
  std::vector<std::string> roots;
  // Further names of objects (hard links to one object) -> the name visited.
  std::map<std::string, std::string> aliases;
  std::map<haddr_t, std::string> objects;  // the name each object was visited under
  // The first struct whose field list matio misreads: matio reads any as
  // variable-length lists, into records of a length and a pointer each; one
  // stored otherwise (fixed-length strings, say) gives it lengths and
  // addresses made of the names' bytes.
  std::optional<std::string> misreadFieldList;

  void visit(hid_t file, const std::string& name) {
    H5Handle object(H5Oopen(file, name.c_str(), H5P_DEFAULT), H5Oclose);
    if (!object) fail(path, "damaged: " + named("object", name) + " cannot be opened (" + hdf5Message() + ")");
    if (H5Iget_type(object.get()) == H5I_GROUP) {
      if (name == ".")
        roots = variableNames(path, object.get());
      else
        visitGroup(name, object.get());
      return;
    }
    if (H5Iget_type(object.get()) != H5I_DATASET) return;
    const Hdf5Dataset d = describeHdf5Dataset(path, name, object.get());
    if (d.empty || d.emptyText || d.emptyCell) {
      const NdArray empty = emptyArray(path, name, object.get(), d.empty.value_or(DType::Float64));
      // As the v5 road reads them: an empty text of two dimensions is "",
      // of more none; an empty cell an empty list.
      if (d.emptyText)
        arrays[name] = empty.ndim() == 2 ? Value(std::string()) : Value();
      else if (d.emptyCell)
        arrays[name] = List{};
      else
        arrays[name] = empty;
      return;
    }
    if (d.hdf5Text) {
      arrays[name] = hdf5Text(path, name, file, object.get());
      return;
    }
    if (d.shape.empty() && (d.type || d.logical)) {
      arrays[name] = hdf5Scalar(path, name, object.get(), d);
      return;
    }
    if (elementCount(d.shape) == 0) return;
    if ((d.type || d.logical) && (d.shape.size() == 1 || d.shape.size() > 3)) {
      // matio reads a logical array that MATLAB_int_decode does not mark as
      // nothing, and any array whose class is null-padded. A vector of one
      // dimension is as other tools write it (h5py a numpy vector).
      arrays[name] = wholeArray(path, name, object.get(), d);
      return;
    }
    const bool chars = d.text && (*d.text == DType::UInt16 || *d.text == DType::UInt8 || *d.text == DType::Int8);
    if ((!d.type && !d.logical && !chars) || d.shape.size() < 2 || d.shape.size() > 3) {
      // What matio reads of other classes, and text of other ranks, are
      // left to matio, every chunk found first: a chunk index could
      // mislead it. A cell's references are read here too, so that its
      // items are read as the rest of the tree.
      requireChunksReadable(path, name, object.get());
      if (d.cell) cells[name] = {d.shape, cellItems(path, name, object.get(), elementCount(d.shape))};
      return;
    }
    const DType type = chars ? *d.text : d.logical ? DType::UInt8 : *d.type;
    Hdf5Volume stored = readHdf5Volume(path, name, type, d.shape, readerFor(type));
    NdArray a = std::holds_alternative<ChunkTable>(stored) ? readChunkTable(path, std::get<ChunkTable>(stored))
                                                             : std::move(std::get<NdArray>(stored));
    if (a.shape() != d.shape) fail(path, "damaged: " + named("variable", name) + " cannot be read");
    if (chars) {
      // matio reads a char array of three dimensions as nothing.
      if (a.ndim() == 2) arrays[name] = textOfCodeUnits(path, name, a);
      return;
    }
    if (d.logical) {
      NdArray bits(DType::Bool, a.shape());
      for (std::int64_t i = 0; i < a.size(); ++i) bits.data<bool>()[i] = a.data<std::uint8_t>()[i] != 0;
      a = std::move(bits);
    }
    // As matio's tree gives them: a 1x1 array is a number or a bool.
    arrays[name] = a.size() == 1 ? scalarOf(std::move(a)) : Value(std::move(a));
  }

  // A struct (a group of class struct, or of none) is its members, whatever
  // its field list says, unless that list names others: then one of the
  // two is damaged. Other classes of group (sparse arrays, objects) are
  // left to matio.
  void visitGroup(const std::string& name, hid_t group) {
    const std::optional<std::string> className = matlabClassOf(group);
    if (className && *className != "struct") {
      const bool known = classType(*className) || *className == "cell" || *className == "function_handle" ||
                         hasAttribute(group, "MATLAB_object_decode") || hasAttribute(group, "MATLAB_sparse");
      if (!known) fail(path, "damaged: " + named("variable", name) + " has " + classText(*className));
      return;
    }
    std::vector<std::string> members = membersOf(path, name, group);
    bool matioReads = true;
    if (const auto listed = fieldList(path, name, group, matioReads)) {
      std::vector<std::string> sorted = *listed;
      std::sort(sorted.begin(), sorted.end());
      if (sorted != members) fail(path, "damaged: " + named("struct", name) + " lists fields other than its members");
      members = *listed;  // in the order the struct gives them
    }
    if (!matioReads && !misreadFieldList) misreadFieldList = name;
    structs[name] = std::move(members);
  }

  // The name an object was visited under, of any of its names.
  const std::string& visitedName(const std::string& name) const {
    const auto alias = aliases.find(name);
    return alias == aliases.end() ? name : alias->second;
  }

  // The objects a struct or cell holds, by the names they were visited under.
  std::vector<std::string> partsOf(const std::string& name) const {
    std::vector<std::string> parts;
    if (const auto it = structs.find(name); it != structs.end())
      for (const std::string& field : it->second) parts.push_back(visitedName(name + "/" + field));
    if (const auto it = cells.find(name); it != cells.end())
      for (const haddr_t address : it->second.items)
        if (const auto item = objects.find(address); item != objects.end()) parts.push_back(item->second);
    return parts;
  }

  // A hard link or a reference may make a struct or cell hold itself: a
  // value without end, which matio would read until its stack ran out.
  void requireNoReferenceCycle() const {
    enum class Mark { Open, Done };
    std::map<std::string, Mark> marks;
    std::vector<std::string> starts;
    for (const auto& [name, members] : structs) starts.push_back(name);
    for (const auto& [name, cell] : cells) starts.push_back(name);
    for (const std::string& start : starts) {
      if (marks.contains(start)) continue;
      // Depth first without recursion: a chain of nested cells may be long.
      std::vector<std::pair<std::string, std::vector<std::string>>> stack;
      stack.emplace_back(start, partsOf(start));
      marks[start] = Mark::Open;
      while (!stack.empty()) {
        auto& [name, parts] = stack.back();
        if (parts.empty()) {
          marks[name] = Mark::Done;
          stack.pop_back();
          continue;
        }
        const std::string part = std::move(parts.back());
        parts.pop_back();
        if (const auto mark = marks.find(part); mark != marks.end()) {
          if (mark->second == Mark::Open)
            fail(path, "damaged: " + named(cells.contains(part) ? "cell" : "struct", part) + " holds itself");
          continue;
        }
        if (!structs.contains(part) && !cells.contains(part)) continue;
        marks[part] = Mark::Open;
        stack.emplace_back(part, partsOf(part));
      }
    }
  }

  // The value at name read here alone, without matio: checked arrays, texts
  // and structs of them. Nothing when any part of it is left to matio.
  std::optional<Value> ownValue(const std::string& linkName) const {
    const std::string& name = visitedName(linkName);
    if (const auto it = arrays.find(name); it != arrays.end()) return it->second;
    if (const auto cell = cells.find(name); cell != cells.end()) {
      std::vector<Value> items;
      for (const haddr_t address : cell->second.items) {
        const auto item = objects.find(address);
        std::optional<Value> value = item == objects.end() ? std::nullopt : ownValue(item->second);
        if (!value) return std::nullopt;
        items.push_back(std::move(*value));
      }
      return cellOf(items, cell->second.shape);
    }
    const auto it = structs.find(name);
    if (it == structs.end()) return std::nullopt;
    // A struct's members are its links, each name once.
    Dict fields;
    for (const std::string& field : it->second) {
      std::optional<Value> value = ownValue(name + "/" + field);
      if (!value) return std::nullopt;
      fields.appendNew(field, std::move(*value));
    }
    return Value(std::move(fields));
  }

  // The value of what matio read at name: each part read here taken as it
  // was read here, only the rest (complex and sparse arrays, objects) as
  // matio gives it. matio's reading of what is read here is not used: it
  // reads a logical array MATLAB_int_decode does not mark as nothing.
  Value valueOf(const std::string& linkName, matvar_t* v, int depth) const {
    if (std::optional<Value> own = ownValue(linkName)) return std::move(*own);
    const std::string& name = visitedName(linkName);
    if (!v || depth > 256) return toValue(path, v, depth);
    if (const auto it = structs.find(name); it != structs.end() && v->class_type == MAT_C_STRUCT) {
      const unsigned count = Mat_VarGetNumberOfFields(v);
      char* const* names = Mat_VarGetStructFieldnames(v);
      std::vector<std::string> read(names, names + (names ? count : 0)), members = it->second;
      std::sort(read.begin(), read.end());
      std::sort(members.begin(), members.end());
      if (elementCount(shapeOf(*v)) != 1) return toValue(path, v, depth);  // a struct array
      if (read != members) fail(path, "damaged: " + named("struct", name) + " cannot be read whole");
      Dict fields;
      for (const std::string& field : it->second)
        fields.appendNew(field, valueOf(name + "/" + field, Mat_VarGetStructField(v, const_cast<char*>(field.c_str()), MAT_BY_NAME, 0),
                                        depth + 1));
      return Value(std::move(fields));
    }
    if (const auto cell = cells.find(name); cell != cells.end() && v->class_type == MAT_C_CELL) {
      const std::vector<haddr_t>& addresses = cell->second.items;
      if (!v->data || v->nbytes / sizeof(matvar_t*) != addresses.size())
        fail(path, "damaged: " + named("cell", name) + " cannot be read whole");
      auto* const* read = static_cast<matvar_t* const*>(v->data);
      std::vector<Value> items;
      for (std::size_t i = 0; i < addresses.size(); ++i) {
        const auto item = objects.find(addresses[i]);
        items.push_back(item == objects.end() ? toValue(path, read[i], depth + 1) : valueOf(item->second, read[i], depth + 1));
      }
      return cellOf(items, cell->second.shape);
    }
    return toValue(path, v, depth);
  }
};

// Every link of the file, depth first in name order as HDF5's own visit
// lists them, each object's links listed once, under its first name. HDF5's
// visit follows a link back to a group it is in for ever (it notes only
// objects that count several links, and a damaged count hides one): here a
// link to a group the walk is inside is refused as the cycle it is.
struct Hdf5Link {
  std::string name;
  H5L_type_t type;
  haddr_t address;  // of a hard link's object
  bool first;       // the object's first name: its own links follow
};

class LinkWalk {
 public:
  explicit LinkWalk(const Path& path) : path_(path) {}

  std::vector<Hdf5Link> walk(hid_t file) {
    H5O_info_t root{};
    if (H5Oget_info2(file, &root, H5O_INFO_BASIC) < 0)
      fail(path_, "damaged: its objects cannot be listed (" + hdf5Message() + ")");
    visited_.insert(root.addr);
    within_.emplace_back(root.addr, "/");
    listGroup(file, "");
    return std::move(links_);
  }

 private:
  // Deeper than any file MATLAB writes, far short of the stack's end.
  static constexpr std::size_t kMostDepth = 256;

  void listGroup(hid_t group, const std::string& prefix) {
    std::vector<std::pair<std::string, H5L_info_t>> members;
    hsize_t at = 0;
    if (H5Literate(
            group, H5_INDEX_NAME, H5_ITER_INC, &at,
            [](hid_t, const char* name, const H5L_info_t* info, void* out) -> herr_t {
              static_cast<std::vector<std::pair<std::string, H5L_info_t>>*>(out)->emplace_back(name, *info);
              return 0;
            },
            &members) < 0)
      fail(path_, "damaged: its objects cannot be listed (" + hdf5Message() + ")");
    for (const auto& [member, info] : members) {
      const std::string name = prefix.empty() ? member : prefix + "/" + member;
      if (info.type != H5L_TYPE_HARD) {
        links_.push_back({name, info.type, HADDR_UNDEF, false});
        continue;
      }
      const haddr_t address = info.u.address;
      const auto cycle = std::find_if(within_.begin(), within_.end(), [&](const auto& w) { return w.first == address; });
      if (cycle != within_.end())
        fail(path_, "damaged: " + named("group", cycle->second) + " holds a link back to itself (" + named("link", name) + ")");
      const bool first = visited_.insert(address).second;
      links_.push_back({name, info.type, address, first});
      if (!first) continue;
      H5O_info_t object{};
      // Its header only: a dataset's layout is not decoded (newerHdf5Format
      // walks files whose layout this HDF5 cannot read).
      if (H5Oget_info_by_name2(group, member.c_str(), &object, H5O_INFO_BASIC, H5P_DEFAULT) < 0) {
        H5Handle opened(H5Oopen(group, member.c_str(), H5P_DEFAULT), H5Oclose);  // for HDF5's message naming it
        fail(path_, "damaged: " + named("object", name) + " cannot be opened (" + hdf5Message() + ")");
      }
      if (object.type != H5O_TYPE_GROUP) continue;
      if (within_.size() >= kMostDepth)
        fail(path_, "holds groups nested deeper than " + std::to_string(kMostDepth) + " levels, more than this reader reads");
      H5Handle inner(H5Gopen2(group, member.c_str(), H5P_DEFAULT), H5Gclose);
      if (!inner) fail(path_, "damaged: " + named("group", name) + " cannot be opened (" + hdf5Message() + ")");
      within_.emplace_back(address, name);
      listGroup(inner.get(), name);
      within_.pop_back();
    }
  }

  const Path& path_;
  std::vector<Hdf5Link> links_;
  std::set<haddr_t> visited_;
  std::vector<std::pair<haddr_t, std::string>> within_;  // the groups being listed, outermost first
};

// Every object of the file visited into tree, after its links are checked.
void walkHdf5Tree(CheckedTree& tree) {
  const Path& path = tree.path;
  H5Handle file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
  if (!file) fail(path, "not a MAT file or damaged (" + hdf5Message() + ")");
  const std::vector<Hdf5Link> links = LinkWalk(path).walk(file.get());
  // Links anywhere, not only among the variables: a struct's field may be
  // one. A variable's name, or a name within one (a struct's field), that
  // is not UTF-8 would be read as another name: a record's "flip" as a
  // field that no record has.
  for (const Hdf5Link& link : links) {
    if (isUtf8(link.name)) continue;
    const auto slash = link.name.find('/');
    fail(path, "damaged: " + (slash == std::string::npos ? std::string(kNameNotUtf8)
                                                         : "a name inside " + named("variable", link.name.substr(0, slash)) +
                                                               " is not UTF-8 text"));
  }
  for (const Hdf5Link& link : links)
    if (link.type != H5L_TYPE_HARD)
      fail(path, named("variable", link.name) + " is " + linkKind(link.type) + ", which MAT files never hold");
  tree.visit(file.get(), ".");
  for (const Hdf5Link& link : links) {
    if (!link.first) continue;
    tree.objects.emplace(link.address, link.name);
    // What MATLAB keeps for objects has classes of its own.
    if (!link.name.starts_with("#subsystem#")) tree.visit(file.get(), link.name);
  }
  // An object is visited once, under the first of its names.
  for (const Hdf5Link& link : links)
    if (const auto it = tree.objects.find(link.address); !link.first && it != tree.objects.end())
      tree.aliases.emplace(link.name, it->second);
  tree.requireNoReferenceCycle();
}

// The version of the layout message (a dataset's layout) in the version 2
// object header ("OHDR") at offset of the file, when it holds one.
std::optional<int> layoutVersionAt(const ReadOnlyFile& file, std::uint64_t offset) {
  std::string header(4096, '\0');
  header.resize(static_cast<std::size_t>(std::min<std::uint64_t>(header.size(), file.size() - std::min(offset, file.size()))));
  if (header.size() < 8 || !file.read(offset, header.size(), reinterpret_cast<std::byte*>(header.data())) ||
      !header.starts_with("OHDR") || header[4] != 2)
    return std::nullopt;
  const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(header[at]); };
  const std::uint8_t flags = byte(5);
  std::size_t at = 6 + ((flags & 0x20) ? 16 : 0) + ((flags & 0x10) ? 4 : 0);
  const std::size_t width = std::size_t{1} << (flags & 3);
  if (at + width > header.size()) return std::nullopt;
  std::uint64_t chunk = 0;
  for (std::size_t i = 0; i < width; ++i) chunk |= std::uint64_t{byte(at + i)} << (8 * i);
  at += width;
  const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(at + chunk, header.size()));
  // Messages: type (1 byte), size (2), flags (1), a creation order (2) when tracked, then its data.
  for (const std::size_t head = (flags & 0x04) ? 6 : 4; at + head < end;) {
    const std::size_t size = byte(at + 1) | std::size_t{byte(at + 2)} << 8;
    if (byte(at) == 8) return byte(at + head);
    at += head + size;
  }
  return std::nullopt;
}

// The variables the tree reads without matio, every one of them; nothing
// when matio must read some, which refuses the field lists matio misreads.
std::optional<Dict> variablesWithoutMatio(const CheckedTree& tree) {
  // matio misreads classes stored as other tools write them.
  Dict own;
  for (const std::string& name : tree.roots)
    if (std::optional<Value> value = tree.ownValue(name)) own.appendNew(name, std::move(*value));
  if (std::cmp_equal(own.size(), tree.roots.size())) return own;
  if (tree.misreadFieldList)
    fail(tree.path, named("struct", *tree.misreadFieldList) + " keeps its field names in a form MAT files never hold");
  return std::nullopt;
}

}  // namespace

Dict readCheckedHdf5Tree(const Path& path, const std::function<VolumeReader(DType)>& readerFor, mat_t* mat) {
  quietHdf5();
  CheckedTree tree{path, readerFor, {}, {}, {}, {}, {}, {}, {}};
  walkHdf5Tree(tree);
  if (std::optional<Dict> own = variablesWithoutMatio(tree)) return std::move(*own);
  // matio reads the variables not read here whole; sizes first, from the
  // headers alone: matio allocates what a variable declares before it
  // finds the data missing.
  Dict variables;
  for (const std::string& name : tree.roots) {
    if (std::optional<Value> own = tree.ownValue(name)) {
      variables.appendNew(name, std::move(*own));
      continue;
    }
    const MatVar info{Mat_VarReadInfo(mat, name.c_str())};
    if (!info) failMat(path, "damaged: " + named("variable", name) + " cannot be read");
    checkSizes(path, info.get(), true, 0);
    const MatVar v{Mat_VarRead(mat, name.c_str())};
    if (!v || !lastMatMessage.empty()) failMat(path, "damaged: " + named("variable", name) + " cannot be read");
    variables.appendNew(name, tree.valueOf(name, v.get(), 0));
  }
  return variables;
}

std::optional<std::string> newerHdf5Format(const Path& path) {
  // The versions this HDF5 reads at most.
  constexpr int kSuperblock = 3, kLayout = 4;
  const ReadOnlyFile file(path);
  // The superblock follows the user block, of 512 bytes or a power of two more.
  std::optional<std::uint64_t> userBlock;
  for (std::uint64_t at = 0; !userBlock && at + 9 <= file.size(); at = at == 0 ? 512 : at * 2) {
    char head[9] = {};
    if (file.read(at, sizeof head, reinterpret_cast<std::byte*>(head)) && std::memcmp(head, "\x89HDF\r\n\x1a\n", 8) == 0) {
      if (static_cast<std::uint8_t>(head[8]) > kSuperblock)
        return "written by a newer HDF5 (superblock version " + std::to_string(static_cast<std::uint8_t>(head[8])) +
               "); not readable here";
      userBlock = at;
    }
  }
  if (!userBlock) return std::nullopt;
  quietHdf5();
  H5Handle opened(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
  if (!opened) return std::nullopt;
  try {
    for (const Hdf5Link& link : LinkWalk(path).walk(opened.get()))
      if (const std::optional<int> layout = link.first ? layoutVersionAt(file, *userBlock + link.address) : std::nullopt;
          layout && *layout > kLayout)
        return "written by a newer HDF5 (layout version " + std::to_string(*layout) + "); not readable here";
  } catch (const FileReadError&) {
  }
  return std::nullopt;
}

}  // namespace varnel::fileio
