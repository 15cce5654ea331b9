// The user configuration file and the download folder chosen in it.
#pragma once

#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"

#include <string>

namespace plovin::services::common {

// config.ini in the application's config folder (the folder is created).
std::string user_config_file();

// `download_path` of [app] in the user configuration file, unchanged; when
// it is empty or missing, the default download folder (created).
runtime::Async<std::string> get_download_path(app::AppHandle app);

}  // namespace plovin::services::common
