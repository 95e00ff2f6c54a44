#pragma once

#include <QString>

namespace varnel {

// Saves a PNG of the screen area covered by the application's visible
// top-level windows (the host window and any window an extension opened).
// Reads the screen where the platform allows it, so OpenGL views appear as
// shown; elsewhere (offscreen, Wayland) it composes the windows' own pictures.
// Returns false when there is nothing to grab or the file cannot be written.
bool saveScreenshot(const QString& filePath);

}  // namespace varnel
