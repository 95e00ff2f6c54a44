#pragma once

namespace scan_studio {

// Which parts of the workspace's views a redraw request covers; every flag is
// off unless named, e.g. UpdateUIItems{.bframeA_oct = true, .bframeA_curve = true}.
struct UpdateUIItems {
  bool bframeA_oct = false;
  bool bframeA_curve = false;
  bool bframeA_indicators = false;
  bool bframeB_oct = false;
  bool bframeA_octa = false;
  bool bframeB_curve = false;
  bool bframeB_indicators = false;
  bool enfaceA_img = false;
  bool enfaceA_indicators = false;
  bool enfaceA_interp = false;
  bool enfaceB_img = false;
  bool enfaceB_indicators = false;

  // Every flag set: redraw everything.
  static constexpr UpdateUIItems all() { return {true, true, true, true, true, true, true, true, true, true, true, true}; }

  bool operator==(const UpdateUIItems&) const = default;
};

}  // namespace scan_studio
