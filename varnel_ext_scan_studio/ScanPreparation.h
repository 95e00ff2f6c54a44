#pragma once

#include <array>
#include <functional>

#include "host/core/NdArray.h"
#include "varnel_ext_scan_studio/HeldScan.h"

namespace scan_studio {

// The data work of a load that needs no window, done before the load commits
// so that the commit only installs its results: the value range of each
// volume the next scan brings. Plain data, made on a worker while the
// progress box keeps painting (WorkerStep).
struct ScanPreparation {
  // [minimum, maximum] of a volume not held already; {0, 1} for no volume.
  std::array<double, 2> octRange{0, 1};
  std::array<double, 2> octaRange{0, 1};
};

// The ranges of the next scan's volumes, but for those that are heldOct or
// heldOcta themselves (their ranges stay). `report` hears 80 once the OCT
// volume is done and 90 once the OCTA volume is.
ScanPreparation prepareScan(const HeldScan& next, const varnel::NdArrayPtr& heldOct,
                            const varnel::NdArrayPtr& heldOcta, const std::function<void(int)>& report);

}  // namespace scan_studio
