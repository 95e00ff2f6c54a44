#pragma once

#include <QString>

#include "host/core/Value.h"

namespace varnel {

// What an extension may ask of the host window it is given as parentWindow.
// Extensions reach it with dynamic_cast from the QWidget they were handed.
class HostWindow {
 public:
  virtual ~HostWindow() = default;
  virtual Dict get_workspace_data() const = 0;
  virtual void update_workspace_data(const Dict& vars, const QString& source) = 0;
};

}  // namespace varnel
