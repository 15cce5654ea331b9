/*
 * Joins the page's game entries with the apps found in the launchers. The first function turns the
 * entries into a lookup from app key to game id, and the second walks the found apps and collects
 * the ids they hit. Keys are compared byte for byte, launcher prefix included.
 */
#include "game_platform/correlation.hpp"

#include "json/json.hpp"

#include <limits>

namespace plovin::game_platform {

CorrelationMap build_correlation_map(const Json& game_entries) {
    CorrelationMap map;
    if (!game_entries.is_array()) return map;
    for (const Json& entry : game_entries) {
        if (!entry.is_object()) continue;
        auto id = entry.find("id");
        if (id == entry.end()) continue;
        std::int64_t game_id = 0;
        // is_number_integer also holds for unsigned values, so the two storage kinds are told
        // apart here. An unsigned id of 9223372036854775808 is skipped, not wrapped to a negative
        // one, and so is a fraction.
        if (id->is_number_integer() && !id->is_number_unsigned()) {
            game_id = id->get<std::int64_t>();
        } else if (id->is_number_unsigned() &&
                   id->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            game_id = static_cast<std::int64_t>(id->get<std::uint64_t>());
        } else {
            continue;
        }
        auto install = entry.find("install");
        if (install == entry.end() || !install->is_string() || install->get_ref<const std::string&>().empty()) continue;
        // `install` is a string that itself holds JSON, hence the second parse; a text that fails
        // it costs only this entry.
        const auto parsed = json::parse_json(install->get_ref<const std::string&>(), "install description");
        if (!parsed || !parsed->is_object()) continue;
        const Json& description = *parsed;
        auto ids = description.find("correlationIds");
        auto version_path = description.find("versionPath");
        if (ids == description.end() || !ids->is_array() || version_path == description.end() ||
            !version_path->is_string()) {
            continue;
        }
        for (const Json& item : *ids) {
            if (!item.is_string()) continue;
            const auto& text = item.get_ref<const std::string&>();
            // A substring test: with `versionPath` "epic:Foo", the id "my-standalone" enters
            // "epic:Foo", while "steam:730" enters itself.
            const std::string& key =
                text.find("standalone") != std::string::npos ? version_path->get_ref<const std::string&>() : text;
            map.insert_or_assign(key, game_id);
        }
    }
    return map;
}

std::vector<std::int64_t> matched_game_ids(const CorrelationMap& map, const std::vector<std::string>& steam_apps,
                                           const std::vector<std::string>& epic_apps) {
    std::vector<std::int64_t> out;
    for (const auto* list : {&steam_apps, &epic_apps}) {
        for (const auto& app : *list) {
            if (auto it = map.find(app); it != map.end()) out.push_back(it->second);
        }
    }
    return out;
}

}  // namespace plovin::game_platform
