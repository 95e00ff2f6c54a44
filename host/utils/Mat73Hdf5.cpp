// HDF5 as the v7.3 readers use it (see Mat73Hdf5.h).
#include "host/utils/Mat73Hdf5.h"

#include <QString>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "host/utils/ReaderProcess.h"

namespace varnel::fileio {

hid_t storedType(DType type) {
  switch (type) {
    case DType::Float64: return H5T_IEEE_F64LE;
    case DType::Float32: return H5T_IEEE_F32LE;
    case DType::Int8: return H5T_STD_I8LE;
    case DType::UInt8: return H5T_STD_U8LE;
    case DType::Int16: return H5T_STD_I16LE;
    case DType::UInt16: return H5T_STD_U16LE;
    case DType::Int32: return H5T_STD_I32LE;
    case DType::UInt32: return H5T_STD_U32LE;
    case DType::Int64: return H5T_STD_I64LE;
    case DType::UInt64: return H5T_STD_U64LE;
    case DType::Bool: break;
  }
  return -1;
}

namespace {

// The same class stored big-endian, as HDF5 allows: read through HDF5, which
// turns it over.
hid_t bigEndianType(DType type) {
  switch (type) {
    case DType::Float64: return H5T_IEEE_F64BE;
    case DType::Float32: return H5T_IEEE_F32BE;
    case DType::Int8: return H5T_STD_I8BE;
    case DType::UInt8: return H5T_STD_U8BE;
    case DType::Int16: return H5T_STD_I16BE;
    case DType::UInt16: return H5T_STD_U16BE;
    case DType::Int32: return H5T_STD_I32BE;
    case DType::UInt32: return H5T_STD_U32BE;
    case DType::Int64: return H5T_STD_I64BE;
    case DType::UInt64: return H5T_STD_U64BE;
    case DType::Bool: break;
  }
  return -1;
}

}  // namespace

bool storedAs(hid_t stored, DType type, bool packed) {
  if (H5Tequal(stored, storedType(type)) > 0 || H5Tequal(stored, bigEndianType(type)) > 0) return true;
  // Unpacked, an integer keeping fewer bits is a damaged type message.
  const hid_t standard = storedType(type);
  if (!packed || standard < 0 || H5Tget_class(standard) != H5T_INTEGER || H5Tget_class(stored) != H5T_INTEGER) return false;
  const H5T_order_t order = H5Tget_order(stored);
  const std::size_t size = H5Tget_size(stored), precision = H5Tget_precision(stored);
  return size == dtypeSize(type) && H5Tget_sign(stored) == H5Tget_sign(standard) &&
         (order == H5T_ORDER_LE || order == H5T_ORDER_BE) && precision > 0 && precision < 8 * size;
}

bool packsBits(hid_t create) {
  const int count = create >= 0 ? H5Pget_nfilters(create) : -1;
  for (int i = 0; i < count; ++i) {
    unsigned flags = 0, config = 0;
    std::size_t values = 0;
    if (H5Pget_filter2(create, static_cast<unsigned>(i), &flags, &values, nullptr, 0, nullptr, &config) == H5Z_FILTER_NBIT)
      return true;
  }
  return false;
}

hid_t nativeType(DType type) {
  switch (type) {
    case DType::Float64: return H5T_NATIVE_DOUBLE;
    case DType::Float32: return H5T_NATIVE_FLOAT;
    case DType::Int8: return H5T_NATIVE_INT8;
    case DType::UInt8: return H5T_NATIVE_UINT8;
    case DType::Int16: return H5T_NATIVE_INT16;
    case DType::UInt16: return H5T_NATIVE_UINT16;
    case DType::Int32: return H5T_NATIVE_INT32;
    case DType::UInt32: return H5T_NATIVE_UINT32;
    case DType::Int64: return H5T_NATIVE_INT64;
    case DType::UInt64: return H5T_NATIVE_UINT64;
    case DType::Bool: break;
  }
  return -1;
}

namespace {

// Whether bytes from the file are text a message can show as it is.
bool printable(const std::string& bytes) {
  const QString text = QString::fromStdString(bytes);
  return text.toStdString() == bytes && std::all_of(text.begin(), text.end(), [](QChar c) { return c.isPrint(); });
}

}  // namespace

std::string hdf5Message() {
  std::string message;
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_UPWARD,
      [](unsigned n, const H5E_error2_t* e, void* out) -> herr_t {
        if (n == 0 && e->desc) *static_cast<std::string*>(out) = e->desc;
        return 0;
      },
      &message);
  // Some messages go on with addresses in this process's memory ("…: current
  // p = 0x55b8…"), which differ from run to run and mean nothing to a user.
  if (const auto address = message.find(" = 0x"); address != std::string::npos)
    message.resize(std::min(message.rfind(':', address), address));
  // Names from the file are quoted ("object 'vol' doesn't exist"): a damaged
  // one is told as named() tells it, so that no damaged bytes reach a message.
  for (std::size_t open = message.find('\''); open != std::string::npos;) {
    const std::size_t close = message.find('\'', open + 1);
    if (close == std::string::npos) break;
    if (printable(message.substr(open + 1, close - open - 1))) {
      open = message.find('\'', close + 1);
      continue;
    }
    constexpr std::string_view unreadable = "with an unreadable name";
    message.replace(open, close + 1 - open, unreadable);
    open = message.find('\'', open + unreadable.size());
  }
  return message.empty() || !printable(message) ? "HDF5 error" : message;
}

std::string named(const std::string& what, const std::string& name) {
  const bool shown = !name.empty() && name.size() <= 256 && printable(name);
  return shown ? what + " \"" + name + "\"" : what + " with an unreadable name";
}

void failUnstored(const Path& path, const std::string& name, const std::string& part) {
  fail(path, named("variable", name) + " has no stored data for " + part + " (never written, or lost)");
}

namespace {

// The path of the file holding object, as HDF5 opened it.
std::string fileOf(hid_t object) {
  char name[4096] = {};
  H5Fget_name(object, name, sizeof name);
  return name;
}

}  // namespace

bool hasAttribute(hid_t object, const char* name) {
  const htri_t exists = H5Aexists(object, name);
  if (exists >= 0) return exists > 0;
  // HDF5 decodes the attribute messages before the one asked for: a damaged
  // one hides whether the object is, say, marked empty.
  const std::string message = hdf5Message();
  char objectName[1024] = {};
  H5Iget_name(object, objectName, sizeof objectName);
  fail(fileOf(object), "damaged: " + named("object", objectName[0] == '/' ? objectName + 1 : objectName) +
                           " has damaged attributes (" + message + ")");
}

std::shared_ptr<void> heapReadDeadline(hid_t object) {
  return ReaderProcess::deadline(std::chrono::seconds(5),
                                 fileOf(object) + ": damaged: its heap of texts cannot be read (HDF5 loops on it)");
}

void quietHdf5() { H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }

}  // namespace varnel::fileio
