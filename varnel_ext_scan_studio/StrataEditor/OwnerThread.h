#pragma once

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace scan_studio {

// The thread that made an object of the 3-D scene: the only one that may
// create, change or destroy its VTK objects. Elsewhere, a mapper freed or
// made would touch graphics resources without the window's OpenGL context
// and end the process at some later frame, far from the fault; a call from
// another thread ends it at once instead, naming the function called.
class OwnerThread {
 public:
  void check(const char* what) const {
    if (std::this_thread::get_id() == id_) return;
    std::fprintf(stderr, "%s called off the thread that owns the 3-D scene\n", what);
    std::fflush(stderr);
    std::abort();
  }

 private:
  std::thread::id id_ = std::this_thread::get_id();
};

}  // namespace scan_studio
