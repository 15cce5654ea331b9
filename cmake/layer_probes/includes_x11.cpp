// Compiled as feature code is: this must not build.
#include <X11/Xlib.h>

int layer_probe() { return sizeof(Display*); }
