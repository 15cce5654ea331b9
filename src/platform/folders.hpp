// Per-user folders of the application data roots and the program itself.
#pragma once

#include <string>

namespace plovin::platform {

// The roaming application-data root: PLOVIN_APPDATA, else $XDG_CONFIG_HOME,
// else $HOME/.config.
std::string roaming_app_data_dir();

// The local application-data root: PLOVIN_LOCALAPPDATA, else $XDG_DATA_HOME,
// else $HOME/.local/share.
std::string local_app_data_dir();

// The folder that holds the running executable; empty when unknown.
std::string executable_dir();

}  // namespace plovin::platform
