/*
 * Finds installed game platforms by reading registry values that the caller's descriptors name.
 * Each descriptor is JSON held as text inside a JSON element; it is parsed into a record, its
 * registry paths are split into root, key and value name, and the text read from the registry is
 * cleaned into a path. Paths that pass the local-path test go both into the answer and into the
 * game-path cache. A descriptor or path that fails at some step is skipped without failing the
 * whole call.
 */
#include "services/vund/get_platform_install_status.hpp"

#include "game_platform/game_path.hpp"
#include "platform/registry.hpp"
#include "json/json.hpp"
#include "tools/ascii.hpp"
#include "tools/path.hpp"

namespace plovin::services::vund {

namespace {

// Joins the half-open range [from, to) with backslashes; an empty range gives an empty text.
std::string join(const std::vector<std::string_view>& parts, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) out += '\\';
        out += parts[i];
    }
    return out;
}

// The value at `key` of `object`, or null when there is none.
const Json* member(const Json& object, std::string_view key) {
    // The returned pointer refers into the object, so it is valid only while the object lives and
    // is not changed.
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The value at `key` of `object` moved out, or null.
Json take_or_null(Json& object, std::string_view key) {
    // The key stays in the object after the move, but its value should no longer be relied on.
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? Json(nullptr) : std::move(*it);
}

}  // namespace

// The id comes from the outer element, the other fields from the parsed text. Missing fields, or
// an id that is no number, are passed on as null, and read_record then decides whether the record
// is complete.
std::optional<PlatformInstalledParams> analysis_install_params_value(const Json& element) {
    const Json* install = member(element, "install");
    if (install == nullptr || !install->is_string() || install->get_ref<const std::string&>().empty())
        return std::nullopt;
    auto description = json::parse_json(install->get_ref<const std::string&>(), "install description");
    if (!description) return std::nullopt;
    const Json* id = member(element, "id");
    // The description's values are moved, not copied, into the record's form.
    const Json fields{{"id", id != nullptr && id->is_number() ? *id : Json(nullptr)},
                      {"platform", take_or_null(*description, "platform")},
                      {"main_process", take_or_null(*description, "mainProcess")},
                      {"lnk_name", take_or_null(*description, "lnkName")},
                      {"lnk_target", take_or_null(*description, "lnkTarget")},
                      {"vec_reg_path", take_or_null(*description, "regPaths")}};
    auto params = tools::read_record<PlatformInstalledParams>(fields);
    if (!params) return std::nullopt;
    return std::move(*params);
}

// For example, HKCU\Software\Foo\Path gives root HKCU, key Software\Foo and value Path, while
// HKCR\foo\shell\open\command gives key foo\shell\open\command and an empty value name.
RegPath split_reg_path(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Runs one step past the last character so that the final component, which has no backslash
    // after it, is also stored. An empty path yields one empty component and so falls under the
    // size test below.
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '\\') {
            parts.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    if (parts.size() < 2) return {};
    RegPath out;
    out.root = std::string(parts.front());
    if (tools::ascii_iequals(parts.back(), "command")) {
        out.key = join(parts, 1, parts.size());
        return out;
    }
    // With exactly two components the range is empty, so the key is empty and the second component
    // is the value name.
    out.key = join(parts, 1, parts.size() - 1);
    out.value = std::string(parts.back());
    return out;
}

std::string clean_install_path(std::string_view value) {
    const auto quote = [](char c) { return c == '\'' || c == '"'; };
    while (!value.empty() && quote(value.front())) value.remove_prefix(1);
    while (!value.empty() && quote(value.back())) value.remove_suffix(1);
    // Cuts off whatever follows as well, such as a closing quote and arguments: "C:/Games/App.exe"
    // -x ends up as C:\Games\App. The search is case-sensitive, so a value ending in .EXE keeps
    // its ending.
    if (const auto at = value.rfind(".exe"); at != std::string_view::npos) value = value.substr(0, at);
    std::string out(value);
    for (char& c : out) {
        if (c == '/') c = '\\';
    }
    return out;
}

// Finding nothing is still a success, with an empty array; only an input that is no array fails.
std::expected<tools::InvokeResult, std::string> get_platform_install_status(const Json& install_params) {
    if (!install_params.is_array()) return std::unexpected(std::string("获取失败"));
    Json entries = Json::array();
    for (const Json& element : install_params) {
        auto params = analysis_install_params_value(element);
        if (!params) continue;
        // The search does not stop at the first hit, so one id can appear several times in the
        // answer, and the cache is given each path in turn.
        for (const auto& reg_path : params->vec_reg_path) {
            const RegPath split = split_reg_path(reg_path);
            const auto root = platform::registry_root_from_name(split.root);
            if (!root) continue;
            if (!platform::registry_open_key(*root, split.key)) continue;
            auto value = platform::registry_get_string(*root, split.key, split.value);
            if (!value) continue;
            std::string path = clean_install_path(*value);
            // Only a local absolute path reaches the page and the cache.
            if (!tools::is_absolute_local_path(path)) continue;
            // The entry is added whether or not the cache accepts the path, as the result of
            // set_game_path is dropped.
            entries.push_back(tools::write_record(VundPlatformInstalledStatus{params->id, path}));
            (void)game_platform::set_game_path(params->platform, path);
        }
    }
    return tools::InvokeResult{true, "成功", Json{{"installParams", std::move(entries)}}};
}

}  // namespace plovin::services::vund
