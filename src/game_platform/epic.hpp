// Installed Epic launcher apps: the launcher's manifests in
// C:\ProgramData\Epic\EpicGamesLauncher\Data\Manifests (PLOVIN_PROGRAMDATA).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plovin::game_platform {

inline constexpr std::string_view epic_manifests_folder = "C:\\ProgramData\\Epic\\EpicGamesLauncher\\Data\\Manifests";

struct EpicManifest {
    std::string app_name;
    bool incomplete = false;
    std::string install_location;
    std::string launch_executable;
    bool operator==(const EpicManifest&) const = default;
};

// A manifest's JSON text: `AppName`, `InstallLocation` and
// `LaunchExecutable` texts and the boolean `bIsIncompleteInstall`; nothing
// when it is no JSON object or a key is missing or of another type.
std::optional<EpicManifest> epic_read_manifest(std::string_view text);

// Whether the manifest's app is installed: complete, with non-empty texts,
// and InstallLocation\LaunchExecutable an existing regular file.
bool epic_app_installed(const EpicManifest& manifest);

// "epic:<AppName>" of every installed app, in listing order of the manifests.
std::vector<std::string> epic_installed_apps();

}  // namespace plovin::game_platform
