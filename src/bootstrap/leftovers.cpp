/*
 * Collects the paths of files the program writes, then has the platform layer remove the stale
 * temporary files belonging to each and logs every path it reports back.
 */
#include "bootstrap/leftovers.hpp"

#include "platform/autostart.hpp"
#include "platform/file_write.hpp"
#include "platform/registry.hpp"
#include "runtime/log.hpp"
#include "services/app/auto_run.hpp"
#include "static_config/app.hpp"
#include "tools/path.hpp"

#include <filesystem>
#include <vector>

namespace plovin::bootstrap {

void remove_leftover_files() {
    namespace fs = std::filesystem;
    std::vector<fs::path> written{fs::path(tools::config_dir(static_config::app_paths())) / "config.ini"};
    // Each registry root has a file of its own, named after the root with ".json" added, so every
    // root listed here contributes one target.
    for (auto root : {platform::RegistryRoot::classes_root, platform::RegistryRoot::current_user,
                      platform::RegistryRoot::local_machine, platform::RegistryRoot::users,
                      platform::RegistryRoot::current_config})
        written.push_back(fs::path(platform::registry_dir()) / (std::string(platform::registry_root_name(root)) + ".json"));
    // An empty path means there is no autostart entry location to clean, so nothing is added.
    if (auto entry = platform::autostart_entry_path(services::app::auto_run_name); !entry.empty())
        written.push_back(std::move(entry));
    for (const auto& target : written)
        for (const auto& removed : platform::remove_stale_temporary_files(target))
            LOG_INFO_F("Plovin::bootstrap", (log::Fields{{"path", removed.string()}}),
                       "removed a temporary file left by an earlier run");
}

}  // namespace plovin::bootstrap
