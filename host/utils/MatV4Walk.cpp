// The structure walk of v4 .mat files (see MatV4Walk.h).
#include "host/utils/MatV4Walk.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "host/utils/MatText.h"
#include "host/utils/MatioFile.h"

namespace varnel::fileio {

namespace {

// Bytes of one element of a v4 number format (the P digit of the type word).
constexpr std::uint64_t kElementBytes[] = {8, 4, 4, 2, 2, 1};

}  // namespace

void requireWholeV4Variables(const Path& path) {
  CFile file(std::fopen(path.c_str(), "rb"));
  if (!file) fail(path, "cannot be opened");
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) fail(path, "cannot be opened");
  std::uint64_t position = 0;
  int index = 0;
  do {
    ++index;
    const std::string which = "variable " + std::to_string(index);
    std::uint32_t header[5];
    // Checked before reading, so an empty file fails here on the first pass, and every later check
    // can subtract position from size without going below zero.
    if (size - position < sizeof header) fail(path, "is truncated: " + which + "'s header is cut short");
    if (fseeko(file.get(), static_cast<off_t>(position), SEEK_SET) != 0 ||
        std::fread(header, 1, sizeof header, file.get()) != sizeof header)
      fail(path, "cannot be read");
    // The type word's thousands digit says the byte order: 0 little-endian, 1 big-endian.
    const bool swapped = header[0] > 9999;
    // After the swap a big-endian file's type word reads as 1000 to 1999, which the order check
    // below requires.
    if (swapped)
      for (std::uint32_t& word : header) word = __builtin_bswap32(word);
    const std::uint32_t type = header[0], rows = header[1], columns = header[2], imaginary = header[3],
                        nameBytes = header[4];
    // For example, type 1020 gives order 1, reserved 0, format 2 (4 bytes an element) and kind 0.
    const std::uint32_t order = type / 1000, reserved = type / 100 % 10, format = type / 10 % 10, kind = type % 10;
    if (order != (swapped ? 1u : 0u) || reserved != 0 || format > 5 || kind > 2)
      fail(path, index == 1 ? std::string("not a MAT file or damaged (no v4, v5 or v7.3 header)")
                            : "damaged: " + which + " has an unknown type " + std::to_string(type));
    if (imaginary > 1) fail(path, "damaged: " + which + " has an imaginary flag of " + std::to_string(imaginary));
    if (rows > 0x7fffffffu || columns > 0x7fffffffu)
      fail(path, "damaged: " + which + " has negative dimensions");
    // A zero length is refused too, which keeps name.back() below from reading an empty string.
    if (nameBytes == 0 || nameBytes > size - position - sizeof header)
      fail(path, "is truncated: " + which + "'s name runs past the end of the file");
    // The name is text ended by its one NUL, as every writer writes it.
    std::string name(nameBytes, '\0');
    if (std::fread(name.data(), 1, nameBytes, file.get()) != nameBytes) fail(path, "cannot be read");
    // The first NUL must be the last byte, so "ab\0" passes while "a\0b\0" fails.
    if (name.back() != '\0' || name.find('\0') != nameBytes - 1 || !isUtf8(std::string_view(name).substr(0, nameBytes - 1)))
      fail(path, "damaged: " + which + "'s name is not text ended by a NUL");
    // For example, a 3 by 4 complex matrix of format 0 takes 3 * 4 * 8 * 2 = 192 bytes.
    const std::uint64_t dataBytes = std::uint64_t{rows} * columns * kElementBytes[format] * (imaginary + 1);
    const std::uint64_t left = size - position - sizeof header - nameBytes;
    if (dataBytes > left)
      fail(path, "is truncated: " + which + " declares " + std::to_string(dataBytes) + " bytes of data, " +
                     std::to_string(left) + " are left");
    // The next header starts right after this data; dataBytes never exceeds what is left, so
    // position can only land on size, which ends the walk, or before it.
    position += sizeof header + nameBytes + dataBytes;
  } while (position < size);
}

}  // namespace varnel::fileio
