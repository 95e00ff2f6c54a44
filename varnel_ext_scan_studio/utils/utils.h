#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "host/core/CurveRecord.h"
#include "host/core/NdArray.h"
#include "host/utils/DataProcessing.h"
#include "host/utils/ONNXProvider.h"

namespace scan_studio {

// Label convention of the segmentation models and of generateCurve.
//
// The model labels every pixel with the region it lies in. The 14 boundaries
// of varnel::kLayerKeys, in panel order, cut an A-scan into 15 regions:
//   label 0        above boundary 0 (PVD)
//   label k, 1..13 between boundary k-1 and boundary k (label 2: ILM..NFLGCL)
//   label 14       below boundary 13 (CHOROID)
//   label 15       fluid, wherever it lies
// Boundary k is the first row of region k+1: rows above it carry labels <= k.
using varnel::kFluidLabel;

// [frames, rows, channels] as the caller states it; an open entry is taken
// from the session (frames and rows are always open here).
using InputShape = std::array<std::optional<std::int64_t>, 3>;

// Frames runModel hands the model at a time: the batch's input and label
// tensors and the per-pixel class scores the labels are chosen from (one float
// per label, the model's largest tensor) take about 64 MB together. Counting
// every tensor, not the input alone, keeps 1- and 3-channel runs at about the
// same number of frames a batch and so about the same peak memory.
inline std::int64_t modelBatchFrames(std::int64_t frames, std::int64_t pixels, std::int64_t channels,
                                     std::int64_t labelBytes) {
  constexpr std::int64_t kBatchBytes = 64 * 1024 * 1024;
  constexpr std::int64_t kScoreBytes = (varnel::kFluidLabel + 1) * static_cast<std::int64_t>(sizeof(float));
  const std::int64_t frameBytes = pixels * (channels * static_cast<std::int64_t>(sizeof(float)) + labelBytes + kScoreBytes);
  return std::clamp<std::int64_t>(kBatchBytes / std::max<std::int64_t>(1, frameBytes), 1, std::max<std::int64_t>(1, frames));
}

struct CurveResult {
  varnel::CurveRecordPtr curve_data;
  varnel::NdArray fluid_mask;   // uint8, 1 where the label is fluid; the shape of the label volume
  varnel::NdArray curve_array;  // float32, boundaries x frames x columns, the record's curves stacked
};

// The model runner: opens sealed model files, runs a session over a volume
// and turns label volumes into curve records. Built as its own library and
// loaded at run time; create one with the factory below.
class ModelRunner {
 public:
  virtual ~ModelRunner() = default;

  // The ONNX bytes of a sealed model file (.enc). Throws varnel::FileNotFound
  // when the file does not exist and ModelFileError when it cannot be opened
  // (not a model file, truncated, damaged, or a wrong key).
  virtual varnel::ModelBuffer loadDLModel(const std::string& path, const std::string& key) const = 0;

  // Runs the session over a (frames, rows, columns) volume in batches of
  // frames and returns the uint8 label volume of the same shape. The input
  // layout [N, H, W, C] and its channel count come from the session: one
  // channel is the frame, three are the frame and its two neighbours (clamped
  // at the first and last frame). Throws std::invalid_argument for a null
  // session, a volume that is not 3-D, or an input_shape whose channel count
  // contradicts the model. Before each batch it looks at the calling thread's
  // varnel::ReadStop and, once that was asked, ends with varnel::ReadCancelled.
  virtual varnel::NdArray runModel(Ort::Session* session, const varnel::NdArray& volume,
                                   const InputShape& input_shape) const = 0;

  // The curve record of a label volume: for each boundary and A-scan, the
  // row that best splits labels <= k from labels > k (fluid rows count for
  // neither side), plus crop_top; NaN where the column shows only one side.
  // With is_flatten the flattening shift is taken off again, so rows refer to
  // the unflattened volume. The record carries permute, flip and the flatten
  // parameters as given and volume_size (frames, crop_top + rows, columns).
  // Before each frame it looks at the calling thread's varnel::ReadStop and,
  // once that was asked, ends with varnel::ReadCancelled.
  virtual CurveResult generateCurve(const varnel::NdArray& strataMat, const std::string& permute,
                                    const std::string& flip, const varnel::FlattenOffset& flatten_offset,
                                    double flatten_baseline, bool is_flatten, std::int64_t crop_top) const = 0;

  // runModel, then generateCurve of its labels, in one call: the labels and
  // the curves those two give. A runner may turn each batch's labels into
  // curves while the model runs the next batch.
  virtual std::pair<varnel::NdArray, CurveResult> runModelToCurves(
      Ort::Session* session, const varnel::NdArray& volume, const InputShape& input_shape, const std::string& permute,
      const std::string& flip, const varnel::FlattenOffset& flatten_offset, double flatten_baseline, bool is_flatten,
      std::int64_t crop_top) const {
    varnel::NdArray labels = runModel(session, volume, input_shape);
    CurveResult curves = generateCurve(labels, permute, flip, flatten_offset, flatten_baseline, is_flatten, crop_top);
    return {std::move(labels), std::move(curves)};
  }
};

}  // namespace scan_studio

// The runner library exports this factory with C linkage; the caller owns the result.
#define SCAN_STUDIO_MODEL_RUNNER_FACTORY "scan_studio_create_model_runner"
extern "C" {
using ScanStudioCreateModelRunnerFn = scan_studio::ModelRunner* (*)();
}
