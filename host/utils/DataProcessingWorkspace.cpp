// The workspace-facing operations of DataProcessing: variable names and
// label volumes turned into curve records.
#include <cmath>
#include <limits>
#include <stdexcept>

#include "host/utils/DataProcessing.h"

namespace varnel {

namespace {

// Only ASCII letters and the underscore count; a byte of 0x80 or above never counts as a name
// character.
bool isNameStart(unsigned char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isNameChar(unsigned char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

}  // namespace

std::string DataProcessing::validate_variable_name(const std::string& name, const std::string& fallback) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (isNameChar(c))
      out.push_back(static_cast<char>(c));
    else if ((c & 0xC0) != 0x80)  // one "_" per character, not per UTF-8 byte
      out.push_back('_');
  }
  // This also covers an empty result. "__" or "" gives fallback, and fallback itself is not
  // checked.
  if (out.find_first_not_of('_') == std::string::npos) return fallback;
  // "3d" becomes "_3d", and "a b" has already become "a_b".
  if (!isNameStart(static_cast<unsigned char>(out.front()))) out.insert(out.begin(), '_');
  return out;
}

CurveRecordPtr DataProcessing::convert_array_to_curve_dict(const NdArray& labelVolume, std::int64_t frames,
                                                           std::int64_t rows, std::int64_t columns,
                                                           const LabelConversionOptions& options) {
  // Throws std::invalid_argument for a bad permute before any shape is checked.
  const auto axes = parseAxisOrder(options.permute);
  const std::array<std::int64_t, 3> loaded{frames, rows, columns};
  // The orientation shown: axis i of it is axis axes[i] of the loaded volume.
  const std::int64_t shownFrames = loaded[static_cast<std::size_t>(axes[0])];
  const std::int64_t shownRows = loaded[static_cast<std::size_t>(axes[1])];
  const std::int64_t shownColumns = loaded[static_cast<std::size_t>(axes[2])];
  // The label volume's axes are reversed: (columns, rows, frames) of the orientation shown.
  const Shape expected{shownColumns, shownRows, shownFrames};
  if (labelVolume.shape() != expected)
    throw std::invalid_argument("label volume of shape " + shapeText(labelVolume.shape()) + " does not fit " +
                                shapeText(expected) + " (columns, rows, frames of the volume as shown)");

  auto record = std::make_shared<CurveRecord>();
  record->permute = options.permute;
  record->flip = options.flip;
  record->volume_size = loaded;
  const std::vector<double> labels = labelVolume.toDoubles();
  // labels[(c * rows + r) * frames + f]
  for (std::size_t k = 0; k < kLayerKeys.size(); ++k) {
    NdArray curve = NdArray::full(DType::Float32, {shownFrames, shownColumns}, std::numeric_limits<double>::quiet_NaN());
    float* out = curve.data<float>();
    // Each A-scan is scanned from the top row down. The first label that is above k and is not
    // fluid sets boundary k. For labels 0,0,1,2,2: boundary 0 is row 2, boundary 1 is row 3, and
    // boundary 2 stays NaN.
    for (std::int64_t c = 0; c < shownColumns; ++c)
      for (std::int64_t f = 0; f < shownFrames; ++f)
        for (std::int64_t r = 0; r < shownRows; ++r) {
          const double label = labels[static_cast<std::size_t>((c * shownRows + r) * shownFrames + f)];
          if (label != kFluidLabel && label > static_cast<double>(k)) {
            out[f * shownColumns + c] = static_cast<float>(r);
            break;
          }
        }
    record->setCurve(kLayerKeys[k], std::move(curve));
  }
  return record;
}

}  // namespace varnel
