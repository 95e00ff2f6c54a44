#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "varnel_ext_scan_studio/utils/ModelInput.h"

namespace {

// The model input as the plain per-pixel loop builds it.
std::vector<float> packedByHand(const std::vector<float>& volume, std::int64_t frames, std::int64_t pixels,
                                std::int64_t channels, std::int64_t first, std::int64_t n) {
  std::vector<float> out;
  for (std::int64_t f = first; f < first + n; ++f)
    for (std::int64_t p = 0; p < pixels; ++p) {
      if (channels == 1) {
        out.push_back(volume[static_cast<std::size_t>(f * pixels + p)]);
        continue;
      }
      for (const std::int64_t g : {std::max<std::int64_t>(f - 1, 0), f, std::min(f + 1, frames - 1)})
        out.push_back(volume[static_cast<std::size_t>(g * pixels + p)]);
    }
  return out;
}

// Pixel counts below, at and off the vector width and the piece boundaries,
// batches at either end and in the middle, one frame and many: the packed
// bytes match the plain loop and nothing is written outside the batch, also
// into a buffer that is not vector-aligned.
TEST(PackModelInput, MatchesThePlainLoopForEveryShapeAndBatch) {
  struct Case {
    std::int64_t frames, pixels, first, n;
  };
  const Case cases[] = {{1, 1, 0, 1},       {2, 3, 0, 2},          {3, 5, 1, 1},       {4, 4, 0, 4},
                        {5, 17, 2, 3},      {3, 4099, 0, 3},       {9, 50'003, 1, 7},  {7, 50'000, 4, 3},
                        {8, 131'075, 0, 6}, {12, 131'075, 6, 6},   {2, 64, 1, 1}};
  constexpr float kGuard = -7.0f;
  for (const Case& c : cases)
    for (const std::int64_t channels : {1, 3}) {
      SCOPED_TRACE(testing::Message() << c.frames << " frames of " << c.pixels << " pixels, " << c.n << " from "
                                      << c.first << ", " << channels << " channel(s)");
      std::vector<float> volume(static_cast<std::size_t>(c.frames * c.pixels));
      for (std::size_t i = 0; i < volume.size(); ++i) volume[i] = static_cast<float>(i) + 0.25f;
      const std::vector<float> expected = packedByHand(volume, c.frames, c.pixels, channels, c.first, c.n);
      // One guard float either side; the batch starts one float past the allocation.
      std::vector<float> buffer(expected.size() + 2, kGuard);
      scan_studio::packModelInput(volume.data(), c.frames, c.pixels, channels, c.first, c.n, buffer.data() + 1);
      EXPECT_EQ(buffer.front(), kGuard);
      EXPECT_EQ(buffer.back(), kGuard);
      EXPECT_EQ(std::memcmp(buffer.data() + 1, expected.data(), expected.size() * sizeof(float)), 0);
    }
}

}  // namespace
