/*
 * Remembers launcher and game paths in the registry, so that a path found once is known later
 * without the program running. get_game_path asks the cache first and looks for a running process
 * only when that gives nothing; what it finds goes back through set_game_path. All paths share one
 * key, with `platform` as the value name.
 */
#include "game_platform/game_path.hpp"

#include "platform/registry.hpp"
#include "static_config/vund.hpp"
#include "tools/path.hpp"
#include "tools/process.hpp"


namespace plovin::game_platform {

namespace reg = platform;
using static_config::game_path_key;
using static_config::game_path_root;

std::expected<void, std::string> set_game_path(std::string_view platform, std::string_view path) {
    auto created = reg::registry_create_key(game_path_root, game_path_key);
    if (!created) return std::unexpected(created.error());
    tools::print_tool_line(*created ? "A new key has been created" : "An existing key has been opened", "");
    return reg::registry_set_value(game_path_root, game_path_key, platform,
                                   reg::RegistryValue::string(std::string(path)));
}

std::optional<std::string> get_game_path_from_registry(std::string_view platform) {
    // Opens the key or creates it, so even a plain read can leave an empty key behind.
    if (!reg::registry_create_key(game_path_root, game_path_key)) return std::nullopt;
    auto value = reg::registry_get_string(game_path_root, game_path_key, platform);
    if (!value) return std::nullopt;
    return std::move(*value);
}

ProcessLookup real_process_lookup() {
    return {[](std::string_view name) { return tools::find_process_id(name); },
            [](std::uint32_t pid) { return tools::process_image_path(pid); }};
}

std::string get_game_path(std::string_view platform, std::string_view exe_name, const ProcessLookup& lookup) {
    // An empty cached text counts as missing and leads on to the process lookup. The result of
    // writing back is ignored: the path is usable even if storing it fails.
    if (auto cached = get_game_path_from_registry(platform); cached && !cached->empty()) {
        (void)set_game_path(platform, *cached);
        return *cached;
    }
    const std::uint32_t pid = lookup.find_process_id(exe_name);
    // Process id 0 stands for "not running".
    if (pid == 0) return {};
    auto image = lookup.image_path(pid);
    if (!image) return {};
    // For "steam.exe", C:\Steam\steam.exe becomes C:\Steam; other names keep the full image path.
    // The comparison is exact, case included.
    std::string path = exe_name == "steam.exe" ? tools::windows_path_parent(*image) : *image;
    if (path.empty()) return {};
    (void)set_game_path(platform, path);
    return path;
}

}  // namespace plovin::game_platform
