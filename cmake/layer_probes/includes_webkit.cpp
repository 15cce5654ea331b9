// Compiled as feature code is: this must not build.
#include <webkit2/webkit2.h>

int layer_probe() { return WEBKIT_MAJOR_VERSION; }
