#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "host/core/CurveRecord.h"
#include "host/core/NdArray.h"
#include "host/core/ReadStop.h"
#include "host/utils/DataProcessing.h"
#include "varnel_ext_scan_studio/utils/utils.h"

namespace scan_studio {

// What one AI segmentation run works on, taken from the scan state when the
// run starts: shared arrays and copies, so that the run owns all it reads
// while the window goes on.
struct SegmentationRunInput {
  varnel::NdArrayPtr source;                   // the OCT volume shown (flattened when is_flatten)
  bool is_flatten = false;
  varnel::FlattenOffset flatten_offset = 0.0;  // the window's offset; never changed by the run
  double flatten_baseline = -1;                // the workspace's own baseline, for the automatic crop
  int roi_top = 0;
  int roi_bottom = 0;                          // 0: crop automatically
  bool sparse = false;                         // the 1-channel model variant
  std::string permute = "0,1,2";
  std::string flip = "None";
  varnel::CurveDict curve_data_dict = {};      // the store's records: holds the record the run replaces
  varnel::ReadStop stop = {};                  // asked: the run ends with varnel::ReadCancelled at its next check
};

// What a completed run leaves for the workspace to commit, all at once.
struct SegmentationRunResult {
  std::string key;                 // orientation key of the replaced record
  varnel::CurveRecordPtr record;   // curves of the full volume
  varnel::NdArrayPtr fluid;        // uint8 fluid labels, the source's full shape
  std::optional<std::pair<int, int>> autoRoi;  // rows of an automatic crop, for the ROI boxes
};

// The data side of the AI segmentation run, in the steps the progress dialog
// reports: checks, preparation (halving of large scans, grey scaling, the
// axial crop), the model run, and the conversion into a curve record and a
// full-size fluid volume. It writes nothing outside itself, so a failure at
// any step leaves the scan state as it was. Its stop is checked between the
// steps and, by the model runner, between the model's batches.
class StrataSegmentationRun {
 public:
  // Checks everything the run needs before any model work: the source volume
  // exists and is 3-D, the ROI band is 0 <= top < bottom <= rows (unless
  // bottom is 0), a flattened run's offset map fits frames x columns, and the curve store
  // holds a record for the orientation. Throws std::invalid_argument with a
  // message for the user.
  explicit StrataSegmentationRun(SegmentationRunInput input);

  // Halving (both frames and columns when each is at least 640), grey scaling and the crop.
  void prepare();
  // The model over the crop; input channels follow the model variant.
  void segment(const ModelRunner& utils, Ort::Session& session);
  // Curves and fluid volume back at the source's full shape. Each step but
  // the constructor throws varnel::ReadCancelled once the stop was asked.
  SegmentationRunResult finish(const ModelRunner& utils);

  bool halved() const { return halved_; }
  std::pair<std::int64_t, std::int64_t> cropRows() const { return {top_, bottom_}; }

 private:
  void checkStop() const;

  SegmentationRunInput input_;
  std::string key_;
  // Of the record the run replaces, taken at the start: the store may change while events are pumped.
  double replacedBaseline_ = -1;
  std::array<std::int64_t, 3> replacedVolumeSize_{1, 1, 1};
  std::int64_t frames_ = 0, rows_ = 0, columns_ = 0;
  bool halved_ = false;
  varnel::Shape working_;
  varnel::FlattenOffset workingOffset_ = 0.0;
  varnel::NdArray crop_;
  std::int64_t top_ = 0, bottom_ = 0;
  varnel::NdArray strata_;
};

}  // namespace scan_studio
