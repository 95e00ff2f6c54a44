#pragma once

#include <array>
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

}  // namespace scan_studio
