// The page's games keyed by the app keys that name them in a launcher.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace plovin::game_platform {

using Json = nlohmann::ordered_json;
using CorrelationMap = std::map<std::string, std::int64_t, std::less<>>;

// Each game entry's correlation ids (an id containing "standalone" stands
// for the entry's `versionPath`) mapped to its 64-bit `id`; a later entry
// replaces an earlier one under the same key. Malformed entries are skipped.
CorrelationMap build_correlation_map(const Json& game_entries);

// The ids of the apps the map holds, Steam's first, repeats kept.
std::vector<std::int64_t> matched_game_ids(const CorrelationMap& map, const std::vector<std::string>& steam_apps,
                                           const std::vector<std::string>& epic_apps);

}  // namespace plovin::game_platform
