// Compiled as feature code is: this must not build.
#include <gtk/gtk.h>

int layer_probe() { return GTK_MAJOR_VERSION; }
