#pragma once

#include <string>

#include "host/core/Value.h"

namespace varnel {

// General host helpers.
class Utils {
 public:
  // The workspace variable of that name. Throws std::out_of_range with
  // "No variable named '<name>' in the workspace" when there is none.
  static Value get_var_from_ws_with_var_name(const Dict& workspace, const std::string& name);
};

}  // namespace varnel
