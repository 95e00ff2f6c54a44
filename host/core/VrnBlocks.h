#pragma once

#include <cstddef>
#include <filesystem>

#include "host/core/NdArray.h"

// Large arrays (volumes) stored as independently compressed blocks.
//
// A blocked file is a gzip stream of several members (RFC 1952, 2.2) whose
// decompressed bytes together are exactly the .vrn encoding of one array
// (VrnCodec.h): the first member holds the magic, the version and the array's
// tag, element type and extents, each following member one block of at most
// kBlockBytes of the elements. Every member's header carries the extra
// subfield "VB" (FEXTRA, 24 bytes; the header's other fields are read as
// RFC 1952 defines them, whatever this writer leaves out): the member's size in the file, its decompressed
// size and where its data lies among the array's bytes (0 for the first
// member), u64 little-endian each. Files whose "VB" holds only the first two
// (16 bytes) still read.
//
// `gzip -dc` of such a file still gives the .vrn bytes, while a reader finds
// every block without inflating the ones before it, inflates all of them at
// once straight into the array and checks each by its own CRC-32.
namespace varnel::vrn {

// Uncompressed bytes of one element block (a multiple of every element size).
inline constexpr std::size_t kBlockBytes = std::size_t{4} << 20;

// Bytes at the start of a file that hold any blocked file's first header up
// to the end of its extra field.
inline constexpr std::size_t kBlockedHeadBytes = 12 + 65535;

// Whether the bytes at the start of a file (up to kBlockedHeadBytes of them)
// begin a blocked file.
bool startsBlocked(const std::byte* head, std::size_t size);

// Reads a blocked file opened as fd, of fileSize bytes, on every core.
// Throws VrnError for anything damaged: a CRC-32 or size that does not match,
// member headers that point outside the file, declared sizes no compressed
// data could inflate to, bytes after the last block; also for an array the
// memory cannot hold. A stop requested of the caller's ReadStop ends it with
// ReadCancelled naming path.
NdArray readBlocked(int fd, std::uint64_t fileSize, const std::filesystem::path& path);

// Writes array as a blocked file, compressing its blocks on every core
// (gzipLevel 1..9, or -1 for the default); through a temporary file and a
// rename, like writeFile. Throws VrnError.
void writeBlockedFile(const std::filesystem::path& path, const NdArray& array, int gzipLevel = 6);

}  // namespace varnel::vrn
