#pragma once

#include <array>
#include <functional>
#include <vector>

#include <QString>

#include "host/core/NdArray.h"

namespace scan_studio {

using AxisOrder = std::array<int, 3>;

// "2,0,1" -> {2, 0, 1}. Throws std::invalid_argument unless the text names each of 0, 1, 2 once.
AxisOrder parseAxisOrder(const QString& text);

// The axis a flip text reverses: 2 for "Left-Right" (columns), 1 for "Up-Down"
// (rows), -1 for anything else.
int flipAxisOf(const QString& flipText);

// The volume as the display shows it: axis i of the result is axis order[i] of
// the source, then reversed along flipAxis (-1: none). One pass over the data;
// the identity returns the source itself, null stays null.
varnel::NdArrayPtr orientVolume(const varnel::NdArrayPtr& source, const AxisOrder& order, int flipAxis);

// A volume oriented ahead of time (off the GUI thread), for a later
// orientVolume of the same source and orientation to take.
struct OrientedVolume {
  varnel::NdArrayPtr source;
  AxisOrder order{0, 1, 2};
  int flipAxis = -1;
  varnel::NdArrayPtr volume;
};

// orientVolume, but the volume made ahead when one of `ahead` is of this
// very source in this orientation.
varnel::NdArrayPtr orientVolume(const varnel::NdArrayPtr& source, const AxisOrder& order, int flipAxis,
                                const std::vector<OrientedVolume>& ahead);

// Each source in one orientation, in order (null stays null), taking what
// `ahead` holds of it: what a view shows, kept so that showing it again in
// that orientation makes nothing. `report`, when given, hears the share of
// the sources done, in percent, after each.
std::vector<OrientedVolume> orientVolumes(const std::vector<varnel::NdArrayPtr>& sources, const AxisOrder& order,
                                          int flipAxis, const std::vector<OrientedVolume>& ahead,
                                          const std::function<void(int)>& report = {});

// Whether orientVolumes would make a volume: one of the sources is neither
// in `ahead` nor shown as it is.
bool orientsAnew(const std::vector<varnel::NdArrayPtr>& sources, const AxisOrder& order, int flipAxis,
                 const std::vector<OrientedVolume>& ahead);

// For tests: runs before orientVolume makes a volume (not for the identity),
// on the thread that makes it; none unless set.
void setBeforeOrient(std::function<void()> hook);

}  // namespace scan_studio
