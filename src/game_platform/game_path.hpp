// The game-path cache: per platform key ("steam", ...) the install folder
// or path of a launcher or game, kept in the registry across runs.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace plovin::game_platform {

// Stores `path` under `platform` (the empty key is the default value),
// creating the cache key when missing. Prints "A new key has been created"
// or "An existing key has been opened".
std::expected<void, std::string> set_game_path(std::string_view platform, std::string_view path);

// The cached value of `platform` read as text; nothing when it is missing,
// of another type, or the cache key cannot be opened or created.
std::optional<std::string> get_game_path_from_registry(std::string_view platform);

// How get_game_path finds a running executable; tests give their own.
struct ProcessLookup {
    std::function<std::uint32_t(std::string_view name)> find_process_id;
    std::function<std::optional<std::string>(std::uint32_t pid)> image_path;
};
ProcessLookup real_process_lookup();

// The cached path of `platform` (written back), else the path of a running
// `exe_name` (its folder for "steam.exe"), stored under `platform`; the
// empty text when neither is found.
std::string get_game_path(std::string_view platform, std::string_view exe_name,
                          const ProcessLookup& lookup = real_process_lookup());

}  // namespace plovin::game_platform
