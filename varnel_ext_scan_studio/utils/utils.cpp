#include "varnel_ext_scan_studio/utils/utils.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "host/core/Errors.h"
#include "host/core/Parallel.h"
#include "host/core/ReadStop.h"
#include "varnel_ext_scan_studio/utils/ModelCipher.h"
#include "varnel_ext_scan_studio/utils/ModelInput.h"

namespace scan_studio {

namespace {

constexpr std::int64_t kBoundaryCount = static_cast<std::int64_t>(varnel::kLayerKeys.size());
// Labels one thread copies at a time.
constexpr std::int64_t kChunkPixels = 64 * 1024;

std::int64_t shapeEntry(const std::vector<std::int64_t>& shape, std::size_t i) {
  return i < shape.size() ? shape[i] : -1;
}

// Bytes of one label of the model's output type.
std::size_t labelBytes(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return 1;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return 4;
    default: return 8;
  }
}

// Copies a model output batch into uint8 labels, whatever integer or float
// type the model gives, in chunks on every core.
void storeLabels(const Ort::Value& output, std::uint8_t* dst, std::size_t count) {
  const auto info = output.GetTensorTypeAndShapeInfo();
  if (info.GetElementCount() != count)
    throw std::runtime_error("the model returned " + std::to_string(info.GetElementCount()) + " labels for " +
                             std::to_string(count) + " pixels");
  const auto chunks = static_cast<std::int64_t>((count + kChunkPixels - 1) / kChunkPixels);
  // A label a byte cannot hold is refused: a cast would wrap it onto another region (or fluid).
  auto copy = [&](const auto* src) {
    varnel::parallelFor(chunks, [&](std::int64_t chunk) {
      const auto begin = static_cast<std::size_t>(chunk * kChunkPixels);
      const std::size_t end = std::min(count, begin + kChunkPixels);
      bool inRange = true;
      for (std::size_t i = begin; i < end; ++i) {
        inRange &= src[i] >= 0 && src[i] <= 255;
        dst[i] = static_cast<std::uint8_t>(src[i]);
      }
      if (inRange) return;
      for (std::size_t i = begin; i < end; ++i)
        if (!(src[i] >= 0 && src[i] <= 255))
          throw std::runtime_error("the model returned the label " + std::to_string(src[i]) +
                                   ", outside the label convention");
    });
  };
  switch (info.GetElementType()) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: std::memcpy(dst, output.GetTensorData<std::uint8_t>(), count); break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: copy(output.GetTensorData<std::int32_t>()); break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: copy(output.GetTensorData<std::int64_t>()); break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: copy(output.GetTensorData<float>()); break;
    default: throw std::runtime_error("the model's output is not a label tensor");
  }
}

// Kernels of generateCurve over the columns of one row (kept apart so they
// vectorise, with wider vectors where the processor has them).
#define SCAN_STUDIO_VECTOR_KERNEL __attribute__((target_clones("avx2", "default")))

// Marks fluid, counts the rows that are not fluid and gives the row's highest label.
SCAN_STUDIO_VECTOR_KERNEL std::uint8_t markFluid(const std::uint8_t* __restrict row, std::uint8_t* __restrict fluid,
                                                 std::int16_t* __restrict tissue, std::int64_t columns) {
  std::uint8_t highest = 0;
  for (std::int64_t c = 0; c < columns; ++c) {
    fluid[c] = row[c] == kFluidLabel;
    tissue[c] = static_cast<std::int16_t>(tissue[c] + (row[c] != kFluidLabel));
    highest = std::max(highest, row[c]);
  }
  return highest;
}

// Moves the split below this row: a row labelled > k now counts against it,
// one labelled <= k no longer does, fluid counts for neither.
SCAN_STUDIO_VECTOR_KERNEL void moveSplitDown(const std::uint8_t* __restrict row, std::int16_t* __restrict cost,
                                              std::int16_t* __restrict best, std::int16_t* __restrict arg,
                                              std::int64_t columns, std::int64_t k, std::int16_t next) {
  const auto kk = static_cast<std::uint8_t>(k);
  for (std::int64_t c = 0; c < columns; ++c) {
    const std::uint8_t l = row[c];
    const auto step = static_cast<std::int16_t>(l == kFluidLabel ? 0 : (l > kk ? 1 : -1));
    const auto now = static_cast<std::int16_t>(cost[c] + step);
    cost[c] = now;
    const bool better = now < best[c];
    best[c] = better ? now : best[c];
    arg[c] = better ? next : arg[c];
  }
}

// generateCurve frame by frame: add() takes any frames, in any order and on
// any thread, as long as each comes once; finish() gives the result when all have.
class CurveBuilder {
 public:
  CurveBuilder(const varnel::Shape& shape, std::string permute, std::string flip, varnel::FlattenOffset flatten_offset,
               double flatten_baseline, bool is_flatten, std::int64_t crop_top)
      : frames_(shape.size() == 3 ? shape[0] : 0),
        rows_(shape.size() == 3 ? shape[1] : 0),
        columns_(shape.size() == 3 ? shape[2] : 0),
        cropTop_(crop_top),
        stop_(varnel::ReadStop::current()) {
    if (shape.size() != 3)
      throw std::invalid_argument("the label volume must be 3-D, got shape " + varnel::shapeText(shape));
    if (rows_ >= std::numeric_limits<std::int16_t>::max())
      throw std::invalid_argument("a label volume of " + std::to_string(rows_) + " rows is too deep");
    // Flattened rows go back by the A-scan's shift; a map must match the label volume.
    if (is_flatten) {
      if (const auto* s = std::get_if<double>(&flatten_offset)) {
        scalarShift_ = std::isfinite(*s) ? *s : 0;
      } else {
        const varnel::NdArray& map = std::get<varnel::NdArray>(flatten_offset);
        if (map.ndim() != 2 || map.dim(0) != frames_ || map.dim(1) != columns_)
          throw std::invalid_argument("flatten offset map of shape " + varnel::shapeText(map.shape()) +
                                      " does not fit the label volume " + varnel::shapeText(shape));
        shifts_ = map.toDoubles();
      }
    }
    result_.fluid_mask = varnel::NdArray::uninitialized(varnel::DType::UInt8, shape);
    result_.curve_array = varnel::NdArray::uninitialized(varnel::DType::Float32, {kBoundaryCount, frames_, columns_});
    auto record = std::make_shared<varnel::CurveRecord>();
    record->permute = std::move(permute);
    record->flip = std::move(flip);
    record->volume_size = {frames_, crop_top + rows_, columns_};
    record->flatten_offset = std::move(flatten_offset);
    record->flatten_baseline = flatten_baseline;
    result_.curve_data = std::move(record);
  }

  // Frames [first, first + count) of the label volume at labels, on every
  // core; each frame first looks at the stop of the thread that made the builder.
  void add(const std::uint8_t* labels, std::int64_t first, std::int64_t count) {
    varnel::parallelFor(count, [&](std::int64_t i) {
      if (stop_.requested()) throw varnel::ReadCancelled("the curve generation was stopped");
      addFrame(labels, first + i);
    });
  }

  CurveResult finish() {
    const float* curves = result_.curve_array.data<float>();
    for (std::int64_t k = 0; k < kBoundaryCount; ++k) {
      varnel::NdArray curve = varnel::NdArray::uninitialized(varnel::DType::Float32, {frames_, columns_});
      std::memcpy(curve.bytes(), curves + k * frames_ * columns_, curve.byteSize());
      result_.curve_data->curves.emplace_back(varnel::kLayerKeys[static_cast<std::size_t>(k)], std::move(curve));
    }
    return std::move(result_);
  }

 private:
  void addFrame(const std::uint8_t* labels, std::int64_t f) {
    const std::int64_t rows = rows_, columns = columns_;
    const std::uint8_t* frame = labels + f * rows * columns;
    std::uint8_t* fluid = result_.fluid_mask.data<std::uint8_t>();
    float* curves = result_.curve_array.data<float>();
    const std::size_t cells = static_cast<std::size_t>(kBoundaryCount * columns);
    // cost[k][c]: mislabelled rows if boundary k of column c sat at the
    // current row, less those with the boundary at the top (the argmin is
    // the same, and the sums stay within the rows).
    std::vector<std::int16_t> cost(cells, 0), best(cells, 0), arg(cells, 0);
    std::vector<std::int16_t> tissue(static_cast<std::size_t>(columns), 0);
    for (std::int64_t r = 0; r < rows; ++r) {
      const std::uint8_t* row = frame + r * columns;
      const std::uint8_t highest = markFluid(row, fluid + (f * rows + r) * columns, tissue.data(), columns);
      if (highest > kFluidLabel)
        throw std::invalid_argument("label " + std::to_string(highest) + " is outside the label convention");
    }
    for (std::int64_t r = 0; r < rows; ++r) {
      const std::uint8_t* row = frame + r * columns;
      for (std::int64_t k = 0; k < kBoundaryCount; ++k)
        moveSplitDown(row, cost.data() + k * columns, best.data() + k * columns, arg.data() + k * columns, columns, k,
                      static_cast<std::int16_t>(r + 1));
    }
    for (std::int64_t k = 0; k < kBoundaryCount; ++k)
      for (std::int64_t c = 0; c < columns; ++c) {
        const std::size_t i = static_cast<std::size_t>(k * columns + c);
        // cost at the bottom: rows labelled > k less rows labelled <= k, whose sum is the tissue rows;
        // a boundary needs rows on both sides.
        const int tissueRows = tissue[static_cast<std::size_t>(c)];
        const bool bothSides = tissueRows - cost[i] > 0 && tissueRows + cost[i] > 0;
        const double shift = shifts_.empty() ? scalarShift_ : shifts_[static_cast<std::size_t>(f * columns + c)];
        const double rowValue = static_cast<double>(arg[i] + cropTop_) - (std::isfinite(shift) ? shift : 0.0);
        curves[(k * frames_ + f) * columns + c] = bothSides ? static_cast<float>(rowValue) : NAN;
      }
  }

  std::int64_t frames_, rows_, columns_, cropTop_;
  varnel::ReadStop stop_;
  std::vector<double> shifts_;
  double scalarShift_ = 0;
  CurveResult result_;
};

class OnnxModelRunner final : public ModelRunner {
 public:
  varnel::ModelBuffer loadDLModel(const std::string& path, const std::string& key) const override {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) throw varnel::FileNotFound("Model file not found at: " + path);
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> sealed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw ModelFileError("cannot read the model file " + path);
    return openModel(sealed, key);
  }

  varnel::NdArray runModel(Ort::Session* session, const varnel::NdArray& volume,
                           const InputShape& input_shape) const override {
    return runBatches(session, volume, input_shape, {});
  }

  CurveResult generateCurve(const varnel::NdArray& strataMat, const std::string& permute, const std::string& flip,
                            const varnel::FlattenOffset& flatten_offset, double flatten_baseline, bool is_flatten,
                            std::int64_t crop_top) const override {
    CurveBuilder builder(strataMat.shape(), permute, flip, flatten_offset, flatten_baseline, is_flatten, crop_top);
    const varnel::NdArray labels =
        strataMat.dtype() == varnel::DType::UInt8 ? strataMat : strataMat.astype(varnel::DType::UInt8);
    builder.add(labels.data<std::uint8_t>(), 0, strataMat.dim(0));
    return builder.finish();
  }

  std::pair<varnel::NdArray, CurveResult> runModelToCurves(
      Ort::Session* session, const varnel::NdArray& volume, const InputShape& input_shape, const std::string& permute,
      const std::string& flip, const varnel::FlattenOffset& flatten_offset, double flatten_baseline, bool is_flatten,
      std::int64_t crop_top) const override {
    requireRunnable(session, volume);
    CurveBuilder builder(volume.shape(), permute, flip, flatten_offset, flatten_baseline, is_flatten, crop_top);
    varnel::NdArray labels = runBatches(
        session, volume, input_shape,
        [&builder](const std::uint8_t* stored, std::int64_t first, std::int64_t count) { builder.add(stored, first, count); });
    return {std::move(labels), builder.finish()};
  }

 private:
  static void requireRunnable(Ort::Session* session, const varnel::NdArray& volume) {
    if (!session) throw std::invalid_argument("no inference session");
    if (volume.ndim() != 3)
      throw std::invalid_argument("the model runs on a 3-D volume, got shape " + varnel::shapeText(volume.shape()));
    if (session->GetInputCount() != 1 || session->GetOutputCount() < 1)
      throw std::invalid_argument("the model must have one input and a label output");
  }

  // Frames [first, first + count) of the labels have been stored.
  using LabelsStored = std::function<void(const std::uint8_t* labels, std::int64_t first, std::int64_t count)>;

  // runModel; stored, when given, is called for each batch right after its
  // labels are stored, on the thread that stored them, while the model runs
  // the next batch.
  varnel::NdArray runBatches(Ort::Session* session, const varnel::NdArray& volume, const InputShape& input_shape,
                             const LabelsStored& stored) const {
    requireRunnable(session, volume);
    const std::int64_t frames = volume.dim(0), rows = volume.dim(1), columns = volume.dim(2);

    const auto inShape = session->GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
    if (inShape.size() != 4) throw std::invalid_argument("the model input is not [N, H, W, C]");
    std::int64_t channels = shapeEntry(inShape, 3);
    if (input_shape[2]) {
      if (channels > 0 && *input_shape[2] != channels)
        throw std::invalid_argument("the model takes " + std::to_string(channels) + " channels, not " +
                                    std::to_string(*input_shape[2]));
      channels = *input_shape[2];
    }
    if (channels != 1 && channels != 3) throw std::invalid_argument("the model must take 1 or 3 channels");
    if ((inShape[1] > 0 && inShape[1] != rows) || (inShape[2] > 0 && inShape[2] != columns))
      throw std::invalid_argument("the model expects frames of " + std::to_string(inShape[1]) + " x " +
                                  std::to_string(inShape[2]) + ", got " + std::to_string(rows) + " x " +
                                  std::to_string(columns));

    const varnel::NdArray grey = volume.dtype() == varnel::DType::Float32 ? volume : volume.astype(varnel::DType::Float32);
    const float* src = grey.data<float>();
    const std::int64_t pixels = rows * columns;
    const auto outputType =
        session->GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetElementType();
    const std::int64_t batch = modelBatchFrames(frames, pixels, channels, static_cast<std::int64_t>(labelBytes(outputType)));

    Ort::AllocatorWithDefaultOptions allocator;
    const auto inputName = session->GetInputNameAllocated(0, allocator);
    const auto outputName = session->GetOutputNameAllocated(0, allocator);
    const char* inputNames[] = {inputName.get()};
    const char* outputNames[] = {outputName.get()};
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);

    varnel::NdArray labels = varnel::NdArray::uninitialized(varnel::DType::UInt8, volume.shape());
    std::uint8_t* labelData = labels.data<std::uint8_t>();
    // A batch's model input. Packing writes every value, so the buffer is
    // allocated once, without the zero-fill a vector would give it.
    struct Input {
      std::unique_ptr<float[]> data;
      std::size_t size = 0;
    };
    const auto batchFloats = static_cast<std::size_t>(batch * pixels * channels);
    // Packs the batch of n frames from first into input.
    const auto pack = [&, src, channels](std::int64_t first, std::int64_t n, Input& input) {
      if (!input.data) input.data.reset(new float[batchFloats]);
      input.size = static_cast<std::size_t>(n * pixels * channels);
      packModelInput(src, frames, pixels, channels, first, n, input.data.get());
    };

    // One channel is the grey volume's own layout: the model reads its
    // frames where they lie, and nothing is packed.
    const bool packed = channels != 1;
    // The next batch is packed and the last one's labels stored while the
    // model runs: Run keeps few cores busy on its own. Declared before the
    // tasks, the buffers outlive them on every road out.
    std::array<Input, 2> inputs;
    std::future<void> packing, storing;
    if (packed) pack(0, std::min(batch, frames), inputs[0]);
    // The stop of the calling thread (the run's) is looked at before each batch.
    const varnel::ReadStop stop = varnel::ReadStop::current();
    for (std::int64_t first = 0, slot = 0; first < frames; first += batch, slot ^= 1) {
      const std::int64_t n = std::min(batch, frames - first);
      if (packing.valid()) packing.get();
      if (stop.requested()) throw varnel::ReadCancelled("the model run was stopped");
      if (packed && first + n < frames)
        packing = std::async(std::launch::async, pack, first + n, std::min(batch, frames - first - n),
                             std::ref(inputs[static_cast<std::size_t>(slot ^ 1)]));
      Input& input = inputs[static_cast<std::size_t>(slot)];
      // The session only reads its input.
      float* inputData = packed ? input.data.get() : const_cast<float*>(src + first * pixels);
      const auto inputSize = packed ? input.size : static_cast<std::size_t>(n * pixels);
      const std::array<std::int64_t, 4> dims{n, rows, columns, channels};
      Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, inputData, inputSize, dims.data(), dims.size());
      auto outputs = std::make_shared<std::vector<Ort::Value>>(
          session->Run(Ort::RunOptions{nullptr}, inputNames, &tensor, 1, outputNames, 1));
      if (storing.valid()) storing.get();
      storing = std::async(std::launch::async, [&stored, outputs, labelData, first, n, pixels] {
        storeLabels(outputs->front(), labelData + first * pixels, static_cast<std::size_t>(n * pixels));
        if (stored) stored(labelData, first, n);
      });
    }
    if (packing.valid()) packing.get();
    if (storing.valid()) storing.get();
    return labels;
  }
};

}  // namespace

}  // namespace scan_studio

extern "C" __attribute__((visibility("default"))) scan_studio::ModelRunner* scan_studio_create_model_runner() {
  return new scan_studio::OnnxModelRunner();
}
