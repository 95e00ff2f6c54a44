#include "varnel_ext_scan_studio/ScanLoad.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <stdexcept>

#include "host/utils/DataProcessing.h"
#include "varnel_ext_scan_studio/ScanStudioModule.h"

namespace scan_studio {

namespace {

constexpr ScanRole kRoles[] = {ScanRole::OCT, ScanRole::OCTA, ScanRole::Seg};

intake::VolumeShape shapeOf(const varnel::NdArray& volume) { return {volume.dim(0), volume.dim(1), volume.dim(2)}; }
QString shapeText(const intake::VolumeShape& s) { return QString::fromStdString(varnel::shapeText({s[0], s[1], s[2]})); }

const char* roleName(ScanRole role) {
  switch (role) {
    case ScanRole::OCT: return "OCT";
    case ScanRole::OCTA: return "OCTA";
    case ScanRole::Seg: break;
  }
  return "boundaries";
}

RoleReading readVolumeRole(intake::DataKind kind, const std::optional<RoleSource>& source,
                           const std::optional<DataLoaderSettings>& settings) {
  RoleReading reading;
  if (!source) return reading;
  // A user loader function is called whether or not the path names a file.
  if (source->volume) {
    reading.volume = source->volume;
    return reading;
  }
  try {
    reading.volume = intake::readVolume(kind, settings, source->file, &reading.choice, &reading.problem);
  } catch (const std::exception& e) {
    // A file found by name that cannot be read is left out, as a damaged
    // boundary companion is; one the user named refuses the load.
    if (source->origin != Origin::Companion || intake::isCancelled(e)) throw;
    reading.problem = intake::errorText(e);
  }
  return reading;
}

}  // namespace

varnel::CurveDict zeroStoreForRecord(const varnel::CurveRecord& record) {
  const intake::VolumeShape& size = record.volume_size;
  try {
    return varnel::DataProcessing::create_zero_curve_dict(size[0], size[1], size[2]);
  } catch (const std::exception&) {
    std::throw_with_nested(std::invalid_argument("The boundaries' volume size " + varnel::shapeText({size[0], size[1], size[2]}) +
                                                 " is no volume shape"));
  }
}

std::optional<RoleSource>& LoadRequest::source(ScanRole role) {
  return const_cast<std::optional<RoleSource>&>(static_cast<const LoadRequest&>(*this).source(role));
}

const std::optional<RoleSource>& LoadRequest::source(ScanRole role) const {
  switch (role) {
    case ScanRole::OCT: return oct;
    case ScanRole::OCTA: return octa;
    case ScanRole::Seg: break;
  }
  return seg;
}

const RoleReading& ScanReading::of(ScanRole role) const {
  switch (role) {
    case ScanRole::OCT: return oct;
    case ScanRole::OCTA: return octa;
    case ScanRole::Seg: break;
  }
  return seg;
}

ScanReading readScan(const LoadRequest& request, const std::optional<DataLoaderSettings>& settings,
                     const HeldScan& held, std::optional<ScanRole>& failing) {
  ScanReading reading;
  failing = ScanRole::OCT;
  reading.oct = readVolumeRole(intake::DataKind::OCT, request.oct, settings);
  failing = ScanRole::OCTA;
  reading.octa = readVolumeRole(intake::DataKind::OCTA, request.octa, settings);
  failing = ScanRole::Seg;
  if (request.seg) {
    if (request.seg->record) {
      reading.seg.record = request.seg->record;
    } else {
      varnel::NdArrayPtr shown = reading.octa.volume ? reading.octa.volume : reading.oct.volume;
      if (!shown && !request.oct) shown = held.shownVolume();
      const intake::CurveReading curves =
          intake::readCurveRecord(settings, request.seg->file, shown ? shapeOf(*shown) : intake::VolumeShape{1, 1, 1});
      reading.seg.record = curves.record;
      reading.seg.problem = curves.problem;
    }
    // A record naming no volume shape can make no store: the load fails before anything changes.
    if (reading.seg.record) zeroStoreForRecord(*reading.seg.record);
  }
  failing.reset();
  return reading;
}

QString saveName(const HeldScan& held, bool fitsScan) {
  if (!fitsScan) return intake::defaultSaveName({}, {});
  return intake::defaultSaveName(held.role(ScanRole::OCT).file, held.role(ScanRole::OCTA).file);
}

ScanPlan planScan(const HeldScan& held, const LoadRequest& request, const ScanReading& reading) {
  ScanPlan plan;
  plan.next.unfiledExports = held.unfiledExports;
  plan.newScan = request.oct.has_value() || request.wholeScan;
  // A role the load hangs on: the road's own, or the only one the user named anew.
  int freshRoles = 0;
  for (ScanRole role : kRoles)
    if (const auto& source = request.source(role); source && source->fresh && source->bringsData()) ++freshRoles;
  const auto decisive = [&](ScanRole role) {
    if (request.required) return *request.required == role;
    const auto& source = request.source(role);
    return freshRoles == 1 && source && source->fresh && source->bringsData();
  };
  // A new OCT brings its own companions or none: nothing of the previous scan
  // goes with it, workspace data included. A workspace volume picked by hand
  // joins every other role held.
  const bool handPick = (request.oct && request.oct->origin == Origin::Workspace) ||
                        (request.octa && request.octa->origin == Origin::Workspace);
  const bool othersStay = !plan.newScan || handPick;
  for (ScanRole role : kRoles) {
    const HeldRole& was = held.role(role);
    if (const auto& source = request.source(role)) {
      const RoleReading& read = reading.of(role);
      if (read.volume || read.record)
        plan.next.role(role) = {read.volume, read.record, source->file, source->origin, source->variable};
      if (!read.problem.isEmpty())
        plan.unread << QStringLiteral("%1: %2").arg(QLatin1String(roleName(role)), read.problem);
    } else if (othersStay) {
      plan.next.role(role) = was;
    }
  }

  HeldRole& oct = plan.next.role(ScanRole::OCT);
  HeldRole& octa = plan.next.role(ScanRole::OCTA);
  if (oct.volume && octa.volume && oct.volume->shape() != octa.volume->shape()) {
    // Indexed frame by frame with the OCT volume, the OCTA volume would run out of range.
    if (request.octa) {
      const bool required = decisive(ScanRole::OCTA);
      const QString text = QStringLiteral("The OCTA volume of shape %1 does not match the OCT volume of shape %2; %3.\n%4")
                               .arg(shapeText(shapeOf(*octa.volume)), shapeText(shapeOf(*oct.volume)),
                                    required ? QStringLiteral("it is not loaded")
                                             : QStringLiteral("the OCT volume is loaded without it"),
                                    octa.file);
      (required ? plan.refusal : plan.mismatches.emplace_back()) = text;
    } else {
      qCWarning(lcScanStudio, "The OCTA volume of shape %s is dropped for the new OCT volume of shape %s",
                varnel::shapeText(octa.volume->shape()).c_str(), varnel::shapeText(oct.volume->shape()).c_str());
    }
    octa = {};
  }

  HeldRole& seg = plan.next.role(ScanRole::Seg);
  const varnel::NdArrayPtr& shown = plan.next.shownVolume();
  const QString misfit = request.seg && !request.holdsMisfits && seg.record && shown
                             ? intake::recordMisfit(*seg.record, shapeOf(*shown))
                             : QString();
  if (!misfit.isEmpty()) {
    const bool required = decisive(ScanRole::Seg);
    const QString text = QStringLiteral("The %1 do not fit the volume of shape %2; %3.\n%4")
                             .arg(misfit, shapeText(shapeOf(*shown)),
                                  required ? QStringLiteral("they are not loaded")
                                           : QStringLiteral("empty boundaries are used instead"),
                                  seg.file);
    (required ? plan.refusal : plan.mismatches.emplace_back()) = text;
    seg = {};
  }

  // What the load is about must give something that can be shown; else nothing changes.
  bool gave = false, freshAsked = false, freshGave = false, brings = false, onlyEmpties = true;
  for (ScanRole role : kRoles) {
    const auto& source = request.source(role);
    if (!source) continue;
    const bool holds = plan.next.role(role).held();
    gave |= holds;
    brings = true;
    onlyEmpties &= !source->bringsData();
    if (source->fresh && source->bringsData()) {
      freshAsked = true;
      freshGave |= holds;
    }
  }
  // A request that only empties roles (the list's prompt) loads no data, and that is all it asks.
  plan.loadsNothing = !gave && !(brings && onlyEmpties);
  if (request.required)
    plan.refused = request.source(*request.required)->bringsData() && !plan.next.role(*request.required).held();
  else
    plan.refused = freshAsked && !freshGave;
  if (!plan.refused) plan.refusal.clear();

  // The store stays while its record does (not brought, or named again as
  // held) and it holds no file's record but fits what is shown; under a
  // workspace volume it stays whatever its size.
  const HeldRole& heldSeg = held.role(ScanRole::Seg);
  const bool segAgain =
      request.seg && !request.seg->fresh && request.seg->record && request.seg->record == heldSeg.record;
  plan.keepsStore = held.store.records && (segAgain || (!request.seg && othersStay)) &&
                    seg.record == heldSeg.record &&
                    (handPick || heldSeg.held() || !shown || held.store.records->volume_size == shapeOf(*shown));
  if (plan.keepsStore) plan.next.store = held.store;
  return plan;
}

void makeStore(ScanPlan& plan, const HeldScan& held, const LoadRequest& request) {
  if (plan.keepsStore) return;
  BoundaryStore& store = plan.next.store;
  const HeldRole& seg = plan.next.role(ScanRole::Seg);
  if (const varnel::CurveRecordPtr& record = seg.record) {
    const std::string key = varnel::DataProcessing::generate_curve_dict_key(record->permute, record->flip);
    // Boundaries brought to the same scan join the records of the other
    // orientations, with where their edits are kept, unless those hold the
    // unsaved edits the load discards.
    const bool joins = request.seg && !plan.newScan && held.store.records && !held.store.unsaved &&
                       held.store.records->volume_size == record->volume_size;
    if (joins) {
      store.records = *held.store.records;
      std::copy_if(held.store.exportedAs.begin(), held.store.exportedAs.end(), std::back_inserter(store.exportedAs),
                   [&](const ExportedEdits& e) { return e.key != key; });
      store.savedTo = held.store.savedTo;
      store.savedTo.erase(key);
    } else {
      store.records = zeroStoreForRecord(*record);
    }
    (*store.records)[key] = record;
    // Boundaries read back from the workspace hold the edits exported there while in no file.
    if (seg.origin == Origin::Workspace && held.unfiledExports.contains(seg.variable))
      store.exportedAs.push_back({seg.variable, key});
    return;
  }
  const varnel::NdArrayPtr& shown = plan.next.shownVolume();
  const intake::VolumeShape shape = shown ? shapeOf(*shown) : intake::VolumeShape{1, 1, 1};
  store.records = varnel::DataProcessing::create_zero_curve_dict(shape[0], shape[1], shape[2]);
}

}  // namespace scan_studio
