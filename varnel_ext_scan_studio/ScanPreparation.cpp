#include "varnel_ext_scan_studio/ScanPreparation.h"

namespace scan_studio {

namespace {

std::array<double, 2> valueRange(const varnel::NdArrayPtr& volume) {
  if (!volume) return {0, 1};
  return {volume->minValue().value_or(0), volume->maxValue().value_or(0)};
}

}  // namespace

ScanPreparation prepareScan(const HeldScan& next, const varnel::NdArrayPtr& heldOct,
                            const varnel::NdArrayPtr& heldOcta, const std::function<void(int)>& report) {
  ScanPreparation prepared;
  if (const varnel::NdArrayPtr& oct = next.role(ScanRole::OCT).volume; oct != heldOct)
    prepared.octRange = valueRange(oct);
  report(80);
  if (const varnel::NdArrayPtr& octa = next.role(ScanRole::OCTA).volume; octa != heldOcta)
    prepared.octaRange = valueRange(octa);
  report(90);
  return prepared;
}

}  // namespace scan_studio
