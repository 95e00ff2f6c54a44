#pragma once

#include <stdexcept>

namespace varnel {

// A file that was asked for does not exist.
class FileNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace varnel
