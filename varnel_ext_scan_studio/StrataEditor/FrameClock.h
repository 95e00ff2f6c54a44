#pragma once

#include <chrono>

namespace scan_studio {

// What the 3-D scene times its frames and draw calls by, to learn how fast
// the machine draws: the steady clock. A test gives the scene a clock of its
// own (BoundarySurfaceScene::setClock), told of each draw call as it
// returns, to make pass the time a machine of fixed rates would take: what
// the scene decides from the times then depends on nothing of the machine's.
class FrameClock {
 public:
  virtual ~FrameClock() = default;
  virtual double nowMs() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  // A draw call returned: `triangles` at `stride`, building its buffers or not.
  virtual void drew(double /*triangles*/, int /*stride*/, bool /*built*/) {}
};

}  // namespace scan_studio
