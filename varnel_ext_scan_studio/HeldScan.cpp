#include "varnel_ext_scan_studio/HeldScan.h"

namespace scan_studio {

HeldRole& HeldScan::role(ScanRole r) { return const_cast<HeldRole&>(static_cast<const HeldScan&>(*this).role(r)); }

const HeldRole& HeldScan::role(ScanRole r) const {
  switch (r) {
    case ScanRole::OCT: return oct_;
    case ScanRole::OCTA: return octa_;
    case ScanRole::Seg: break;
  }
  return seg_;
}

}  // namespace scan_studio
