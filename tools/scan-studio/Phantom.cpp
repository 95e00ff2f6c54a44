/*
 * Builds a synthetic scan in three passes: a table of boundary rows for every frame and column,
 * then the OCT and OCTA voxel grids filled frame by frame in parallel from that table, then the
 * table copied into the truth record as one curve per layer key. Each frame draws its noise from
 * its own generator seeded from the options' seed and the frame index, so the result does not
 * depend on how parallelFor schedules frames. Rows are scaled from a 496-row layout to the
 * requested height.
 */
#include "tools/scan-studio/Phantom.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "host/core/Parallel.h"

namespace scan_studio {

namespace {

constexpr int kBoundaries = static_cast<int>(varnel::kLayerKeys.size());
// Boundary rows of a 496-row scan at the rim, and how far the foveal pit pushes each down.
constexpr double kBaseRows[kBoundaries] = {110, 150, 178, 205, 232, 258, 280, 325, 336, 348, 360, 374, 390, 430};
constexpr double kPitDepth[kBoundaries] = {0, 35, 33, 28, 22, 15, 8, 0, 0, 0, 0, 0, 0, 0};
constexpr int kFluidRegion = 7;  // outer nuclear layer, between OPLONL and ELM

}  // namespace

Phantom makePhantom(const PhantomOptions& o) {
  if (o.frames < 1 || o.rows < 64 || o.columns < 1) throw std::invalid_argument("phantom too small");
  const std::int64_t F = o.frames, R = o.rows, C = o.columns;
  // Scales the 496-row layout to the requested height; 248 rows halves every boundary row.
  const double scale = static_cast<double>(R) / 496.0;

  // Boundary rows per (frame, column).
  std::vector<std::int32_t> bounds(static_cast<std::size_t>(kBoundaries * F * C));
  auto bound = [&](int k, std::int64_t f, std::int64_t c) -> std::int32_t& {
    return bounds[static_cast<std::size_t>((k * F + f) * C + c)];
  };
  for (std::int64_t f = 0; f < F; ++f)
    for (std::int64_t c = 0; c < C; ++c) {
      // x and y run from -0.5 to 0.5 across columns and frames, and a single column or frame sits
      // at 0.
      const double x = C > 1 ? static_cast<double>(c) / static_cast<double>(C - 1) - 0.5 : 0.0;
      const double y = F > 1 ? static_cast<double>(f) / static_cast<double>(F - 1) - 0.5 : 0.0;
      const double r2 = x * x + y * y;
      const double shape = 40 * r2 + 10 * x;
      // The pit weight is 1 at the centre and falls off with distance; there boundary 1 lies at
      // 150 + 35 = 185 rows when scale is 1.
      const double pit = std::exp(-r2 / 0.015);
      std::int32_t previous = 0;
      for (int k = 0; k < kBoundaries; ++k) {
        double row = kBaseRows[k] + shape + kPitDepth[k] * pit;
        if (k == 0) row += 15 * std::sin(2 * M_PI * (x + 0.5 * y));
        auto b = static_cast<std::int32_t>(std::lround(row * scale));
        // Each boundary stays at least 2 rows below the one above, and room for 2 rows per
        // remaining boundary is left above the bottom; with 496 rows the upper limit for k = 0 is
        // 468 and for k = 13 is 494.
        b = std::clamp<std::int32_t>(b, previous + 2, static_cast<std::int32_t>(R - 2 * (kBoundaries - k)));
        bound(k, f, c) = previous = b;
      }
    }

  Phantom p{varnel::NdArray(varnel::DType::UInt8, {F, R, C}), varnel::NdArray(varnel::DType::UInt8, {F, R, C}),
            std::make_shared<varnel::CurveRecord>()};
  std::uint8_t* oct = p.oct.data<std::uint8_t>();
  std::uint8_t* octa = p.octa.data<std::uint8_t>();
  varnel::parallelFor(F, [&](std::int64_t f) {
    std::mt19937 rng(o.seed * 7919u + static_cast<std::uint32_t>(f));
    std::normal_distribution<double> noise(0.0, o.noise_sigma);
    const double y = F > 1 ? static_cast<double>(f) / static_cast<double>(F - 1) - 0.5 : 0.0;
    for (std::int64_t c = 0; c < C; ++c) {
      const double x = C > 1 ? static_cast<double>(c) / static_cast<double>(C - 1) - 0.5 : 0.0;
      // Fluid: a lens in the middle of the ONL around (0.2, 0.1).
      const double d2 = ((x - 0.2) * (x - 0.2) + (y - 0.1) * (y - 0.1)) / (0.08 * 0.08);
      const double top = bound(kFluidRegion - 1, f, c), bottom = bound(kFluidRegion, f, c);
      // Outside the lens radius halfHeight is -1, so no row is fluid; inside, the pocket spans up
      // to 30% of the layer's height on each side of its middle.
      const double halfHeight = d2 < 1 ? 0.3 * (bottom - top) * std::sqrt(1 - d2) : -1;
      const double middle = 0.5 * (top + bottom);
      const bool vessel = std::abs(std::sin(12 * x + 5 * y * y)) < 0.08;
      int region = 0;
      for (std::int64_t r = 0; r < R; ++r) {
        while (region < kBoundaries && r >= bound(region, f, c)) ++region;
        const bool fluid = region == kFluidRegion && std::abs(static_cast<double>(r) + 0.5 - middle) < halfHeight;
        const double level = fluid ? kPhantomFluidLevel : kPhantomRegionLevels[region];
        const std::int64_t i = (f * R + r) * C + c;
        // lround returns long, so the bounds are written as long before the level is stored as a
        // byte.
        oct[i] = static_cast<std::uint8_t>(std::clamp(std::lround(level + noise(rng)), 0L, 255L));
        // Vessels are bright only in regions 2 to 6; every other voxel of the OCTA grid gets the
        // level 12 plus noise.
        const bool inner = region >= 2 && region <= 6;
        octa[i] = static_cast<std::uint8_t>(std::clamp(std::lround((inner && vessel ? 200 : 12) + noise(rng)), 0L, 255L));
      }
    }
  });

  for (int k = 0; k < kBoundaries; ++k) {
    varnel::NdArray curve(varnel::DType::Float32, {F, C});
    float* v = curve.data<float>();
    // Boundary k occupies one contiguous F*C block of the table, laid out frame by frame.
    for (std::int64_t i = 0; i < F * C; ++i) v[i] = static_cast<float>(bounds[static_cast<std::size_t>(k * F * C + i)]);
    p.truth->curves.emplace_back(varnel::kLayerKeys[static_cast<std::size_t>(k)], std::move(curve));
  }
  p.truth->volume_size = {F, R, C};
  return p;
}

}  // namespace scan_studio
