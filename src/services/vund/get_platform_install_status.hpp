// Install status of game platforms: the registry values that the page's
// install descriptors name, turned into paths and kept in the game-path cache.
#pragma once

#include "tools/invoke_result.hpp"
#include "tools/window_records.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plovin::services::vund {

using Json = nlohmann::ordered_json;

// One parsed install descriptor and one answer entry (a game id and a path found for it).
using tools::PlatformInstalledParams;
using tools::VundPlatformInstalledStatus;

// The element's outer `id` and the JSON object in its `install` text, read
// as PlatformInstalledParams; nothing when any part is missing or mistyped.
std::optional<PlatformInstalledParams> analysis_install_params_value(const Json& element);

struct RegPath {
    std::string root;
    std::string key;
    std::string value;  // empty: the key's default value
    bool operator==(const RegPath&) const = default;
};

// "ROOT\\key\\path\\name" split at every backslash. A last component
// "command" (any case) names the default value of the key it ends. Fewer
// than two components give three empty texts.
RegPath split_reg_path(std::string_view path);

// Surrounding quotes dropped, cut before the last ".exe", "/" made "\\".
std::string clean_install_path(std::string_view value);

// The body of vund_get_platform_install_status: {"installParams": [{id,
// path}, ...]} in the order found, or "获取失败" when `install_params` is no
// array. Only values that are absolute local paths after cleaning are
// answered and stored.
std::expected<tools::InvokeResult, std::string> get_platform_install_status(const Json& install_params);

}  // namespace plovin::services::vund
