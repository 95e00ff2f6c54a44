#pragma once

#include <cstdint>

#include "host/core/CurveRecord.h"
#include "host/core/NdArray.h"

namespace scan_studio {

// A synthetic layered retina: 15 regions between the 14 boundaries of
// varnel::kLayerKeys, each drawn at its own grey level (the table the
// stand-in models are built from), with a foveal pit, a fluid pocket in the
// outer nuclear layer and Gaussian noise. Deterministic for given options.
struct PhantomOptions {
  std::int64_t frames = 64;
  std::int64_t rows = 496;
  std::int64_t columns = 128;
  double noise_sigma = 3.0;
  std::uint32_t seed = 1;
};

struct Phantom {
  varnel::NdArray oct;           // uint8, frames x rows x columns
  varnel::NdArray octa;          // uint8, vessels bright in the inner retina
  varnel::CurveRecordPtr truth;  // the boundaries as drawn (boundary k = first row of region k+1)
};

Phantom makePhantom(const PhantomOptions& options = {});

// Grey level of each region label 0..14, and of fluid.
inline constexpr std::uint8_t kPhantomRegionLevels[15] = {0,   51, 204, 119, 170, 68,  153, 34,
                                                          102, 221, 85, 255, 136, 187, 238};
inline constexpr std::uint8_t kPhantomFluidLevel = 17;

}  // namespace scan_studio
