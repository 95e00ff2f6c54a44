#pragma once

namespace scan_studio {

// A number of the scan state as the window keeps it: an integer after a
// reset (the 1 of every resolution and scan size), a floating-point number
// once the resolution dialog computed it or handed it back. The dialog shows
// the two kinds differently ("1" and "1.0"), and which one the axial box shows
// decides whether the dialog recomputes on opening.
struct ScanNumber {
  ScanNumber(int v = 1) : value(v), integral(true) {}  // NOLINT: an integer stays one
  ScanNumber(double v) : value(v), integral(false) {}  // NOLINT: so does a float
  operator double() const { return value; }            // NOLINT: used as the number it is

  double value;
  bool integral;
};

}  // namespace scan_studio
