// Widgets draw with the raster engine and need no OpenGL: keeping Qt's xcb
// platform from loading the machine's GL integration (Mesa's DRI drivers, a
// vendor's) means nothing of the graphics stack is loaded, leaked or crashed
// in, whatever the machine has. An explicit choice in the environment stands.
#pragma once
#include <QtGlobal>

inline void widgets_without_gl() {
  if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) qputenv("QT_XCB_GL_INTEGRATION", "none");
}
