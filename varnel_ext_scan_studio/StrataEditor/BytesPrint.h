#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace scan_studio {

// Folds 64-bit values into one fingerprint, order mattering.
struct Fingerprint {
  std::uint64_t h;
  void mix(std::uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h *= 0xff51afd7ed558ccdULL;
  }
};

// Mixes every byte of [bytes, bytes + size) into `print`, in four independent
// lanes: the scan runs at memory speed.
inline void mixBytes(Fingerprint& print, const void* bytes, std::size_t size) {
  const auto* at = static_cast<const unsigned char*>(bytes);
  std::uint64_t lane[4] = {1, 2, 3, 4};
  std::size_t k = 0;
  for (; k + 32 <= size; k += 32) {
    for (int l = 0; l < 4; ++l) {
      std::uint64_t v;
      std::memcpy(&v, at + k + 8 * l, 8);
      lane[l] = (lane[l] ^ v) * 0x9fb21c651e98df25ULL;
      lane[l] ^= lane[l] >> 29;
    }
  }
  for (std::uint64_t v : lane) print.mix(v);
  for (; k < size; ++k) print.mix(at[k]);
}

}  // namespace scan_studio
