#pragma once

#include <cstdint>

namespace scan_studio {

// Packs frames [first, first + n) of a float volume of `frames` frames of
// `pixels` pixels into the model's [n, H, W, channels] input at dst, on every
// core. One channel is the frame itself; three are the frame before, the frame
// and the frame after, clamped at the first and last frame.
void packModelInput(const float* volume, std::int64_t frames, std::int64_t pixels, std::int64_t channels,
                    std::int64_t first, std::int64_t n, float* dst);

}  // namespace scan_studio
