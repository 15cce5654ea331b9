/*
 * Finds installed Epic apps from the launcher's .item manifests. Each listed file is read, parsed
 * and checked against the disk, and those that pass become "epic:" keys. A file that fails a step
 * is dropped and the scan goes on.
 */
#include "game_platform/epic.hpp"

#include "game_platform/steam.hpp"
#include "json/json.hpp"
#include "tools/path.hpp"

#include <filesystem>
#include <system_error>

namespace plovin::game_platform {

namespace fs = std::filesystem;
using json::Json;

std::optional<EpicManifest> epic_read_manifest(std::string_view text) {
    const auto parsed = json::parse_json(text, "Epic manifest");
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& doc = *parsed;
    // Points into `doc` without copying; null covers both a missing key and a value that is no
    // string.
    auto text_of = [&](const char* key) -> const std::string* {
        auto it = doc.find(key);
        return it != doc.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    const std::string* name = text_of("AppName");
    const std::string* location = text_of("InstallLocation");
    const std::string* exe = text_of("LaunchExecutable");
    // Must be a JSON boolean: the string "false" rejects the whole manifest.
    auto incomplete = doc.find("bIsIncompleteInstall");
    if (name == nullptr || location == nullptr || exe == nullptr || incomplete == doc.end() ||
        !incomplete->is_boolean()) {
        return std::nullopt;
    }
    return EpicManifest{*name, incomplete->get<bool>(), *location, *exe};
}

bool epic_app_installed(const EpicManifest& m) {
    // The field tests come first, so the disk is touched only for a complete manifest.
    if (m.incomplete || m.app_name.empty() || m.install_location.empty() || m.launch_executable.empty()) return false;
    auto launch = tools::local_path_of(tools::windows_path_join(m.install_location, m.launch_executable));
    if (!launch) return false;
    std::error_code ec;
    // With an error code the test answers false for a path it cannot reach, where the other
    // overload would throw and end the scan.
    return fs::is_regular_file(*launch, ec);
}

std::vector<std::string> epic_installed_apps() {
    std::vector<std::string> apps;
    if (auto dir = tools::local_path_of(epic_manifests_folder)) {
        for (const auto& file : files_with_extension(*dir, "item")) {
            auto text = tools::read_file_to_string(file.string());
            if (!text) continue;
            auto manifest = epic_read_manifest(*text);
            if (manifest && epic_app_installed(*manifest)) apps.push_back("epic:" + manifest->app_name);
        }
    }
    // Printed even when nothing was found or the folder has no local path: "apps: []".
    print_apps(apps);
    return apps;
}

}  // namespace plovin::game_platform
