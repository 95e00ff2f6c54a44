/*
 * Converts scan volumes and boundary arrays into the images and rows the strata editor draws. It
 * produces grey B-frames and slow cuts windowed to 0..255, RGBA overlays for OCTA and
 * interpolation marks, en-face boundary height maps with flatten offsets, single rows and columns
 * of boundaries and offsets, and a nearest-neighbour square upsample. Arrays are read in their own
 * element type through visitDType, without conversion copies. Bad shapes or indices throw
 * std::invalid_argument or std::out_of_range rather than returning partial results.
 */
#include "varnel_ext_scan_studio/StrataEditor/StrataEditorImages.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <QStringList>

#include "host/core/DTypeVisit.h"

namespace scan_studio::strata_images {

using varnel::DType;
using varnel::NdArray;

namespace {

void require(bool ok, const char* what) {
  if (!ok) throw std::invalid_argument(what);
}

template <class T, class Grey>
[[gnu::noinline, gnu::target_clones("avx2", "default")]] void greyRun(const T* __restrict in, std::int64_t count,
                                                                     float* __restrict out, const Grey& grey) {
  for (std::int64_t i = 0; i < count; ++i) out[i] = grey(in[i]);
}

// The host's mat2gray against a window, times 255, in one pass over `count`
// elements `stride` apart: 0 at or below low, 255 at or above high, NaN kept.
// One frame is small enough that a single pass beats handing it to threads.
template <class T>
void greyPass(const T* in, std::int64_t count, std::int64_t stride, float* out, std::int64_t outStride, double low,
              double high) {
  const float offset = static_cast<float>(low);
  // An empty, inverted or non-finite window gives scale 0, so finite inputs all map to 0 instead
  // of dividing by zero. Example: with low 10 and high 20, an input of 15 gives (15−10)×25.5 =
  // 127.5.
  const float scale =
      !(high > low) || !std::isfinite(high - low) ? 0.0f : static_cast<float>(255.0 / (high - low));
  const auto grey = [offset, scale](T x) {
    const float v = (static_cast<float>(x) - offset) * scale;
    // v != v holds only for NaN, which is passed through, so gaps stay gaps.
    return v != v ? v : std::clamp(v, 0.0f, 255.0f);
  };
  if (stride == 1 && outStride == 1) {
    // A B-frame is contiguous: a loop the compiler vectorises.
    greyRun(in, count, out, grey);
    return;
  }
  for (std::int64_t i = 0; i < count; ++i) out[i * outStride] = grey(in[i * stride]);
}

}  // namespace

NdArray greyFrame(const NdArray& volume, std::int64_t frame, double low, double high) {
  require(volume.ndim() == 3, "a B-frame is taken from a (frame, row, column) volume");
  // The frame is a 0-based index along axis 0.
  if (frame < 0 || frame >= volume.dim(0)) throw std::out_of_range("frame outside the volume");
  const std::int64_t pixels = volume.dim(1) * volume.dim(2);
  NdArray grey = NdArray::uninitialized(DType::Float32, {volume.dim(1), volume.dim(2)});
  varnel::visitDType(volume.dtype(), [&](auto tag) {
    using T = decltype(tag);
    // Frame f starts f × rows × columns elements into the volume and is contiguous.
    greyPass(reinterpret_cast<const T*>(volume.bytes()) + frame * pixels, pixels, 1, grey.data<float>(), 1, low, high);
  });
  return grey;
}

NdArray greySlowCut(const NdArray& volume, std::int64_t column, double low, double high) {
  require(volume.ndim() == 3, "a slow cut is taken from a (frame, row, column) volume");
  const std::int64_t frames = volume.dim(0), rows = volume.dim(1), columns = volume.dim(2);
  if (column < 0 || column >= columns) throw std::out_of_range("slow-cut column outside the volume");
  // The cut is rows by frames, so depth runs down and frames run across.
  NdArray grey = NdArray::uninitialized(DType::Float32, {rows, frames});
  varnel::visitDType(volume.dtype(), [&](auto tag) {
    using T = decltype(tag);
    const T* in = reinterpret_cast<const T*>(volume.bytes());
    // Frame f's A-scan at the column becomes column f of the cut.
    for (std::int64_t f = 0; f < frames; ++f)
      greyPass(in + f * rows * columns + column, rows, columns, grey.data<float>() + f, frames, low, high);
  });
  return grey;
}

namespace {

// Branch-free so the compiler vectorises it: a NaN fails both comparisons and
// is then zeroed whole.
[[gnu::noinline, gnu::target_clones("avx2", "default")]] void overlayRun(const float* __restrict grey,
                                                                        std::int64_t count,
                                                                        const std::uint32_t* __restrict colours,
                                                                        std::uint8_t* __restrict out) {
  for (std::int64_t i = 0; i < count; ++i) {
    const float v = grey[i];
    // Clipping is done with selects rather than std::clamp so the loop stays branch-free. The
    // colour index truncates, while the opacity rounds: for 127.6, colour 127 is used with opacity
    // 128.
    float clipped = v > 0.0f ? v : 0.0f;
    clipped = clipped < 255.0f ? clipped : 255.0f;
    const std::uint32_t pixel =
        colours[static_cast<int>(clipped)] | static_cast<std::uint32_t>(static_cast<int>(clipped + 0.5f)) << 24;
    const std::uint32_t kept = v == v ? pixel : 0u;
    std::memcpy(out + 4 * i, &kept, 4);
  }
}

}  // namespace

NdArray octaOverlay(const NdArray& grey, const QVector<QRgb>& lut) {
  // The input is expected to be a float grey image from greyFrame or greySlowCut.
  require(grey.ndim() == 2 && grey.dtype() == DType::Float32, "the OCTA overlay is made from a float grey image");
  require(lut.size() == 256, "the OCTA overlay needs a 256-entry colour table");
  NdArray rgba = NdArray::uninitialized(DType::UInt8, {grey.dim(0), grey.dim(1), 4});
  // Per grey index the colour's bytes in memory order (r, g, b; opacity added per pixel).
  std::uint32_t colours[256];
  for (int i = 0; i < 256; ++i)
    colours[i] = std::uint32_t(qRed(lut[i])) | std::uint32_t(qGreen(lut[i])) << 8 | std::uint32_t(qBlue(lut[i])) << 16;
  overlayRun(grey.data<float>(), grey.size(), colours, rgba.data<std::uint8_t>());
  return rgba;
}

namespace {

std::vector<double> strided(const NdArray& a, std::int64_t first, std::int64_t count, std::int64_t stride) {
  // Values are converted to double whatever the array's element type.
  std::vector<double> out(static_cast<std::size_t>(count));
  varnel::visitDType(a.dtype(), [&](auto tag) {
    using T = decltype(tag);
    const T* p = reinterpret_cast<const T*>(a.bytes()) + first;
    for (std::int64_t i = 0; i < count; ++i) out[static_cast<std::size_t>(i)] = static_cast<double>(p[i * stride]);
  });
  return out;
}

void require2dIndex(const NdArray& a, int axis, std::int64_t index, const char* what) {
  if (a.ndim() != 2) throw std::invalid_argument(std::string(what) + " must be a frames x columns array");
  // Axis 0 is frames and axis 1 is columns.
  if (index < 0 || index >= a.dim(axis)) throw std::out_of_range(std::string(what) + " index outside the array");
}

}  // namespace

std::vector<double> curveRow(const NdArray& curve, std::int64_t frame) {
  require2dIndex(curve, 0, frame, "a boundary");
  // A frame's row is contiguous, dim(1) values starting at frame × dim(1).
  return strided(curve, frame * curve.dim(1), curve.dim(1), 1);
}

std::vector<double> curveColumn(const NdArray& curve, std::int64_t column) {
  require2dIndex(curve, 1, column, "a boundary");
  // A column steps by dim(1) through the frames, one value per frame.
  return strided(curve, column, curve.dim(0), curve.dim(1));
}

std::vector<double> offsetRow(const NdArray& offset, std::int64_t frame) {
  require2dIndex(offset, 0, frame, "the flatten offset");
  return strided(offset, frame * offset.dim(1), offset.dim(1), 1);
}

std::vector<double> offsetColumn(const NdArray& offset, std::int64_t column) {
  require2dIndex(offset, 1, column, "the flatten offset");
  return strided(offset, column, offset.dim(0), offset.dim(1));
}

bool takesFlattenOffset(const std::vector<double>& rows) {
  // A row counts as traced when any value lies above 1. An empty or all-NaN row has no trace, so
  // no offset is added to it.
  return std::any_of(rows.begin(), rows.end(), [](double v) { return v > 1; });
}

bool takesFlattenOffset(const NdArray& curve, double frameRows) {
  bool traced = false;
  varnel::visitDType(curve.dtype(), [&](auto tag) {
    using T = decltype(tag);
    const T* rows = reinterpret_cast<const T*>(curve.bytes());
    traced = std::any_of(rows, rows + curve.size(), [frameRows](T v) {
      const auto row = static_cast<double>(v);
      // Only values that are above 1 and also on the frame count as traced.
      return row > 1 && onFrame(row, frameRows);
    });
  });
  return traced;
}

// Values that are not on the frame become NaN, which breaks the drawn line there.
void gapsOffFrame(std::vector<double>& rows, double frameRows) {
  for (double& v : rows)
    if (!onFrame(v, frameRows)) v = std::numeric_limits<double>::quiet_NaN();
}

void addOffset(std::vector<double>& rows, const std::vector<double>& offset) {
  // A mismatch throws before anything is added, so rows is left untouched.
  if (offset.size() != rows.size()) throw std::invalid_argument("the flatten offset does not fit the boundary");
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] += offset[i];
}

void addOffset(std::vector<double>& rows, double offset) {
  for (double& v : rows) v += offset;
}

std::array<std::int64_t, 3> permutedSize(const varnel::CurveRecord& record) {
  // permute lists three source axes separated by commas. For example, "2,0,1" gives the sizes
  // {volume_size[2], volume_size[0], volume_size[1]}; spaces around each number are trimmed.
  const QStringList parts = QString::fromStdString(record.permute).split(QLatin1Char(','));
  if (parts.size() != 3) throw std::invalid_argument("permute \"" + record.permute + "\" does not name three axes");
  std::array<std::int64_t, 3> size{};
  for (int i = 0; i < 3; ++i) {
    bool ok = false;
    const int axis = parts[i].trimmed().toInt(&ok);
    if (!ok || axis < 0 || axis > 2)
      throw std::invalid_argument("permute \"" + record.permute + "\" names an unknown axis");
    size[static_cast<std::size_t>(i)] = record.volume_size[static_cast<std::size_t>(axis)];
  }
  return size;
}

// The second permuted axis is the number of rows in a frame.
double frameRowsOf(const varnel::CurveRecord& record) { return static_cast<double>(permutedSize(record)[1]); }

NdArray boundaryHeight(const varnel::CurveRecord& record, const NdArray& curve, bool flattened) {
  if (curve.ndim() != 2) throw std::invalid_argument("a boundary must be a frames x columns array");
  const std::array<std::int64_t, 3> size = permutedSize(record);
  const auto s0 = static_cast<double>(size[0]);
  const auto frameRows = static_cast<double>(size[1]);
  NdArray height = NdArray::uninitialized(DType::Float32, curve.shape());
  float* out = height.data<float>();
  const std::int64_t n = curve.size();
  // Drawn at every edit: read in the arrays' own types, without copies.
  varnel::visitDType(curve.dtype(), [&](auto tag) {
    using T = decltype(tag);
    const T* rows = reinterpret_cast<const T*>(curve.bytes());
    for (std::int64_t i = 0; i < n; ++i) {
      const auto row = static_cast<double>(rows[i]);
      // Height is measured from the first permuted size down, so a deeper row gives a lower
      // height. Example: with size[0] 1024, row 300 gives 724. Rows off the frame become NaN.
      out[i] = onFrame(row, frameRows) ? static_cast<float>(s0 - row) : std::numeric_limits<float>::quiet_NaN();
    }
  });
  // A boundary with no traced value gets no offset even when flattened.
  if (!flattened || !takesFlattenOffset(curve, frameRows)) return height;
  if (const auto* scalar = std::get_if<double>(&record.flatten_offset)) {
    // The scalar offset is subtracted from every element; NaN elements stay NaN.
    for (std::int64_t i = 0; i < n; ++i) out[i] -= static_cast<float>(*scalar);
    return height;
  }
  const NdArray& map = std::get<NdArray>(record.flatten_offset);
  // The map must match the boundary element for element.
  if (map.shape() != curve.shape()) throw std::invalid_argument("the flatten offset does not fit the boundary");
  varnel::visitDType(map.dtype(), [&](auto tag) {
    using T = decltype(tag);
    const T* shifts = reinterpret_cast<const T*>(map.bytes());
    for (std::int64_t i = 0; i < n; ++i) out[i] -= static_cast<float>(shifts[i]);
  });
  return height;
}

varnel::CurvePen boundaryPen(const QColor& colour, int lineStyleIndex, bool visible) {
  return varnel::CurvePen{.color = colour,
                          .width = 3,
                          .style = lineStyleIndex == 0 ? Qt::DashLine : Qt::SolidLine,
                          .connect = QStringLiteral("finite"),
                          .isVisible = visible};
}

// Anything that is not two-dimensional comes back as it is.
NdArray transposed(const NdArray& image) { return image.ndim() == 2 ? image.permuted({1, 0}) : image; }

NdArray interpolationOverlay(const NdArray& marks) {
  if (marks.ndim() != 2) throw std::invalid_argument("interpolation marks must be a frames x columns array");
  NdArray rgba = NdArray::uninitialized(DType::UInt8, {marks.dim(0), marks.dim(1), 4});
  std::uint8_t* out = rgba.data<std::uint8_t>();
  // Drawn at every edit while interpolating: read in the marks' own type.
  varnel::visitDType(marks.dtype(), [&](auto tag) {
    using T = decltype(tag);
    const T* m = reinterpret_cast<const T*>(marks.bytes());
    for (std::int64_t i = 0; i < marks.size(); ++i, out += 4) {
      // Marks are 0 or 1; anything else is clipped like any 8-bit channel.
      const auto v = static_cast<std::uint8_t>(std::clamp(static_cast<double>(m[i]) * 255.0, 0.0, 255.0));
      out[0] = v;
      out[1] = 0;
      out[2] = v;
      out[3] = v;
    }
  });
  return rgba;
}

}  // namespace scan_studio::strata_images

namespace scan_studio {

namespace {

// n indices spread evenly over 0 .. extent-1, both ends included, rounded half to even.
std::vector<std::int64_t> spreadIndices(std::int64_t extent, std::int64_t n) {
  std::vector<std::int64_t> out(static_cast<std::size_t>(n));
  // extent == 1 repeats index 0. Example: extent 3 and n 5 give step 0.5 and positions 0, 0.5, 1,
  // 1.5, 2; nearbyint rounds half to even, giving 0, 0, 1, 2, 2.
  const double step = extent == 1 ? 0.0 : static_cast<double>(extent - 1) / static_cast<double>(n - 1);
  for (std::int64_t k = 0; k < n; ++k) {
    // The last index is set exactly, so floating-point drift cannot push it past extent−1.
    const double position = k == n - 1 ? static_cast<double>(extent - 1) : static_cast<double>(k) * step;
    out[static_cast<std::size_t>(k)] = static_cast<std::int64_t>(std::nearbyint(position));
  }
  return out;
}

}  // namespace

varnel::NdArray _nearest_square_upsample(const varnel::NdArray& img) {
  if (img.ndim() != 2 && img.ndim() != 3) return img;
  const std::int64_t h = img.dim(0), w = img.dim(1);
  // Images that are already square, empty, or of another rank are returned as they are.
  if (h == w || h == 0 || w == 0) return img;
  const std::int64_t side = std::max(h, w);
  const std::int64_t channels = img.ndim() == 3 ? img.dim(2) : 1;
  // Example: a 2×4 image gets the rows 0, 0, 1, 1 and the columns 0, 1, 2, 3, so each source row
  // appears twice.
  const std::vector<std::int64_t> rows = spreadIndices(h, side);
  const std::vector<std::int64_t> columns = spreadIndices(w, side);
  varnel::Shape shape{side, side};
  if (img.ndim() == 3) shape.push_back(channels);
  varnel::NdArray out = varnel::NdArray::uninitialized(img.dtype(), shape);
  // A pixel's channels are copied together as a single block, so RGBA images stay intact.
  const std::size_t pixelBytes = varnel::dtypeSize(img.dtype()) * static_cast<std::size_t>(channels);
  const std::byte* in = img.bytes();
  std::byte* o = out.bytes();
  for (std::int64_t k = 0; k < side; ++k) {
    // The source is read as rows of w pixels, back to back.
    const std::byte* row = in + static_cast<std::size_t>(rows[static_cast<std::size_t>(k)] * w) * pixelBytes;
    for (std::int64_t l = 0; l < side; ++l, o += pixelBytes)
      std::memcpy(o, row + static_cast<std::size_t>(columns[static_cast<std::size_t>(l)]) * pixelBytes, pixelBytes);
  }
  return out;
}

}  // namespace scan_studio
