#pragma once

#include <QString>
#include <QStringList>

#include <array>
#include <cstddef>
#include <optional>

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
  QString variable;  // the workspace variable it came from, for Workspace

  bool held() const { return volume || record; }
};

// The boundary records of the scan held and where their edits are kept.
// A load that replaces the records asks first while they are unsaved.
struct BoundaryStore {
  std::optional<varnel::CurveDict> records;  // by orientation key; none before the first scan
  // Edited since they were read or last written to a file or the workspace.
  bool unsaved = false;
  // The workspace variables holding edits of these records that no file
  // holds (written there by Save to WS, or read from there).
  QStringList exportedAs;

  // Some edit of these records is in no file (the workspace may hold it).
  bool unfiled() const { return unsaved || !exportedAs.isEmpty(); }
};

// The scan the window holds, role by role, with its boundary store. Only
// the load transaction replaces it, in one step; the path fields are written
// from it, and what a later load, Save or closing asks follows from it.
class HeldScan {
 public:
  BoundaryStore store;
  // Workspace variables holding boundary edits that no file holds, of this
  // store or of one a load replaced: the workspace ends with the application.
  QStringList unfiledExports;

  // Closing loses edits that no file holds.
  bool closeLosesEdits() const { return store.unsaved || !unfiledExports.isEmpty(); }

  // The records were written to a file: their edits are all in it.
  void filed() {
    for (const QString& name : store.exportedAs) unfiledExports.removeAll(name);
    store.exportedAs.clear();
    store.unsaved = false;
  }
  // The records were written to the workspace variable name.
  void exported(const QString& name) {
    unfiledExports.removeAll(name);
    store.exportedAs.removeAll(name);
    if (store.unfiled()) {
      unfiledExports << name;
      store.exportedAs << name;
    }
    store.unsaved = false;
  }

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
