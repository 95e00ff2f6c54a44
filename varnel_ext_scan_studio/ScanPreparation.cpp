#include "varnel_ext_scan_studio/ScanPreparation.h"

#include <QString>

#include <optional>
#include <stdexcept>

namespace scan_studio {

namespace {

std::array<double, 2> valueRange(const varnel::NdArrayPtr& volume) {
  if (!volume) return {0, 1};
  return {volume->minValue().value_or(0), volume->maxValue().value_or(0)};
}

// The orientation the boundaries name, when it is not the scan as read.
std::optional<std::pair<AxisOrder, int>> boundaryOrientation(const varnel::CurveRecordPtr& record) {
  if (!record) return std::nullopt;
  AxisOrder order;
  try {
    order = parseAxisOrder(QString::fromStdString(record->permute));
  } catch (const std::invalid_argument&) {
    return std::nullopt;  // no selector offers it: the scan is shown as the selectors say
  }
  const int flipAxis = flipAxisOf(QString::fromStdString(record->flip));
  if (order == AxisOrder{0, 1, 2} && flipAxis < 0) return std::nullopt;
  return std::pair{order, flipAxis};
}

}  // namespace

ScanPreparation prepareScan(const HeldScan& next, const varnel::NdArrayPtr& heldOct,
                            const varnel::NdArrayPtr& heldOcta, const std::function<void(int)>& report) {
  ScanPreparation prepared;
  const auto orientation = boundaryOrientation(next.role(ScanRole::Seg).record);
  const auto prepare = [&](const varnel::NdArrayPtr& volume, std::array<double, 2>& range) {
    range = valueRange(volume);
    if (volume && orientation)
      prepared.oriented.push_back({volume, orientation->first, orientation->second,
                                   orientVolume(volume, orientation->first, orientation->second)});
  };
  if (const varnel::NdArrayPtr& oct = next.role(ScanRole::OCT).volume; oct != heldOct) prepare(oct, prepared.octRange);
  report(80);
  if (const varnel::NdArrayPtr& octa = next.role(ScanRole::OCTA).volume; octa != heldOcta)
    prepare(octa, prepared.octaRange);
  report(90);
  return prepared;
}

}  // namespace scan_studio
