// Compiled as feature code is: this must not build.
#include <libnotify/notify.h>

int layer_probe() { return notify_is_initted() ? 1 : 0; }
