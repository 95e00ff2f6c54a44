#pragma once

#include <QString>

#include <array>
#include <cstddef>

#include "host/core/CurveRecord.h"
#include "host/core/NdArray.h"

namespace scan_studio {

// The three roles of a scan.
enum class ScanRole { OCT, OCTA, Seg };

// How the data of a role came to be held. Which roles a later load keeps
// follows from this alone (see ScanLoad.h).
enum class Origin {
  None,       // nothing held in the role
  Chosen,     // the user named the file for this role on the File tab
  Companion,  // found beside the OCT file it came with
  GroupPick,  // picked in a group file, which cannot be read again to give it
  Drop,       // a file dropped on the window or the Load Data button
  Workspace,  // a host workspace variable; no file
};

// One role of the scan held: its data, the file it was read from (empty
// for data from no file) and how it came.
struct HeldRole {
  varnel::NdArrayPtr volume;       // OCT and OCTA
  varnel::CurveRecordPtr record;   // boundaries, as loaded
  QString file;
  Origin origin = Origin::None;

  bool held() const { return volume || record; }
};

// The scan the window holds, role by role. Only the load transaction
// replaces it, in one step; the path fields are written from it.
class HeldScan {
 public:
  HeldRole& role(ScanRole r) { return roles_[static_cast<std::size_t>(r)]; }
  const HeldRole& role(ScanRole r) const { return roles_[static_cast<std::size_t>(r)]; }

  // The volume shown frame by frame: the OCTA when held, else the OCT.
  const varnel::NdArrayPtr& shownVolume() const {
    const HeldRole& octa = role(ScanRole::OCTA);
    return octa.volume ? octa.volume : role(ScanRole::OCT).volume;
  }

 private:
  std::array<HeldRole, 3> roles_;  // by ScanRole
};

}  // namespace scan_studio
