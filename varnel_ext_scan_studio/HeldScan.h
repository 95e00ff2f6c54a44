#pragma once

#include <QString>
#include <QStringList>

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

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

// The orientations whose records were edited since they were read or last
// written to a file or the workspace, by orientation key; true while there is one.
class UnsavedEdits {
 public:
  explicit operator bool() const { return !keys_.empty(); }
  bool contains(const std::string& key) const { return keys_.contains(key); }
  void add(const std::string& key) { keys_.insert(key); }
  void remove(const std::string& key) { keys_.erase(key); }

 private:
  std::set<std::string> keys_;
};

// A workspace variable holding the edits of one orientation's record that no file holds.
struct ExportedEdits {
  QString variable;
  std::string key;  // the orientation whose record was written there
};

// The boundary records of the scan held and where their edits are kept,
// orientation by orientation: Save writes the record of one orientation.
// A load that replaces the records asks first while any is unsaved.
struct BoundaryStore {
  std::optional<varnel::CurveDict> records;  // by orientation key; none before the first scan
  UnsavedEdits unsaved;
  // The workspace variables holding edits of these records that no file
  // holds (written there by Save to WS, or read from there).
  std::vector<ExportedEdits> exportedAs;
  // The file Save last wrote each orientation's record to (canonical path):
  // another orientation's record written there takes that record out of it.
  std::map<std::string, QString> savedTo;

  // The key the record is held under; empty for a record the store does not hold.
  std::string keyOf(const varnel::CurveRecordPtr& record) const;
  // The record was edited.
  void edited(const varnel::CurveRecordPtr& record) { unsaved.add(keyOf(record)); }
  // Some workspace variable holds edits of the orientation's record.
  bool exportedKey(const std::string& key) const;
  // Some edit of the orientation's record is in no file (the workspace may hold it).
  bool unfiled(const std::string& key) const { return unsaved.contains(key) || exportedKey(key); }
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

  // Save wrote the record of the orientation key to file (a canonical
  // path): its edits are all in it, and those of another orientation that
  // Save wrote there before are in no file now.
  void filed(const std::string& key, const QString& file);
  // The record of the orientation key was written to the workspace variable
  // name, replacing what it held: edits of another orientation kept only
  // there are unsaved again.
  void exported(const QString& name, const std::string& key);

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
