/*
 * Opens its own X connection, asks the server to resize the window, and waits with XSync until the
 * server has handled the request before closing.
 */
#include "tests/support/ResizeFromOutside.h"

#include <X11/Xlib.h>

namespace testsupport {

bool resizeFromOutside(WId window, QSize size) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XResizeWindow(display, static_cast<Window>(window), static_cast<unsigned>(size.width()),
                static_cast<unsigned>(size.height()));
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

}  // namespace testsupport
