// The tree road of v7.3 files: every object of the file visited, its
// arrays read and checked as the volume road reads them, its structs'
// members and field lists compared, its cells' items found, before and
// beside what matio reads (readCheckedHdf5Tree in FileIOInternal.h). The
// variable list walks the same objects without their data (checkHdf5Tree),
// so that both decide alike whether matio reads the file.
#include <hdf5.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "host/utils/FileIOInternal.h"
#include "host/utils/Mat73Chunks.h"
#include "host/utils/Mat73Hdf5.h"
#include "host/utils/Mat73Layout.h"
#include "host/utils/Mat73Text.h"
#include "host/utils/Mat73Variables.h"
#include "host/utils/MatText.h"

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

// A struct's MATLAB_fields (variable-length lists of characters, as MATLAB
// writes them); nothing when it is absent or cannot be read.
std::optional<std::vector<std::string>> fieldList(hid_t group) {
  if (!hasAttribute(group, "MATLAB_fields")) return std::nullopt;
  H5Handle attribute(H5Aopen(group, "MATLAB_fields", H5P_DEFAULT), H5Aclose);
  H5Handle space(attribute ? H5Aget_space(attribute.get()) : -1, H5Sclose);
  H5Handle type(attribute ? H5Aget_type(attribute.get()) : -1, H5Tclose);
  if (!space || !type || H5Tget_class(type.get()) != H5T_VLEN) return std::nullopt;
  const hssize_t count = H5Sget_simple_extent_npoints(space.get());
  if (count < 0 || count > 65536) return std::nullopt;
  // Lists of one-byte strings (as MATLAB and matio write them, null-terminated,
  // or null-padded as numpy's bytes are) or of bytes. Strings are read in
  // their own type: a null-padded character converted to a null-terminated
  // one of size 1 becomes its terminator.
  H5Handle stored(H5Tget_super(type.get()), H5Tclose);
  H5Handle character(stored && H5Tget_class(stored.get()) == H5T_STRING ? H5Tcopy(stored.get()) : H5Tcopy(H5T_NATIVE_SCHAR),
                     H5Tclose);
  if (!character || H5Tget_size(stored.get()) != 1 || H5Tset_size(character.get(), 1) < 0) return std::nullopt;
  H5Handle memory(H5Tvlen_create(character.get()), H5Tclose);
  std::vector<hvl_t> lists(static_cast<std::size_t>(count));
  const auto deadline = heapReadDeadline(group);
  if (!memory || H5Aread(attribute.get(), memory.get(), lists.data()) < 0) return std::nullopt;
  std::vector<std::string> names;
  for (const hvl_t& l : lists) names.emplace_back(static_cast<const char*>(l.p), l.p ? l.len : 0);
  H5Dvlen_reclaim(memory.get(), space.get(), H5P_DEFAULT, lists.data());
  return names;
}

// A chunked dataset the checked reader leaves to matio, which reads it
// through HDF5 (and HDF5 gives a chunk its index cannot find as the fill
// value): one of another class than numbers and text (anyClass: a cell's
// references, say) of up to three dimensions must have every chunk found;
// any other (a vector of numbers, say) cannot be checked and is refused.
void requireEveryChunkFound(const Path& path, const std::string& name, hid_t data, bool anyClass) {
  H5Handle create(H5Dget_create_plist(data), H5Pclose);
  if (create && H5Pget_layout(create.get()) != H5D_CHUNKED) return;
  requireChunksWithinArray(path, name, data);
  const auto damaged = [&](const std::string& what) { fail(path, "damaged: " + named("variable", name) + " " + what); };
  H5Handle space(H5Dget_space(data), H5Sclose);
  const int rank = space ? H5Sget_simple_extent_ndims(space.get()) : -1;
  if (!create || !anyClass || rank < 1 || rank > 3)
    fail(path, named("variable", name) + " of " + std::to_string(std::max(rank, 0)) + " dimensions cannot be checked");
  hsize_t dims[3] = {1, 1, 1}, chunk[3] = {1, 1, 1};
  if (H5Sget_simple_extent_dims(space.get(), dims + 3 - rank, nullptr) != rank ||
      H5Pget_chunk(create.get(), rank, chunk + 3 - rank) != rank)
    damaged("has a damaged chunk layout");
  ChunkGrid g{};
  hsize_t expected = 1, stored = 0;
  for (int a = 0; a < 3; ++a) {
    if (chunk[a] == 0) damaged("has a damaged chunk layout");
    g.dims[a] = static_cast<std::int64_t>(dims[a]), g.chunk[a] = static_cast<std::int64_t>(chunk[a]);
    expected *= g.counts[a] = static_cast<std::int64_t>((dims[a] + chunk[a] - 1) / chunk[a]);
  }
  if (H5Dget_num_chunks(data, space.get(), &stored) < 0 || stored != expected)
    damaged("lacks stored data for part of its shape");
  H5Handle type(H5Dget_type(data), H5Tclose);
  g.elem = type ? H5Tget_size(type.get()) : 0;
  requireEveryChunk(path, data, g, rank, damaged);
}

// A number stored as one element of no dimensions (as h5py writes a Python
// float): as the tree gives a 1x1 array. Its one element must be stored.
Value hdf5Scalar(const Path& path, const std::string& name, hid_t data, const Hdf5Dataset& d) {
  const auto damaged = [&](const std::string& what) { fail(path, "damaged: " + named("variable", name) + " " + what); };
  const DType type = d.logical ? DType::UInt8 : *d.type;
  if (H5Dget_storage_size(data) != dtypeSize(type)) damaged("lacks stored data for its value");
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
    damaged("lacks stored data for its items");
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
// and the variables at its root. Without readerFor, only what the headers
// say: the arrays it would read are there, as None.
struct CheckedTree {
  const Path& path;
  const std::function<VolumeReader(DType)>* readerFor;
  std::map<std::string, Value> arrays;                      // numbers, and char arrays as texts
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
  std::exception_ptr error;  // nothing may unwind through HDF5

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
    if (d.empty) {
      arrays[name] = emptyArray(path, name, object.get(), *d.empty);
      return;
    }
    if (d.hdf5Text) {
      arrays[name] = readerFor ? hdf5Text(path, name, file, object.get()) : Value();
      return;
    }
    if (d.shape.empty() && (d.type || d.logical)) {
      arrays[name] = readerFor ? hdf5Scalar(path, name, object.get(), d) : Value();
      return;
    }
    if (elementCount(d.shape) == 0) return;
    const bool chars = d.text && (*d.text == DType::UInt16 || *d.text == DType::UInt8 || *d.text == DType::Int8);
    if ((!d.type && !d.logical && !chars) || d.shape.size() < 2 || d.shape.size() > 3) {
      // MATLAB writes two dimensions at least; other tools' scalars and
      // vectors, and what matio reads of other classes, are left to matio
      // unless a chunk index could mislead it: every chunk must then be
      // found. A cell's references are read here too, so that its items
      // are read as the rest of the tree.
      if (readerFor) requireEveryChunkFound(path, name, object.get(), !d.type && !d.logical && !chars);
      if (d.cell) cells[name] = {d.shape, cellItems(path, name, object.get(), elementCount(d.shape))};
      return;
    }
    if (!readerFor) {
      // matio reads a char array of three dimensions as nothing.
      if (!chars || d.shape.size() == 2) arrays[name] = Value();
      return;
    }
    const DType type = chars ? *d.text : d.logical ? DType::UInt8 : *d.type;
    // matio reads the array once more, through HDF5.
    requireChunksWithinArray(path, name, object.get());
    Hdf5Volume stored = readHdf5Volume(path, name, type, d.shape, (*readerFor)(type));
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
    if (const auto listed = fieldList(group)) {
      std::vector<std::string> sorted = *listed;
      std::sort(sorted.begin(), sorted.end());
      if (sorted != members) fail(path, "damaged: " + named("struct", name) + " lists fields other than its members");
      members = *listed;  // in the order the struct gives them
    }
    structs[name] = std::move(members);
  }

  // The value at name read here alone, without matio: checked arrays, texts
  // and structs of them. Nothing when any part of it is left to matio.
  std::optional<Value> ownValue(const std::string& name) const {
    std::vector<std::string> within;
    return ownValue(name, within);
  }
  // within: the structs being read, one inside the next.
  std::optional<Value> ownValue(const std::string& linkName, std::vector<std::string>& within) const {
    const auto alias = aliases.find(linkName);
    const std::string& name = alias == aliases.end() ? linkName : alias->second;
    if (const auto it = arrays.find(name); it != arrays.end()) return it->second;
    const auto cell = cells.find(name);
    const auto it = structs.find(name);
    if (it == structs.end() && cell == cells.end()) return std::nullopt;
    // A hard link or a reference may make a struct or cell its own member: a value without end.
    if (std::find(within.begin(), within.end(), name) != within.end())
      fail(path, "damaged: " + named(cell == cells.end() ? "struct" : "cell", name) + " holds itself");
    within.push_back(name);
    if (cell != cells.end()) {
      std::vector<Value> items;
      for (const haddr_t address : cell->second.items) {
        const auto item = objects.find(address);
        std::optional<Value> value = item == objects.end() ? std::nullopt : ownValue(item->second, within);
        if (!value) return std::nullopt;
        items.push_back(std::move(*value));
      }
      within.pop_back();
      return cellOf(items, cell->second.shape);
    }
    Dict fields;
    for (const std::string& field : it->second) {
      std::optional<Value> value = ownValue(name + "/" + field, within);
      if (!value) return std::nullopt;
      fields.set(field, std::move(*value));
    }
    within.pop_back();
    return Value(std::move(fields));
  }

  // The value matio read at name (a struct's fields within it), replaced
  // by what was read here; a struct matio read must hold all its members.
  void apply(const std::string& name, Value& value) const {
    if (std::optional<Value> own = ownValue(name)) {
      value = std::move(*own);
      return;
    }
    if (!value.isDict()) return;
    if (const auto it = structs.find(name); it != structs.end()) {
      std::vector<std::string> read;
      for (const auto& [field, item] : value.asDict()) read.push_back(field);
      std::vector<std::string> members = it->second;
      std::sort(read.begin(), read.end());
      std::sort(members.begin(), members.end());
      if (read != members) fail(path, "damaged: " + named("struct", name) + " cannot be read whole");
    }
    for (auto& [field, item] : value.asDict()) apply(name + "/" + field, item);
  }
};

// Refuses a file holding a struct whose field list is not the lists of
// one-byte characters MATLAB writes: matio, which reads every struct it
// meets, misreads any other.
void requireFieldListsMatioReads(const Path& path) {
  H5Handle file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
  if (!file) fail(path, "not a MAT file or damaged (" + hdf5Message() + ")");
  struct Walk {
    hid_t file;
    std::optional<std::string> misread;
    std::exception_ptr error;  // nothing may unwind through HDF5
  } walk{file.get(), {}, {}};
  const herr_t walked = H5Ovisit2(
      file.get(), H5_INDEX_NAME, H5_ITER_INC,
      [](hid_t, const char* name, const H5O_info_t*, void* data) -> herr_t {
        auto& w = *static_cast<Walk*>(data);
        H5Handle object(H5Oopen(w.file, name, H5P_DEFAULT), H5Oclose);
        try {
          if (object && (!hasAttribute(object.get(), "MATLAB_fields") || fieldList(object.get()))) return 0;
        } catch (...) {
          w.error = std::current_exception();
          return -1;
        }
        w.misread = name;
        return 1;
      },
      &walk, H5O_INFO_BASIC);
  if (walk.error) std::rethrow_exception(walk.error);
  // matio reads any field list as variable-length lists, into records of a
  // length and a pointer each: one stored otherwise (fixed-length strings,
  // say) gives it lengths and addresses made of the names' bytes.
  if (walk.misread)
    fail(path, named("struct", *walk.misread) + " keeps its field names in a form MAT files never hold");
  if (walked < 0) fail(path, "damaged: its objects cannot be listed (" + hdf5Message() + ")");
}

// Every object of the file visited into tree, after its links are checked.
void walkHdf5Tree(CheckedTree& tree) {
  const Path& path = tree.path;
  H5Handle file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
  if (!file) fail(path, "not a MAT file or damaged (" + hdf5Message() + ")");
  // Links anywhere, not only among the variables: a struct's field may be one.
  struct Links {
    std::optional<std::pair<std::string, H5L_type_t>> other;
    std::vector<std::pair<std::string, haddr_t>> hard;
    std::optional<std::string> unreadable;  // the first name that is not UTF-8
  } links;
  const herr_t linksListed = H5Lvisit(
      file.get(), H5_INDEX_NAME, H5_ITER_INC,
      [](hid_t, const char* name, const H5L_info_t* info, void* out) -> herr_t {
        auto& l = *static_cast<Links*>(out);
        if (!isUtf8(name) && !l.unreadable) l.unreadable = name;
        if (info->type == H5L_TYPE_HARD) {
          l.hard.emplace_back(name, info->u.address);
          return 0;
        }
        l.other.emplace(name, info->type);
        return 1;
      },
      &links);
  // A variable's name, or a name within one (a struct's field), that is not
  // UTF-8 would be read as another name: a record's "flip" as a field
  // that no record has.
  if (links.unreadable) {
    const auto slash = links.unreadable->find('/');
    fail(path, "damaged: " + (slash == std::string::npos ? std::string(kNameNotUtf8)
                                                         : "a name inside " + named("variable", links.unreadable->substr(0, slash)) +
                                                               " is not UTF-8 text"));
  }
  if (links.other)
    fail(path, named("variable", links.other->first) + " is " + linkKind(links.other->second) + ", which MAT files never hold");
  if (linksListed < 0) fail(path, "damaged: its objects cannot be listed (" + hdf5Message() + ")");
  struct Walk {
    CheckedTree& tree;
    hid_t file;
  } walk{tree, file.get()};
  const herr_t walked = H5Ovisit2(
      file.get(), H5_INDEX_NAME, H5_ITER_INC,
      [](hid_t, const char* name, const H5O_info_t* info, void* data) -> herr_t {
        auto& w = *static_cast<Walk*>(data);
        w.tree.objects.emplace(info->addr, name);
        // What MATLAB keeps for objects has classes of its own.
        if (std::string_view(name).starts_with("#subsystem#")) return 0;
        try {
          w.tree.visit(w.file, name);
          return 0;
        } catch (...) {
          w.tree.error = std::current_exception();
          return -1;
        }
      },
      &walk, H5O_INFO_BASIC);
  if (tree.error) std::rethrow_exception(tree.error);
  if (walked < 0) fail(path, "damaged: its objects cannot be listed (" + hdf5Message() + ")");
  // HDF5 visits an object once, under the first of its names.
  for (const auto& [name, address] : links.hard)
    if (const auto it = tree.objects.find(address); it != tree.objects.end() && it->second != name)
      tree.aliases.emplace(name, it->second);
}

// The variables the tree reads without matio, every one of them; nothing
// when matio must read some, which refuses the field lists matio misreads.
// The one decision of both the tree road and the variable list.
std::optional<Dict> variablesWithoutMatio(const CheckedTree& tree) {
  // matio misreads classes stored as other tools write them.
  Dict own;
  for (const std::string& name : tree.roots)
    if (std::optional<Value> value = tree.ownValue(name)) own.set(name, std::move(*value));
  if (std::cmp_equal(own.size(), tree.roots.size())) return own;
  requireFieldListsMatioReads(tree.path);
  return std::nullopt;
}

}  // namespace

void checkHdf5Tree(const Path& path) {
  quietHdf5();
  CheckedTree tree{path, nullptr, {}, {}, {}, {}, {}, {}, {}};
  walkHdf5Tree(tree);
  variablesWithoutMatio(tree);
}

Dict readCheckedHdf5Tree(const Path& path, const std::function<VolumeReader(DType)>& readerFor,
                         const std::function<Dict()>& readMatio) {
  quietHdf5();
  CheckedTree tree{path, &readerFor, {}, {}, {}, {}, {}, {}, {}};
  walkHdf5Tree(tree);
  if (std::optional<Dict> own = variablesWithoutMatio(tree)) return std::move(*own);
  Dict variables = readMatio();
  // matio ends its walk quietly at a variable it cannot read.
  for (const std::string& name : tree.roots)
    if (!variables.contains(name)) fail(path, "damaged: " + named("variable", name) + " cannot be read");
  for (auto& [name, value] : variables) tree.apply(name, value);
  return variables;
}

}  // namespace varnel::fileio
