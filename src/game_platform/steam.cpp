/*
 * Lists installed Steam apps from the launcher's own files. The Steam folder comes from
 * get_game_path and leads to the library list, each library to its .acf manifests, and each
 * manifest to an app id and its state flags. Without the folder or the library list the result is
 * empty, while a bad library or manifest is only skipped. The directory listing and the printing
 * also serve the Epic search.
 */
#include "game_platform/steam.hpp"

#include "platform/utf8.hpp"
#include "tools/path.hpp"
#include "tools/vdf.hpp"

#include <charconv>
#include <system_error>

namespace plovin::game_platform {

namespace fs = std::filesystem;

namespace {

// An unreadable file and an unparsable one give the same empty result.
std::optional<tools::VdfNode> read_vdf(const fs::path& file) {
    auto text = tools::read_file_to_string(file.string());
    if (!text) return std::nullopt;
    auto doc = tools::vdf_parse(*text);
    if (!doc) return std::nullopt;
    return std::move(*doc);
}

// The value under the document's first top-level key.
const tools::VdfNode* top_level(const tools::VdfNode& doc) {
    // The pointer leads into `doc`, so callers keep the parsed document in a local for as long as
    // they use it.
    return doc.entries.empty() ? nullptr : &doc.entries.front().value;
}

}  // namespace

std::optional<std::vector<std::string>> steam_read_library_folders(const fs::path& file) {
    auto doc = read_vdf(file);
    if (!doc) return std::nullopt;
    std::vector<std::string> out;
    const tools::VdfNode* top = top_level(*doc);
    // A file that parses but holds no top-level object is an empty list, not a failure.
    if (top == nullptr || !top->is_object) return out;
    // Counts up until a number is missing: keys "0", "1" and "3" give two folders, and "3" is not
    // reached.
    for (std::size_t n = 0;; ++n) {
        const tools::VdfNode* library = top->find_object(std::to_string(n));
        const std::string* path = library != nullptr ? library->find_text("path") : nullptr;
        if (path == nullptr) break;
        out.push_back(*path);
    }
    return out;
}

std::optional<SteamAppManifest> steam_read_app_manifest(const fs::path& file) {
    auto doc = read_vdf(file);
    if (!doc) return std::nullopt;
    const tools::VdfNode* top = top_level(*doc);
    if (top == nullptr || !top->is_object) return std::nullopt;
    const std::string* app_id = top->find_text("appid");
    const std::string* flags = top->find_text("StateFlags");
    const std::string* dir = top->find_text("installdir");
    if (app_id == nullptr || flags == nullptr || dir == nullptr) return std::nullopt;
    if (app_id->empty() || flags->empty() || dir->empty()) return std::nullopt;
    // Copies the texts out, since the pointers die with `doc`.
    return SteamAppManifest{*app_id, *flags, *dir};
}

std::optional<std::int32_t> parse_state_flags(std::string_view text) {
    // One sign at most; from_chars reads a minus itself, never a plus.
    const bool plus = text.starts_with('+');
    if (plus) text.remove_prefix(1);
    // A minus is skipped only for the digit check and stays in `text` for from_chars. After a plus
    // no minus is allowed: "+4" gives 4 and "-4" gives -4, but "+-4", "+" and "4 " are refused.
    const std::string_view digits = !plus && text.starts_with('-') ? text.substr(1) : text;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::int32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone can still overflow: "2147483648" ends here with a range error.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<fs::path> files_with_extension(const fs::path& dir, std::string_view ext) {
    std::vector<fs::path> out;
    std::error_code ec;
    // The error-code form makes a missing or unreadable folder an empty list instead of an
    // exception.
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A listing that fails midway keeps what was collected so far.
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!platform::is_valid_utf8(name)) continue;
        const auto dot = name.rfind('.');
        // A leading dot starts a name, not an extension, so ".acf" is skipped; "a.b.acf" counts as
        // "acf", and "a.ACF" does not match "acf".
        if (dot == std::string::npos || dot == 0) continue;
        if (std::string_view(name).substr(dot + 1) == ext) out.push_back(it->path());
    }
    return out;
}

void print_apps(const std::vector<std::string>& apps) {
    std::string line = "apps: [";
    for (std::size_t i = 0; i < apps.size(); ++i) {
        if (i > 0) line += ", ";
        line += '"' + apps[i] + '"';
    }
    line += ']';
    tools::print_tool_line(line, "");
}

std::vector<std::string> steam_installed_apps(const ProcessLookup& lookup) {
    std::vector<std::string> apps;
    // May write the registry cache as a side effect, since the lookup stores what it finds.
    const std::string steam = get_game_path("steam", "steam.exe", lookup);
    if (steam.empty()) return apps;
    auto list_file = tools::local_path_of(tools::windows_path_join(steam, "config\\libraryfolders.vdf"));
    auto libraries = list_file ? steam_read_library_folders(*list_file) : std::nullopt;
    // The early returns print nothing; the "apps:" line appears only once a library list was read.
    if (!libraries) return apps;
    for (const auto& library : *libraries) {
        auto steamapps = tools::local_path_of(tools::windows_path_join(library, "steamapps"));
        if (!steamapps) continue;
        for (const auto& file : files_with_extension(*steamapps, "acf")) {
            auto manifest = steam_read_app_manifest(file);
            if (!manifest) continue;
            auto flags = parse_state_flags(manifest->state_flags);
            if (!flags) continue;
            // Tests one bit, not the whole number: flags "4" and "6" pass, "1026" (1024 + 2) does
            // not.
            if ((*flags & 4) != 0 && manifest->app_id != "228980") apps.push_back("steam:" + manifest->app_id);
        }
    }
    print_apps(apps);
    return apps;
}

}  // namespace plovin::game_platform
