// Installed Steam apps: the library list and app manifests of the Steam
// folder that the game-path cache (or a running steam.exe) names.
#pragma once

#include "game_platform/game_path.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plovin::game_platform {

struct SteamAppManifest {
    std::string app_id;
    std::string state_flags;
    std::string install_dir;
    bool operator==(const SteamAppManifest&) const = default;
};

// The `path` of the top-level object's keys "0", "1", ... up to the first
// key that is missing or has no text `path`; nothing when the file cannot
// be read or parsed.
std::optional<std::vector<std::string>> steam_read_library_folders(const std::filesystem::path& file);

// `appid`, `StateFlags` and `installdir` of the top-level object, all
// non-empty texts; nothing otherwise.
std::optional<SteamAppManifest> steam_read_app_manifest(const std::filesystem::path& file);

// A signed 32-bit decimal integer: an optional sign, then digits only.
std::optional<std::int32_t> parse_state_flags(std::string_view text);

// "steam:<appid>" of every fully installed app (flag 4 set), library by
// library in listing order; app 228980 never counts.
std::vector<std::string> steam_installed_apps(const ProcessLookup& lookup = real_process_lookup());

// The entries of `dir` whose extension is exactly `ext`, in listing order.
std::vector<std::filesystem::path> files_with_extension(const std::filesystem::path& dir, std::string_view ext);

// "apps: [\"steam:730\", ...]" on standard output.
void print_apps(const std::vector<std::string>& apps);

}  // namespace plovin::game_platform
