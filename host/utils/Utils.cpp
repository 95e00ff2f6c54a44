/*
 * Looks a name up in a workspace dictionary and returns the value stored there, or throws
 * std::out_of_range naming it.
 */
#include "host/utils/Utils.h"

#include <stdexcept>

namespace varnel {

Value Utils::get_var_from_ws_with_var_name(const Dict& workspace, const std::string& name) {
  if (const Value* v = workspace.find(name)) return *v;
  throw std::out_of_range("No variable named '" + name + "' in the workspace");
}

}  // namespace varnel
