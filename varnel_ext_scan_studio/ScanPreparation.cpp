/*
 * Works out, before the load commits, the value range of each volume the next scan brings that is
 * not already held. It also makes oriented copies of the OCT and then the OCTA volume, and reports
 * progress after each of the two.
 */
#include "varnel_ext_scan_studio/ScanPreparation.h"

namespace scan_studio {

namespace {

// No volume gives {0, 1}. A volume whose minimum or maximum is unknown gets 0 for that end.
std::array<double, 2> valueRange(const varnel::NdArrayPtr& volume) {
  if (!volume) return {0, 1};
  return {volume->minValue().value_or(0), volume->maxValue().value_or(0)};
}

}  // namespace

ScanPreparation prepareScan(const HeldScan& next, const varnel::NdArrayPtr& heldOct, const varnel::NdArrayPtr& heldOcta,
                            const AxisOrder& order, int flipAxis, const std::vector<OrientedVolume>& shown,
                            const std::function<void(int)>& report) {
  ScanPreparation prepared;
  // A negative flipAxis means no flip. With order {0, 1, 2} and no flip, `oriented` stays empty.
  const bool oriented = order != AxisOrder{0, 1, 2} || flipAxis >= 0;
  const auto prepare = [&](const varnel::NdArrayPtr& volume, const varnel::NdArrayPtr& held,
                           std::array<double, 2>& range) {
    if (volume != held) range = valueRange(volume);
    if (volume && oriented)
      prepared.oriented.push_back({volume, order, flipAxis, orientVolume(volume, order, flipAxis, shown)});
  };
  prepare(next.role(ScanRole::OCT).volume, heldOct, prepared.octRange);
  report(80);
  prepare(next.role(ScanRole::OCTA).volume, heldOcta, prepared.octaRange);
  report(90);
  return prepared;
}

}  // namespace scan_studio
