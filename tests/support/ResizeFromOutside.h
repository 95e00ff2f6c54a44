#pragma once

#include <QSize>
#include <QWindow>

namespace testsupport {

// Resizes a top-level window through a connection of its own to the X
// server, as a window manager does when the user drags a corner: the
// application learns of it only from the server. `size` is in device pixels.
// False when no X display can be opened.
bool resizeFromOutside(WId window, QSize size);

}  // namespace testsupport
