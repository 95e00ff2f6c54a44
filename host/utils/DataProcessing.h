#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "host/core/CurveRecord.h"
#include "host/core/NdArray.h"
#include "host/core/Value.h"

namespace varnel {

struct LabelConversionOptions {
  std::string permute = "0,1,2";  // orientation the label volume is shown in
  std::string flip = "None";
};

// Row shifts of a flattened volume: one shift for every A-scan, or a frames x
// columns map. Flattening moves each A-scan down by its shift (flattened row =
// raw row + shift); roll_volume_inverse undoes it.
using FlattenOffset = std::variant<double, NdArray>;

struct StrataCropOptions {
  std::int64_t min_height = 416;
  bool is_flatten = false;
  double flatten_baseline = -1;
  FlattenOffset flatten_offset = 0.0;
};

// Options of DataProcessing::flatten_oct_octa.
struct FlattenOptions {
  // Axis order of the given volumes; "auto" (or "0,1,2") means as loaded.
  std::string permute = "auto";
  // "RPE-BM": straighten the boundary itself; "Fitting": straighten a smooth
  // per-frame fit of it (robust against a noisy or broken boundary).
  std::string method = "RPE-BM";
  // The RPE-BM boundary as frames x columns rows (NaN = gap); required.
  const NdArray* reference_curve = nullptr;
};

// What flattening produced. Volumes keep the given orientation and element type.
struct FlattenResult {
  NdArrayPtr oct;   // null when no OCT volume was given
  NdArrayPtr octa;  // null when no OCTA volume was given
  NdArray offset;   // int32, frames x columns: rows each A-scan was moved down
  int baseline = -1;  // the row the boundary lies on afterwards
  std::array<int, 3> permute{0, 1, 2};
};

// The band of rows that holds the retina: top row and the row past the bottom.
struct RoiRows {
  int top = 0;
  int bottom = 0;
};

// A band of rows [top, bottom) of every frame and column.
struct StrataCrop {
  NdArray volume;
  std::int64_t top = 0;
  std::int64_t bottom = 0;
};

// The host's array and curve-record operations. Volumes are indexed
// (frame, row, column); no operation changes its input.
class DataProcessing {
 public:
  // Nearest-neighbour resampling (order 0, the only order offered) of a 2-D or
  // 3-D array to exactly the target shape; the element type is kept.
  static NdArray resize_3d(const NdArray& volume, const Shape& shape, int order = 0);

  // Intensities scaled to 0..1 as float32, against the array's own finite
  // minimum and maximum or against a given [low, high] window (values outside
  // are clipped). A constant array, or an empty window, gives zeros; NaN stays NaN.
  static NdArray mat2gray(const NdArray& volume, std::optional<std::pair<double, double>> window = std::nullopt);

  // The band of rows that holds the retina, at least min_height rows high (or
  // every row when the volume has fewer). The retina is where the mean
  // A-scan profile rises clearly above the background; a flattened volume's
  // baseline row is always kept inside the band. The band is found on the
  // volume as given, so flatten_offset itself is not consulted.
  static StrataCrop cropping_data_for_strata(const NdArray& volume, const StrataCropOptions& options = {});

  // crop_rows(mat2gray(resize_3d(volume, shape)), band) for a given band of
  // rows, else cropping_data_for_strata of that grey volume, without building
  // the resized and grey volumes in between (same values, fewer passes).
  // Integer volumes are worked frame by frame, each frame first looking at
  // the calling thread's ReadStop: once it was asked, ReadCancelled.
  static StrataCrop resized_grey_band(const NdArray& volume, const Shape& shape,
                                      std::optional<std::pair<std::int64_t, std::int64_t>> band,
                                      const StrataCropOptions& options = {});

  // resize_3d of the volume of `rows` rows whose rows [top, top + band rows)
  // are `band` and whose other rows are zero, without building that volume.
  static NdArray resize_3d_band(const NdArray& band, std::int64_t top, std::int64_t rows, const Shape& shape);

  // Rows [top, bottom) of every frame and column of a 3-D volume, as a new array.
  static NdArray crop_rows(const NdArray& volume, std::int64_t top, std::int64_t bottom);

  // The record's curves resampled (nearest neighbour) from the frames x columns
  // they hold to those of the target shape, and "volume_size" set to it. A
  // flatten-offset map is resampled the same way.
  static CurveRecordPtr resize_curve_data(const CurveRecord& record, const std::array<std::int64_t, 3>& shape);

  // Undoes flattening: each A-scan moves up by its shift; rows moved in from
  // outside are zero (no wrap-around).
  static NdArray roll_volume_inverse(const NdArray& volume, const FlattenOffset& offset);

  // ("0,1,2", "None") -> "None_012".
  static std::string generate_curve_dict_key(const std::string& permute, const std::string& flip);

  // A record with every boundary at row 0 for a volume of the given shape.
  // Its curves are NdArray::sharedZeros: a curve takes memory once edited.
  static CurveRecordPtr create_zero_curve(std::int64_t frames, std::int64_t rows, std::int64_t columns);

  // A zero record under the key of each of the six axis orders and three flips
  // the window offers. The record of an orientation holds curves of the
  // displayed frames x displayed columns, carries its own permute and flip, and
  // keeps the loaded shape as "volume_size".
  static CurveDict create_zero_curve_dict(std::int64_t frames, std::int64_t rows, std::int64_t columns);

  // True when the value is a curve-record dictionary the roads may store: a
  // "curves" dictionary of 2-D arrays, "permute" and "flip" texts and a
  // "volume_size" entry (none, or a list/array of numbers). Answers for any value.
  static bool validate_curve(const Value& value);

  // Shifts every A-scan of the OCT and OCTA volumes (either may be null, not
  // both) so that the reference boundary lies on one baseline row. Shifts are
  // whole rows per frame and column, without wrap-around; vacated rows are 0.
  // Throws std::invalid_argument for a missing or mismatched reference, an
  // unknown method or axis order, or no volume at all.
  static FlattenResult flatten_oct_octa(const NdArrayPtr& oct, const NdArrayPtr& octa, const FlattenOptions& options);

  // Records the flattening in every record of the store (the records are
  // shared, so gCurve_data sees it too) and returns the store.
  static CurveDict add_flatten_parameters_in_curve_dict(const CurveDict& curves, const NdArray& offset, int baseline,
                                                       const std::array<int, 3>& permute);

  // Rows holding the retina, from the mean depth profile of a (frame, row,
  // column) volume, with a small margin; the whole depth when the profile is flat.
  static RoiRows calculate_roi(const NdArray& volume);

  // A valid workspace variable name made from name: letters, digits and
  // underscores, not starting with a digit. Other characters become "_", a
  // leading digit gets a "_" before it; a name with nothing usable left
  // (empty, or only underscores) gives fallback. A valid name comes back
  // unchanged.
  static std::string validate_variable_name(const std::string& name, const std::string& fallback);

  // The curve record of a label volume given with its axes reversed
  // (columns, rows, frames) of the orientation named by options.permute.
  // Labels follow the models' convention: region k+1 lies below boundary k,
  // 0 above the first, 15 is fluid. Boundary k of an A-scan is the first row
  // whose label is above k (fluid ignored); NaN when there is none. The record
  // carries volume_size (frames, rows, columns) of the loaded volume and the
  // orientation texts. Throws std::invalid_argument when the label volume does
  // not fit that size in that orientation or permute is not an axis order.
  static CurveRecordPtr convert_array_to_curve_dict(const NdArray& labelVolume, std::int64_t frames,
                                                    std::int64_t rows, std::int64_t columns,
                                                    const LabelConversionOptions& options = {});
};

// "2,0,1" -> {2, 0, 1}; spaces around the digits are allowed. Throws
// std::invalid_argument unless the text names each of the axes 0, 1, 2 once.
std::array<int, 3> parseAxisOrder(const std::string& text);

// The label of fluid in the segmentation models' label volumes, wherever it
// lies; labels 0..14 are the regions between the boundaries of kLayerKeys.
inline constexpr std::uint8_t kFluidLabel = 15;

// The axis orders and flips the window's combos offer.
inline constexpr std::array<const char*, 6> kPermuteOrders = {"0,1,2", "0,2,1", "1,0,2", "1,2,0", "2,0,1", "2,1,0"};
inline constexpr std::array<const char*, 3> kFlipModes = {"None", "Left-Right", "Up-Down"};

}  // namespace varnel
