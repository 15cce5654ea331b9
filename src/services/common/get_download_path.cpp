/*
 * Resolves the download folder on each call, with no caching here: the path of config.ini is
 * rebuilt, its stored value is looked up, and an empty result gives way to the default folder.
 */
#include "services/common/get_download_path.hpp"

#include "static_config/app.hpp"
#include "tools/ini.hpp"
#include "tools/path.hpp"

#include <filesystem>

namespace plovin::services::common {

std::string user_config_file() {
    return (std::filesystem::path(tools::config_dir(static_config::app_paths())) / "config.ini").string();
}

runtime::Async<std::string> get_download_path(app::AppHandle) {
    std::string stored = tools::read_ini_value("app", "download_path", user_config_file());
    if (stored.empty()) co_return tools::download_dir(static_config::app_paths());
    co_return stored;
}

}  // namespace plovin::services::common
