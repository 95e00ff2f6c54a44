#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

#include "host/core/CurveRecord.h"
#include "host/core/NdArray.h"
#include "varnel_ext_scan_studio/DataIntake.h"
#include "varnel_ext_scan_studio/DataLoaderSettings.h"
#include "varnel_ext_scan_studio/HeldScan.h"

// The load transaction's steps that need no window: reading what a request
// names, and deciding from the held scan what the scan becomes. The window
// then asks about unsaved edits and commits (ScanStudioLoad.cpp).
namespace scan_studio {

// What a road brings for one role: a file to read, or data already in hand.
// With neither, the role is emptied.
struct RoleSource {
  RoleSource() = default;
  RoleSource(Origin from, QString path, varnel::NdArrayPtr data = nullptr, varnel::CurveRecordPtr curves = nullptr)
      : origin(from), file(std::move(path)), volume(std::move(data)), record(std::move(curves)) {}

  Origin origin = Origin::Chosen;
  QString file;
  QString variable;               // the workspace variable, for Workspace
  varnel::NdArrayPtr volume;      // a group pick, a workspace variable, held data named again
  varnel::CurveRecordPtr record;
  // False when the road only names the held data again (Load Data over a
  // field that still names the held file): such a role alone loads nothing new.
  bool fresh = true;

  bool bringsData() const { return !file.isEmpty() || volume || record; }
};

// A load: the roles a road brings. A role it does not bring stays as held,
// unless the request brings an OCT: that starts a new scan, and nothing
// stays with it but what a workspace OCT joins (every other role held).
struct LoadRequest {
  std::optional<RoleSource> oct, octa, seg;
  // The road names a whole scan (the path fields, a group file): roles it
  // does not bring go as with a new OCT.
  bool wholeScan = false;
  // Boundaries of another volume size than the volume shown are held (and
  // not drawn) rather than left out.
  bool holdsMisfits = false;
  // The role the road is about (the dropped file's): when it gives nothing
  // that can be shown, nothing changes.
  std::optional<ScanRole> required;

  std::optional<RoleSource>& source(ScanRole role);
  const std::optional<RoleSource>& source(ScanRole role) const;
};

struct RoleReading {
  varnel::NdArrayPtr volume;
  varnel::CurveRecordPtr record;
  QString problem;  // why a file named gave nothing
  varnel::MatVolumeChoice choice;
};

struct ScanReading {
  RoleReading oct, octa, seg;
  const RoleReading& of(ScanRole role) const;
};

// Reads every file the request names; touches no widget and changes nothing.
// The boundaries are completed with the shape of the volume they will be
// shown over. A failing user loader function throws; so does a file named
// that cannot be read, and `failing` then names its role.
ScanReading readScan(const LoadRequest& request, const std::optional<DataLoaderSettings>& settings,
                     const HeldScan& held, std::optional<ScanRole>& failing);

// The zero record store for the volume size the record names; throws when
// the size is no volume shape.
varnel::CurveDict zeroStoreForRecord(const varnel::CurveRecord& record);

// The name Save proposes: the stem of the OCT file held followed by "_seg",
// else that of the OCTA file held, else "segmentation_data". A path typed or
// chosen in a field but not loaded plays no part. Boundaries that do not fit
// the scan held are named after no scan: its next load would take the file
// for its own.
QString saveName(const HeldScan& held, bool fitsScan);

// What the scan becomes, its boundary store included.
struct ScanPlan {
  HeldScan next;
  bool newScan = false;         // an OCT or a whole scan was brought
  bool keepsStore = false;      // the held record store (and its unsaved edits) stays
  bool loadsNothing = false;    // nothing brought gave data
  bool refused = false;         // what the road is about gave nothing that can be shown: nothing changes
  QString refusal;              // why, when a check refused it (for the box)
  QStringList mismatches;       // brought data left out because it does not fit (for boxes)
  QStringList unread;           // "OCT: why" for each file named that gave nothing
};

// Decides the roles and whether the held store stays; the new store is made
// by makeStore, once the plan is known to load.
ScanPlan planScan(const HeldScan& held, const LoadRequest& request, const ScanReading& reading);

// Puts the records of the plan's store in place when the held one does not
// stay: the brought record joins the held store's other orientations when it
// comes to the same scan and they hold no unsaved edit, else a zero store
// holds it (or, without one, a zero store for what is shown).
// Throws when a record names no volume shape.
void makeStore(ScanPlan& plan, const HeldScan& held, const LoadRequest& request);

}  // namespace scan_studio
