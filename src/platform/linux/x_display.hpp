// Display connections of the platform layer's own. X errors on them are
// expected (windows vanish while they are read) and dropped; errors on any
// other connection go to the handler installed before ours.
#pragma once

#include <X11/Xlib.h>

namespace plovin::platform::x11 {

// A new connection to the default display, or nullptr.
Display* open_own_display();
void close_own_display(Display* display);

}  // namespace plovin::platform::x11
