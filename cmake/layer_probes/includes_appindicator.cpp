// Compiled as feature code is: this must not build.
#include <libayatana-appindicator/app-indicator.h>

int layer_probe() { return APP_INDICATOR_STATUS_ACTIVE; }
