#include "varnel_ext_scan_studio/StrataEditor/StrataSegmentationRun.h"

#include <stdexcept>

namespace scan_studio {

using varnel::DataProcessing;

namespace {

// Scans this large in both frames and columns are segmented at half size.
constexpr std::int64_t kHalvingSize = 640;
constexpr std::int64_t kMinCropHeight = 416;

std::string band(int top, int bottom) { return "[" + std::to_string(top) + ", " + std::to_string(bottom) + ")"; }

}  // namespace

StrataSegmentationRun::StrataSegmentationRun(SegmentationRunInput input) : input_(std::move(input)) {
  if (!input_.source) throw std::invalid_argument("No OCT data to segment");
  if (input_.source->ndim() != 3)
    throw std::invalid_argument("The OCT volume must be 3-D, not " + varnel::shapeText(input_.source->shape()));
  frames_ = input_.source->dim(0);
  rows_ = input_.source->dim(1);
  columns_ = input_.source->dim(2);
  if (frames_ == 0 || rows_ == 0 || columns_ == 0)
    throw std::invalid_argument("The OCT volume " + varnel::shapeText(input_.source->shape()) + " is empty");
  if (input_.roi_bottom != 0 &&
      !(0 <= input_.roi_top && input_.roi_top < input_.roi_bottom && input_.roi_bottom <= rows_))
    throw std::invalid_argument("The ROI rows " + band(input_.roi_top, input_.roi_bottom) +
                                " do not lie within the volume's " + std::to_string(rows_) + " rows");
  // Only a flattened run shifts by the offset map; the window keeps the map of
  // its last flattening after going back to "None", for another orientation perhaps.
  const auto* map = input_.is_flatten ? std::get_if<varnel::NdArray>(&input_.flatten_offset) : nullptr;
  if (map && (map->ndim() != 2 || map->dim(0) != frames_ || map->dim(1) != columns_))
    throw std::invalid_argument("The flatten offset " + varnel::shapeText(map->shape()) +
                                  " does not fit the volume " + varnel::shapeText(input_.source->shape()));
  key_ = DataProcessing::generate_curve_dict_key(input_.permute, input_.flip);
  const auto replaced = input_.curve_data_dict.find(key_);
  if (replaced == input_.curve_data_dict.end() || !replaced->second)
    throw std::invalid_argument("There is no curve record for the orientation " + key_);
  replacedBaseline_ = replaced->second->flatten_baseline;
  replacedVolumeSize_ = replaced->second->volume_size;
  input_.curve_data_dict.clear();
}

void StrataSegmentationRun::checkStop() const {
  if (input_.stop.requested()) throw varnel::ReadCancelled("the segmentation was stopped");
}

void StrataSegmentationRun::prepare() {
  checkStop();
  // The grey scaling looks at the stop of its thread frame by frame.
  const varnel::ReadStop::Scope scope(input_.stop);
  halved_ = frames_ >= kHalvingSize && columns_ >= kHalvingSize;
  working_ = halved_ ? varnel::Shape{frames_ / 2, rows_, columns_ / 2} : varnel::Shape{frames_, rows_, columns_};
  if (const auto* map = std::get_if<varnel::NdArray>(&input_.flatten_offset))
    workingOffset_ = halved_ ? DataProcessing::resize_3d(*map, {working_[0], working_[2]}, 0) : map->copy();
  else
    workingOffset_ = std::get<double>(input_.flatten_offset);

  std::optional<std::pair<std::int64_t, std::int64_t>> manual;
  if (input_.roi_bottom != 0) manual = std::pair<std::int64_t, std::int64_t>{input_.roi_top, input_.roi_bottom};
  // Halving, grey scaling and the crop in one pass over the source.
  varnel::StrataCrop crop = DataProcessing::resized_grey_band(*input_.source, working_, manual,
                                                              {.min_height = kMinCropHeight,
                                                               .is_flatten = input_.is_flatten,
                                                               .flatten_baseline = input_.flatten_baseline,
                                                               .flatten_offset = workingOffset_});
  if (!(0 <= crop.top && crop.top < crop.bottom && crop.bottom <= rows_))
    throw std::runtime_error("the crop " + band(static_cast<int>(crop.top), static_cast<int>(crop.bottom)) +
                             " lies outside the volume's rows");
  crop_ = std::move(crop.volume);
  top_ = crop.top;
  bottom_ = crop.bottom;
}

void StrataSegmentationRun::segment(const ModelRunner& utils, Ort::Session& session) {
  if (crop_.empty()) throw std::logic_error("the run segments before it was prepared");
  checkStop();
  // The runner checks the stop of its thread between the model's batches.
  const varnel::ReadStop::Scope scope(input_.stop);
  strata_ = utils.runModel(&session, crop_, {std::nullopt, std::nullopt, input_.sparse ? 1 : 3});
  crop_ = varnel::NdArray();
}

SegmentationRunResult StrataSegmentationRun::finish(const ModelRunner& utils) {
  if (strata_.empty()) throw std::logic_error("the run finishes before the model ran");
  checkStop();
  // The runner looks at the stop of its thread frame by frame.
  const varnel::ReadStop::Scope scope(input_.stop);
  CurveResult curves = utils.generateCurve(strata_, input_.permute, input_.flip, workingOffset_,
                                           replacedBaseline_, input_.is_flatten, top_);
  strata_ = varnel::NdArray();
  checkStop();
  const varnel::NdArray& fluidBand = curves.fluid_mask;
  if (fluidBand.ndim() != 3 || fluidBand.dim(0) != working_[0] || fluidBand.dim(1) != bottom_ - top_ ||
      fluidBand.dim(2) != working_[2])
    throw std::runtime_error("the fluid volume " + varnel::shapeText(fluidBand.shape()) + " does not fit the crop");
  if (!curves.curve_data) throw std::runtime_error("the model runner gave no curve record");

  // Zero rows above and below the crop bring the fluid back to the source's
  // depth; unflattened, in the same pass that brings it back to full size.
  const varnel::Shape full{frames_, rows_, columns_};
  varnel::NdArray fluid;
  if (!input_.is_flatten) {
    fluid = DataProcessing::resize_3d_band(fluidBand, top_, rows_, full);
  } else {
    fluid = DataProcessing::roll_volume_inverse(DataProcessing::resize_3d_band(fluidBand, top_, rows_, working_),
                                                workingOffset_);
    if (halved_) fluid = DataProcessing::resize_3d(fluid, full, 0);
  }
  checkStop();

  varnel::CurveRecordPtr record = curves.curve_data;
  // The record takes the window's own offset below; the working copy need not be resampled.
  record->flatten_offset = 0.0;
  if (halved_) record = DataProcessing::resize_curve_data(*record, {frames_, rows_, columns_});
  record->volume_size = replacedVolumeSize_;
  record->flatten_offset = input_.flatten_offset;

  SegmentationRunResult result{.key = key_,
                               .record = std::move(record),
                               .fluid = std::make_shared<const varnel::NdArray>(std::move(fluid)),
                               .autoRoi = std::nullopt};
  if (input_.roi_bottom == 0) result.autoRoi = std::pair{static_cast<int>(top_), static_cast<int>(bottom_)};
  return result;
}

}  // namespace scan_studio
