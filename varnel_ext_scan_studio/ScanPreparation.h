#pragma once

#include <array>
#include <functional>
#include <vector>

#include "host/core/NdArray.h"
#include "varnel_ext_scan_studio/HeldScan.h"
#include "varnel_ext_scan_studio/VolumeOrientation.h"

namespace scan_studio {

// The data work of a load that needs no window, done before the load commits
// so that the commit only installs its results: the value range of each
// volume the next scan brings, and its volumes in the orientation the commit
// shows them in. Plain data, made on a worker while the progress box keeps
// painting (WorkerStep).
struct ScanPreparation {
  // [minimum, maximum] of a volume not held already; {0, 1} for no volume.
  std::array<double, 2> octRange{0, 1};
  std::array<double, 2> octaRange{0, 1};
  // The next scan's volumes, held ones included, in the orientation the
  // commit shows; none when it shows the scan as read.
  std::vector<OrientedVolume> oriented;
};

// The ranges of the next scan's volumes but for those that are heldOct or
// heldOcta themselves (they keep theirs), and its volumes in the axis order
// and flip given, taken from `shown` when made there already. `report` hears
// 80 once the OCT volume is done and 90 once the OCTA volume is.
ScanPreparation prepareScan(const HeldScan& next, const varnel::NdArrayPtr& heldOct, const varnel::NdArrayPtr& heldOcta,
                            const AxisOrder& order, int flipAxis, const std::vector<OrientedVolume>& shown,
                            const std::function<void(int)>& report);

}  // namespace scan_studio
