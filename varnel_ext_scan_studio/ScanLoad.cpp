#include "varnel_ext_scan_studio/ScanLoad.h"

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
  if (source->volume)
    reading.volume = source->volume;
  else if (!source->file.isEmpty())
    reading.volume = intake::readVolume(kind, settings, source->file, &reading.choice, &reading.problem);
  return reading;
}

}  // namespace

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
                     const HeldScan& held) {
  ScanReading reading;
  reading.oct = readVolumeRole(intake::DataKind::OCT, request.oct, settings);
  reading.octa = readVolumeRole(intake::DataKind::OCTA, request.octa, settings);
  if (request.seg) {
    if (request.seg->record) {
      reading.seg.record = request.seg->record;
    } else if (!request.seg->file.isEmpty()) {
      varnel::NdArrayPtr shown = reading.octa.volume ? reading.octa.volume : reading.oct.volume;
      if (!shown && !request.oct) shown = held.shownVolume();
      const intake::CurveReading curves =
          intake::readCurveRecord(settings, request.seg->file, shown ? shapeOf(*shown) : intake::VolumeShape{1, 1, 1});
      reading.seg.record = curves.record;
      reading.seg.problem = curves.problem;
    }
  }
  return reading;
}

ScanPlan planScan(const HeldScan& held, const LoadRequest& request, const ScanReading& reading,
                  const std::optional<intake::VolumeShape>& storeSize) {
  ScanPlan plan;
  plan.newScan = request.oct.has_value();
  // A role the load hangs on: the road's own, or the only one the user named anew.
  int freshRoles = 0;
  for (ScanRole role : kRoles)
    if (const auto& source = request.source(role); source && source->fresh && source->bringsData()) ++freshRoles;
  const auto decisive = [&](ScanRole role) {
    if (request.required) return *request.required == role;
    const auto& source = request.source(role);
    return freshRoles == 1 && source && source->fresh && source->bringsData();
  };
  // A new OCT brings its own companions or none: what came with the previous one goes with it.
  for (ScanRole role : kRoles) {
    const HeldRole& was = held.role(role);
    if (const auto& source = request.source(role)) {
      const RoleReading& read = reading.of(role);
      if (read.volume || read.record) plan.next.role(role) = {read.volume, read.record, source->file, source->origin};
      if (!read.problem.isEmpty())
        plan.unread << QStringLiteral("%1: %2").arg(QLatin1String(roleName(role)), read.problem);
    } else if (!plan.newScan || was.origin == Origin::Workspace) {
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
  // Workspace records are held whatever their size; the redraw leaves out what does not fit.
  if (request.seg && request.seg->origin != Origin::Workspace && seg.record && shown &&
      !intake::recordFitsVolume(*seg.record, shapeOf(*shown))) {
    const bool required = decisive(ScanRole::Seg);
    const QString text = QStringLiteral("The boundaries of volume size %1 do not fit the volume of shape %2; %3.\n%4")
                             .arg(shapeText(seg.record->volume_size), shapeText(shapeOf(*shown)),
                                  required ? QStringLiteral("they are not loaded")
                                           : QStringLiteral("empty boundaries are used instead"),
                                  seg.file);
    (required ? plan.refusal : plan.mismatches.emplace_back()) = text;
    seg = {};
  }

  // What the load is about must give something that can be shown; else nothing changes.
  bool gave = false, freshAsked = false, freshGave = false, empties = false;
  for (ScanRole role : kRoles) {
    const auto& source = request.source(role);
    if (!source) continue;
    const bool holds = plan.next.role(role).held();
    gave |= holds;
    empties |= !source->bringsData();
    if (source->fresh && source->bringsData()) {
      freshAsked = true;
      freshGave |= holds;
    }
  }
  plan.loadsNothing = !gave && !empties;
  if (request.required)
    plan.refused = request.source(*request.required)->bringsData() && !plan.next.role(*request.required).held();
  else
    plan.refused = freshAsked && !freshGave;
  if (!plan.refused) plan.refusal.clear();

  // The store stays when the boundaries do, or when it holds no file's record and fits what is shown.
  const bool segStays = !request.seg && (!plan.newScan || held.role(ScanRole::Seg).origin == Origin::Workspace);
  plan.keepsStore = segStays && storeSize &&
                    (held.role(ScanRole::Seg).held() || !shown || *storeSize == shapeOf(*shown));
  return plan;
}

}  // namespace scan_studio
