// Variable-length data in a v7.3 file's global heap (see Mat73GlobalHeap.h).
#include "host/utils/Mat73GlobalHeap.h"

#include <set>
#include <string_view>
#include <vector>

#include "host/utils/Mat73Hdf5.h"

namespace varnel::fileio {

namespace {

// The least size of a collection: HDF5 writes none smaller, and reads that
// much of any before it knows its size.
constexpr std::uint64_t kLeastCollection = 4096;
constexpr std::uint64_t kCollectionHeader = 16, kObjectHeader = 16;

std::uint64_t padded8(std::uint64_t n) { return (n + 7) / 8 * 8; }

}  // namespace

HeapCollection heapCollection(const ReadOnlyFile& file, std::uint64_t offset, std::size_t lengthBytes) {
  HeapCollection c;
  const auto damaged = [&](const std::string& why) {
    c.objects.clear();
    c.damage = why;
    return c;
  };
  const std::optional<std::string> head = file.bytes(offset, 8 + lengthBytes);
  if (!head) return damaged("its collection lies outside the file");
  if (head->compare(0, 4, "GCOL") != 0) return damaged("its collection lacks its signature");
  if ((*head)[4] != 1) return damaged("its collection is of version " + std::to_string(static_cast<std::uint8_t>((*head)[4])));
  const std::uint64_t size = littleEndian(*head, 8, lengthBytes);
  if (size < kLeastCollection || size % 8 != 0 || size > file.size() - offset)
    return damaged("its collection declares " + bytesText(size) + ", which the file cannot hold");
  const std::optional<std::string> heap = file.bytes(offset, size);
  if (!heap) return damaged("its collection lies outside the file");
  // Object by object as HDF5's loader walks them, which trusts every size.
  for (std::uint64_t at = kCollectionHeader; at < size;) {
    if (size - at < kObjectHeader) break;  // free space too small for a header of its own
    const auto index = static_cast<std::uint32_t>(littleEndian(*heap, at, 2));
    const std::uint64_t bytes = littleEndian(*heap, at + 8, lengthBytes);
    const std::string what = index == 0 ? "its free space" : "its object " + std::to_string(index);
    // The free space counts its header; an object's bytes follow its header.
    const std::uint64_t room = size - at, need = index == 0 ? bytes : kObjectHeader + padded8(bytes);
    if (bytes > room || need > room || need < kObjectHeader || need % 8 != 0)
      return damaged(what + " runs past the end of its collection");
    if (index != 0 && !c.objects.emplace(index, HeapObject{offset + at + kObjectHeader, bytes}).second)
      return damaged(what + " occurs twice");
    at += need;
  }
  return c;
}

namespace {

// An object header's messages, read from the file with every bound checked:
// the first chunk of a version 1 or 2 header and the chunks its
// continuation messages add.
class HeaderMessages {
 public:
  HeaderMessages(const ReadOnlyFile& file, std::uint64_t base, std::size_t addressBytes, std::size_t lengthBytes)
      : file_(file), base_(base), addressBytes_(addressBytes), lengthBytes_(lengthBytes) {}

  // The data of the first unshared message of type whose data satisfies
  // wanted, in the header at address (after the base).
  template <class Wanted>
  std::optional<std::string> find(std::uint64_t address, unsigned type, const Wanted& wanted) {
    const std::optional<std::string> prefix = file_.bytes(base_ + address, 16);
    if (!prefix) return std::nullopt;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks;  // offset, bytes of messages
    if ((*prefix)[0] == 1) {
      version_ = 1;
      chunks.emplace_back(base_ + address + 16, littleEndian(*prefix, 8, 4));
    } else if (prefix->starts_with("OHDR") && (*prefix)[4] == 2) {
      version_ = 2;
      flags_ = static_cast<std::uint8_t>((*prefix)[5]);
      const std::size_t at = 6 + ((flags_ & 0x20) ? 16 : 0) + ((flags_ & 0x10) ? 4 : 0), width = std::size_t{1} << (flags_ & 3);
      const std::optional<std::string> size = file_.bytes(base_ + address + at, width);
      if (!size) return std::nullopt;
      chunks.emplace_back(base_ + address + at + width, littleEndian(*size, 0, width));
    } else {
      return std::nullopt;
    }
    std::set<std::uint64_t> seen;
    // A header of more chunks than any file holds is left to HDF5.
    for (std::size_t i = 0; i < chunks.size() && i < 1024; ++i) {
      if (!seen.insert(chunks[i].first).second) continue;
      const std::optional<std::string> messages = file_.bytes(chunks[i].first, chunks[i].second);
      if (!messages) return std::nullopt;
      // A message: type, size, flags (and in version 1, reserved bytes; in
      // version 2, its creation order when tracked), then its data.
      const std::size_t head = version_ == 1 ? 8 : (flags_ & 0x04) ? 6 : 4;
      for (std::size_t at = 0; head <= messages->size() - at;) {
        const std::uint64_t kind = littleEndian(*messages, at, version_ == 1 ? 2 : 1);
        const std::size_t size = littleEndian(*messages, at + (version_ == 1 ? 2 : 1), 2);
        const auto flags = static_cast<std::uint8_t>((*messages)[at + (version_ == 1 ? 4 : 3)]);
        if (size > messages->size() - at - head) return std::nullopt;
        std::string data = messages->substr(at + head, size);
        at += head + size;
        if (kind == kContinuation && size >= addressBytes_ + lengthBytes_) {
          const std::uint64_t where = littleEndian(data, 0, addressBytes_), bytes = littleEndian(data, addressBytes_, lengthBytes_);
          // A version 2 continuation chunk: "OCHK", its messages, a checksum.
          if (version_ == 1)
            chunks.emplace_back(base_ + where, bytes);
          else if (bytes >= 8)
            chunks.emplace_back(base_ + where + 4, bytes - 8);
        }
        if (kind == type && (flags & kShared) == 0 && wanted(data)) return data;
      }
    }
    return std::nullopt;
  }

 private:
  static constexpr unsigned kContinuation = 0x10;
  static constexpr std::uint8_t kShared = 0x02;
  const ReadOnlyFile& file_;
  std::uint64_t base_;
  std::size_t addressBytes_, lengthBytes_;
  int version_ = 1;
  std::uint8_t flags_ = 0;
};

// Where an attribute message's data begins, and its name: version 1 pads
// its name, type and space to 8 bytes; version 3 adds the name's encoding.
struct AttributeLayout {
  std::string_view name;
  std::size_t data;
};
std::optional<AttributeLayout> attributeLayout(const std::string& message) {
  if (message.size() < 9) return std::nullopt;
  const int version = message[0];
  const std::size_t name = littleEndian(message, 2, 2), type = littleEndian(message, 4, 2), space = littleEndian(message, 6, 2);
  const std::size_t start = version == 3 ? 9 : 8;
  std::size_t data = 0;
  if (version == 1)
    data = start + padded8(name) + padded8(type) + padded8(space);
  else if (version == 2 || version == 3)
    data = start + name + type + space;
  else
    return std::nullopt;
  if (name == 0 || data > message.size()) return std::nullopt;
  return AttributeLayout{std::string_view(message).substr(start, name - 1), data};
}

}  // namespace

std::optional<std::string> damagedHeapOf(const Path& path, hid_t object, const char* attribute, std::uint64_t count) {
  H5O_info_t info{};
  hsize_t base = 0;
  std::size_t addressBytes = 0, lengthBytes = 0;
  H5Handle file(H5Iget_file_id(object), H5Fclose);
  H5Handle create(file ? H5Fget_create_plist(file.get()) : -1, H5Pclose);
  if (!create || H5Pget_userblock(create.get(), &base) < 0 || H5Pget_sizes(create.get(), &addressBytes, &lengthBytes) < 0 ||
      H5Oget_info2(object, &info, H5O_INFO_BASIC) < 0 || addressBytes > 8 || lengthBytes > 8)
    return "cannot be read (" + hdf5Message() + ")";
  const ReadOnlyFile source(path);
  const std::optional<std::string> message =
      HeaderMessages(source, base, addressBytes, lengthBytes).find(info.addr, 0x0C, [&](const std::string& data) {
        const std::optional<AttributeLayout> layout = attributeLayout(data);
        return layout && layout->name == attribute;
      });
  if (!message) return std::nullopt;
  // Each reference: the list's length (4 bytes), its collection's address, its index (4 bytes).
  const std::size_t each = 4 + addressBytes + 4, data = attributeLayout(*message)->data;
  if ((message->size() - data) / each < count) return "is stored shorter than its names";
  std::map<std::uint64_t, HeapCollection> collections;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t at = data + static_cast<std::size_t>(i) * each;
    const std::uint64_t length = littleEndian(*message, at, 4), address = littleEndian(*message, at + 4, addressBytes);
    const auto index = static_cast<std::uint32_t>(littleEndian(*message, at + 4 + addressBytes, 4));
    const auto heap = [](const std::string& why) { return "lies in a damaged heap (" + why + ")"; };
    if (address == 0) {  // read as an empty list, whatever its length
      if (length != 0) return heap("a name of " + std::to_string(length) + " characters has no heap object");
      continue;
    }
    if (address > source.size() - base) return heap("its collection lies outside the file");
    auto it = collections.find(address);
    if (it == collections.end()) it = collections.emplace(address, heapCollection(source, base + address, lengthBytes)).first;
    const HeapCollection& c = it->second;
    if (!c.damage.empty()) return heap(c.damage);
    const auto found = c.objects.find(index);
    if (found == c.objects.end()) return heap("its object " + std::to_string(index) + " is missing");
    if (found->second.size != length)
      return heap("its object " + std::to_string(index) + " holds " + std::to_string(found->second.size) +
                  " bytes for a name of " + std::to_string(length));
  }
  return std::nullopt;
}

}  // namespace varnel::fileio
