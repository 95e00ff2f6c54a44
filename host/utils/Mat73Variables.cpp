// The variables of a v7.3 file and their classes (see Mat73Variables.h).
#include "host/utils/Mat73Variables.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <utility>

#include "host/utils/Mat73Hdf5.h"
#include "host/utils/MatText.h"

namespace varnel::fileio {

std::optional<DType> classType(const std::string& name) {
  static const std::map<std::string, DType> types = {
      {"double", DType::Float64}, {"single", DType::Float32}, {"int8", DType::Int8},     {"uint8", DType::UInt8},
      {"int16", DType::Int16},    {"uint16", DType::UInt16},  {"int32", DType::Int32},   {"uint32", DType::UInt32},
      {"int64", DType::Int64},    {"uint64", DType::UInt64},  {"logical", DType::Bool}};
  const auto it = types.find(name);
  return it == types.end() ? std::nullopt : std::optional(it->second);
}

namespace {

// Stands for a variable-length class text that names no class read here.
constexpr std::string_view kHeapClass = "\x01heap";

}  // namespace

std::optional<std::string> matlabClassOf(hid_t object) {
  // A damaged attribute message makes the look-up fail: the class is there
  // but unreadable, never absent (text would pass for its code units).
  const htri_t exists = H5Aexists(object, "MATLAB_class");
  if (exists == 0) return std::nullopt;
  if (exists < 0) return "";
  H5Handle attribute(H5Aopen(object, "MATLAB_class", H5P_DEFAULT), H5Aclose);
  H5Handle type(attribute ? H5Aget_type(attribute.get()) : -1, H5Tclose);
  H5Handle space(attribute ? H5Aget_space(attribute.get()) : -1, H5Sclose);
  // A character set other than the two HDF5 knows is a damaged type.
  if (!type || !space || H5Tget_class(type.get()) != H5T_STRING || H5Sget_simple_extent_npoints(space.get()) != 1 ||
      (H5Tget_cset(type.get()) != H5T_CSET_ASCII && H5Tget_cset(type.get()) != H5T_CSET_UTF8))
    return "";
  std::string text;
  if (H5Tis_variable_str(type.get()) > 0) {
    char* stored = nullptr;
    const auto deadline = heapReadDeadline(object);
    if (H5Aread(attribute.get(), type.get(), &stored) < 0 || !stored) return "";
    text = stored;
    H5free_memory(stored);
    // The text lies in the file's global heap, which this HDF5 reads at an
    // index it does not check: a damaged index gives bytes of this process's
    // memory. Only the names of classes read here are taken from there.
    const bool named = classType(text) || text == "char" || text == "cell" || text == "struct" ||
                       text == "function_handle";
    if (!named) return std::string(kHeapClass);
  } else {
    // Read in its own type: converting it to another padding would cut it.
    const std::size_t size = H5Tget_size(type.get());
    if (size == 0 || size > 256) return "";
    text.assign(size, '\0');
    if (H5Aread(attribute.get(), type.get(), text.data()) < 0) return "";
    const std::size_t end = std::min(text.find('\0'), text.size());
    // Padding is NULs to the end: other bytes there (a damaged size) are
    // not part of any class.
    if (text.find_first_not_of('\0', end) != std::string::npos) return "";
    text.resize(end);
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string classText(const std::string& text) {
  if (text == kHeapClass) return "an unknown class, kept as a variable-length text that is not shown";
  const bool plain = !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
  });
  return plain ? "an unknown class \"" + text + "\"" : "an unreadable class";
}

namespace {

// The element type of a numeric dataset stored without a class (as tools
// other than MATLAB write it).
std::optional<DType> typeStored(hid_t type, bool packed) {
  for (const DType t : {DType::Float64, DType::Float32, DType::Int8, DType::UInt8, DType::Int16, DType::UInt16,
                        DType::Int32, DType::UInt32, DType::Int64, DType::UInt64})
    if (storedAs(type, t, packed)) return t;
  return std::nullopt;
}

}  // namespace

std::string linkKind(H5L_type_t type) {
  return type == H5L_TYPE_EXTERNAL ? "a link to another file" : "a link";
}

std::vector<std::string> variableNames(const Path& path, hid_t root) {
  struct Listed {
    std::vector<std::string> names;
    std::optional<std::pair<std::string, H5L_type_t>> link;
    bool unreadable = false;
  } listed;
  hsize_t at = 0;
  if (H5Literate(
          root, H5_INDEX_NAME, H5_ITER_INC, &at,
          [](hid_t, const char* name, const H5L_info_t* info, void* out) -> herr_t {
            auto& l = *static_cast<Listed*>(out);
            if (info->type != H5L_TYPE_HARD && !l.link) l.link.emplace(name, info->type);
            if (!isUtf8(name)) l.unreadable = true;
            if (name[0] != '#') l.names.push_back(name);
            return 0;
          },
          &listed) < 0)
    fail(path, "damaged: its list of variables cannot be read (" + hdf5Message() + ")");
  if (listed.unreadable) fail(path, std::string("damaged: ") + kNameNotUtf8);
  if (listed.link)
    fail(path, named("variable", listed.link->first) + " is " + linkKind(listed.link->second) + ", which MAT files never hold");
  return listed.names;
}

Hdf5Dataset describeHdf5Dataset(const Path& path, const std::string& name, hid_t data) {
  Hdf5Dataset d;
  const auto damaged = [&](const std::string& what) { fail(path, "damaged: " + named("variable", name) + " " + what); };
  const std::optional<std::string> className = matlabClassOf(data);
  H5Handle type(H5Dget_type(data), H5Tclose);
  H5Handle space(H5Dget_space(data), H5Sclose);
  if (!type || !space) damaged("cannot be read (" + hdf5Message() + ")");
  const int rank = H5Sget_simple_extent_ndims(space.get());
  std::vector<hsize_t> dims(static_cast<std::size_t>(std::max(rank, 0)));
  if (rank < 0 || H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr) != rank)
    damaged("has a damaged extent");
  d.shape.assign(dims.rbegin(), dims.rend());  // MATLAB's column-major axes
  // Extents no array could have (their bytes beyond 64 bits) are damage, told
  // before anything multiplies them.
  bool possible = std::all_of(dims.begin(), dims.end(), [](hsize_t e) { return std::in_range<std::int64_t>(e); });
  try {
    possible = possible && elementCount(d.shape) <= std::numeric_limits<std::int64_t>::max() / 8;
  } catch (const std::exception&) {
    possible = false;
  }
  if (!possible) {
    std::string text;
    for (auto e = dims.rbegin(); e != dims.rend(); ++e) text += (text.empty() ? "" : ", ") + std::to_string(*e);
    damaged("has an impossible shape (" + text + ")");
  }
  H5Handle create(H5Dget_create_plist(data), H5Pclose);
  const int external = create ? H5Pget_external_count(create.get()) : -1;
  if (external < 0) damaged("cannot be read (" + hdf5Message() + ")");
  if (external > 0)
    fail(path, named("variable", name) + " keeps its data in other files (external storage), which MAT files never do");
  if (className && className->empty()) damaged("has a damaged class");
  // An empty array stores its extents as data, whatever its class.
  if (hasAttribute(data, "MATLAB_empty")) {
    // Of no class, it has MATLAB's default class: no element tells otherwise.
    d.empty = className ? classType(*className) : DType::Float64;
    d.emptyText = className == "char";
    d.emptyCell = className == "cell";
    return d;
  }
  // MATLAB marks its empty arrays (MATLAB_empty); other tools' hold no
  // data. Stored data beside no element is an extent damaged to 0.
  if (elementCount(d.shape) == 0 && H5Dget_storage_size(data) != 0)
    damaged("declares no elements " + shapeText(d.shape) + " but stores data");
  const H5T_class_t stored = H5Tget_class(type.get());
  d.hdf5Text = stored == H5T_STRING && (!className || *className == "char") && elementCount(d.shape) == 1;
  const bool packed = packsBits(create.get());
  if (!className) {
    d.type = typeStored(type.get(), packed);
    // A number of a class's size in no standard layout (its bits, exponent
    // or sign damaged) would convert to other values.
    const std::size_t size = H5Tget_size(type.get());
    const bool classSized = size == 4 || size == 8 || (stored == H5T_INTEGER && (size == 1 || size == 2));
    if (!d.type && (stored == H5T_INTEGER || stored == H5T_FLOAT) && classSized)
      damaged("is stored as a number of no standard layout");
    return d;
  }
  if (const auto t = classType(*className)) {
    if (stored == H5T_COMPOUND) return d;  // complex: real and imaginary parts
    const DType as = *t == DType::Bool ? DType::UInt8 : *t;
    if (!storedAs(type.get(), as, packed)) damaged("is not stored as its class " + *className + " says");
    if (*t == DType::Bool)
      d.logical = true;
    else
      d.type = t;
    return d;
  }
  if (*className == "char" && stored == H5T_INTEGER) {
    // An integer type of no standard layout (damaged bits) would convert to
    // other characters.
    d.text = typeStored(type.get(), packed);
    if (!d.text) damaged("is not stored as its class char says");
  }
  d.cell = *className == "cell" && stored == H5T_REFERENCE;
  const bool fits = (*className == "char" && (stored == H5T_INTEGER || d.hdf5Text)) || d.cell ||
                    *className == "struct" || *className == "function_handle" ||
                    hasAttribute(data, "MATLAB_object_decode");
  if (!fits) damaged("has " + classText(*className));
  return d;
}

std::vector<Hdf5Variable> hdf5Variables(const Path& path) {
  quietHdf5();
  H5Handle file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
  if (!file) fail(path, "not a MAT file or damaged (" + hdf5Message() + ")");
  std::vector<Hdf5Variable> variables;
  for (const std::string& name : variableNames(path, file.get())) {
    H5Handle object(H5Oopen(file.get(), name.c_str(), H5P_DEFAULT), H5Oclose);
    if (!object) fail(path, "damaged: " + named("variable", name) + " cannot be opened (" + hdf5Message() + ")");
    Hdf5Variable v{name, {}, false};
    if (H5Iget_type(object.get()) == H5I_DATASET) v.dataset = describeHdf5Dataset(path, name, object.get());
    if (H5Iget_type(object.get()) == H5I_GROUP) {
      const std::optional<std::string> className = matlabClassOf(object.get());
      v.isStruct = !className || *className == "struct";
    }
    variables.push_back(std::move(v));
  }
  return variables;
}
}  // namespace varnel::fileio
