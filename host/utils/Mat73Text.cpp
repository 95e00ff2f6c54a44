// Text in v7.3 files (see Mat73Text.h).
#include "host/utils/Mat73Text.h"

#include <algorithm>
#include <optional>

#include "host/utils/Mat73Chunks.h"
#include "host/utils/Mat73GlobalHeap.h"
#include "host/utils/Mat73Hdf5.h"
#include "host/utils/MatText.h"

namespace varnel::fileio {

// Each row is cut from one UTF-16 string of all the units at r * columns, so a 2x3 array gives
// units 0-2 as its first row and 3-5 as its second.
Value textOfCodeUnits(const Path& path, const std::string& name, const NdArray& units) {
  const std::int64_t rows = units.dim(0), columns = units.dim(1);
  std::u16string codes(static_cast<std::size_t>(units.size()), u'\0');
  if (units.dtype() == DType::UInt16) {
    std::copy_n(units.data<std::uint16_t>(), codes.size(), codes.begin());
  } else if (units.dtype() == DType::UInt8) {
    std::copy_n(units.data<std::uint8_t>(), codes.size(), codes.begin());
  } else {
    // Only Int8 reaches this branch, since the tree visits char arrays of UInt16, UInt8 or Int8
    // alone.
    const auto* signedUnits = units.data<std::int8_t>();
    // The check must come before the copy: copied as it is, an int8 of -1 would become the code
    // unit 0xFFFF.
    if (std::any_of(signedUnits, signedUnits + units.size(), [](std::int8_t c) { return c < 0; }))
      fail(path, "damaged: " + named("variable", name) + " holds character codes below 0");
    std::copy_n(signedUnits, codes.size(), codes.begin());
  }
  const auto row = [&](std::int64_t r) {
    const auto first = codes.begin() + r * columns;
    // As matio's rows (and scipy's texts) end: at their last character that is not NUL.
    return utf8OfUtf16(std::u16string(first, first + columns));
  };
  // A single row gives a text rather than a list of one.
  if (rows == 1) return row(0);
  List lines;
  for (std::int64_t r = 0; r < rows; ++r) lines.push_back(row(r));
  return lines;
}

Value hdf5Text(const Path& path, const std::string& name, hid_t file, hid_t data) {
  const auto damaged = [&](const std::string& what) { fail(path, "damaged: " + named("variable", name) + " " + what); };
  const auto utf8 = [&](std::string text) {
    if (!isUtf8(text))
      fail(path, named("variable", name) + " holds text in an encoding other than UTF-8, which this reader does not support");
    return text;
  };
  H5Handle type(H5Dget_type(data), H5Tclose);
  H5Handle create(H5Dget_create_plist(data), H5Pclose);
  if (!type || !create) damaged("cannot be read (" + hdf5Message() + ")");
  const bool variable = H5Tis_variable_str(type.get()) > 0;
  // A variable-length string stores a 16-byte reference per element (length 4, collection address
  // 8, object index 4, as parsed below), so its storage size is checked against 16.
  const std::size_t size = variable ? 16 : H5Tget_size(type.get());
  if (size == 0 || size > (std::size_t{1} << 24)) damaged("has a damaged text type");
  if (H5Dget_storage_size(data) != size) failUnstored(path, name, "its text");
  std::string text(size, '\0');
  if (!variable) {
    if (H5Dread(data, type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, text.data()) < 0)
      damaged("cannot be read (" + hdf5Message() + ")");
    // Trailing spaces are trimmed; a text of spaces alone has find_last_not_of return npos, which
    // plus one erases from 0.
    if (H5Tget_strpad(type.get()) == H5T_STR_SPACEPAD)
      text.erase(text.find_last_not_of(' ') + 1);
    else
      text.resize(std::min(text.find('\0'), text.size()));
    return utf8(text);
  }
  const haddr_t offset = H5Dget_offset(data);
  // Compact storage keeps the reference inside the object header, where it has no file offset to
  // read from.
  if (H5Pget_layout(create.get()) != H5D_CONTIGUOUS || offset == HADDR_UNDEF)
    fail(path, named("variable", name) + " keeps a variable-length text in its header, which this reader does not support");
  hsize_t userBlock = 0;
  H5Handle fileCreate(H5Fget_create_plist(file), H5Pclose);
  if (!fileCreate || H5Pget_userblock(fileCreate.get(), &userBlock) < 0) damaged("cannot be read (" + hdf5Message() + ")");
  // The reference: length, heap collection (an address after the user block), object index.
  const ReadOnlyFile source(path);
  const std::optional<std::string> reference = source.bytes(offset, 16);
  if (!reference) damaged("has its text outside the file");
  const std::uint64_t length = littleEndian(*reference, 0, 4), index = littleEndian(*reference, 12, 4);
  const std::uint64_t collection = littleEndian(*reference, 4, 8);
  // The collection address counts from the superblock, so it is bounded by the bytes past the user
  // block before the user block is added.
  if (collection > source.size() - userBlock) damaged("has its text in a damaged heap");
  const HeapCollection heap = heapCollection(source, userBlock + collection, 8);
  const auto object = heap.objects.find(static_cast<std::uint32_t>(index));
  if (object == heap.objects.end() || object->second.size < length) damaged("has its text in a damaged heap");
  // Only the reference's length is taken from the object, so padding inside the heap object is
  // left out.
  const std::optional<std::string> stored = source.bytes(object->second.offset, length);
  if (!stored) damaged("has its text in a damaged heap");
  return utf8(*stored);
}

}  // namespace varnel::fileio
