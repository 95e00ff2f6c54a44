#pragma once

#include <memory>
#include <string>
#include <utility>

#include "varnel_ext_scan_studio/utils/utils.h"

namespace scan_studio::bench {

// A model runner that hands every call to another one; benchmarks derive from
// it and override the call they time.
class ForwardingRunner : public ModelRunner {
 public:
  explicit ForwardingRunner(std::shared_ptr<const ModelRunner> inner) : inner_(std::move(inner)) {}

  varnel::ModelBuffer loadDLModel(const std::string& path, const std::string& key) const override {
    return inner_->loadDLModel(path, key);
  }
  varnel::NdArray runModel(Ort::Session* session, const varnel::NdArray& volume,
                           const InputShape& shape) const override {
    return inner_->runModel(session, volume, shape);
  }
  CurveResult generateCurve(const varnel::NdArray& labels, const std::string& permute, const std::string& flip,
                            const varnel::FlattenOffset& offset, double baseline, bool is_flatten,
                            std::int64_t crop_top) const override {
    return inner_->generateCurve(labels, permute, flip, offset, baseline, is_flatten, crop_top);
  }
  // The inner runner's own road (curves made while the model runs), not the
  // serial one a runner without it takes.
  std::pair<varnel::NdArray, CurveResult> runModelToCurves(Ort::Session* session, const varnel::NdArray& volume,
                                                           const InputShape& shape, const std::string& permute,
                                                           const std::string& flip, const varnel::FlattenOffset& offset,
                                                           double baseline, bool is_flatten,
                                                           std::int64_t crop_top) const override {
    return inner_->runModelToCurves(session, volume, shape, permute, flip, offset, baseline, is_flatten, crop_top);
  }

 private:
  std::shared_ptr<const ModelRunner> inner_;
};

}  // namespace scan_studio::bench
