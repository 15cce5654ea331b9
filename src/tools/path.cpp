/*
 * Locates the program's folders, reads and writes files, and translates between path forms. The
 * folder getters create their directory on first use, and plugin resources are copied from the
 * resource folder into the plugins folder when first asked for. File helpers report failure
 * through their return value and mostly print a line as well. Path text is split at both slash
 * kinds whatever the platform, which lets Windows paths be checked and mapped to local folders
 * elsewhere.
 */
#include "tools/path.hpp"

#include "platform/file_write.hpp"
#include "platform/folders.hpp"
#include "platform/known_folders.hpp"
#include "tools/ascii.hpp"
#include "tools/text_encoding.hpp"
#include "tools/web_address.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <iterator>
#include <random>
#include <system_error>

namespace plovin::tools {
namespace fs = std::filesystem;
namespace {

// The path is returned even when the directory could not be created; ensure_dir has then printed a
// line, and later file calls meet the failure.
std::string sub_dir(const AppPaths& app, const char* name) {
    std::string dir = (fs::path(app_data_dir(app)) / name).string();
    if (!path_exists(dir)) ensure_dir(dir);
    return dir;
}

// The components of a relative Windows or POSIX path: both "/" and "\" separate.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Runs one step past the end so that the last component is pushed too. Empty ones are kept:
    // a//b gives a, an empty part and b, and callers drop what they don't want.
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            parts.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// Needs no separator after the colon, unlike is_drive_path.
bool is_drive(std::string_view part) {
    return part.size() >= 2 && part[1] == ':' &&
           ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

bool write_bytes(const std::string& path, const char* data, std::size_t size) {
    const auto parent = fs::path(path).parent_path();
    if (!parent.empty() && !path_exists(parent) && !ensure_dir(parent.string())) return false;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(data, static_cast<std::streamsize>(size));
    // Closing before the last check flushes the buffer, so a write that fails only then, as on a
    // full disk, is still noticed.
    if (out) out.close();
    if (!out) {
        print_tool_line("文件写入失败: ", path);
        return false;
    }
    return true;
}

std::optional<std::string> read_whole(const std::string& path) {
    if (!path_exists(path)) {
        print_tool_line("文件不存在: ", path);
        return std::nullopt;
    }
    std::error_code ec;
    std::ifstream in;
    // On some platforms a directory opens as a stream without error, so it is ruled out first and
    // then reported as a failed read.
    if (!fs::is_directory(path, ec)) in.open(path, std::ios::binary);
    std::string bytes;
    if (in.is_open()) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in.is_open() || in.bad()) {
        print_tool_line("文件读取失败: ", path);
        return std::nullopt;
    }
    return bytes;
}

// Copies `from` to `to` through a temporary file beside `to`.
bool copy_into_place(const fs::path& from, const fs::path& to) {
    std::ifstream in(from, std::ios::binary);
    if (!in) return false;
    std::ostringstream bytes;
    // The source is read whole before `to` is touched. An empty source sets failbit on `bytes`
    // only, which is not tested, so an empty file is copied as well.
    bytes << in.rdbuf();
    if (in.bad()) return false;
    return platform::write_file_atomically(to, std::move(bytes).str()).has_value();
}

}  // namespace

void print_tool_line(std::string_view text, std::string_view detail) {
    const std::string line = fmt::format("{}{}\n", text, detail);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

std::string app_data_dir(const AppPaths& app) {
    return (fs::path(platform::roaming_app_data_dir()) / app.identifier).string();
}

std::string download_dir(const AppPaths& app) { return sub_dir(app, "download"); }
std::string update_dir(const AppPaths& app) { return sub_dir(app, "update"); }
std::string plugins_dir(const AppPaths& app) { return sub_dir(app, "plugins"); }
std::string temp_dir(const AppPaths& app) { return sub_dir(app, "temp"); }
std::string config_dir(const AppPaths& app) { return sub_dir(app, "config"); }

// Folds a resource path into a relative one with marker names for the root and for each step up:
// C:\..\a/./b.txt becomes _root_/_up_/a/b.txt.
std::string resource_stored_path(std::string_view resource) {
    std::string_view rest = resource;
    if (is_drive(rest)) rest.remove_prefix(2);
    fs::path stored;
    if (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) stored /= "_root_";
    for (auto part : split_path(rest)) {
        if (part.empty() || part == ".") continue;
        stored /= part == ".." ? std::string("_up_") : std::string(part);
    }
    return stored.string();
}

// An existing copy is returned as it is and never refreshed from the source. The path also comes
// back when copying failed, so a caller can't take it as proof that the file exists.
std::string resolve_plugin_resources(const AppPaths& app, std::string_view resource) {
    fs::path copy = fs::path(plugins_dir(app)) / "app";
    for (auto part : split_path(resource))
        if (!part.empty()) copy /= std::string(part);
    const std::string copy_text = copy.string();
    if (path_exists(copy)) return copy_text;

    const auto parent = copy.parent_path();
    if (!path_exists(parent)) ensure_dir(parent.string());
    const fs::path resource_dir = app.resource_dir.empty() ? platform::executable_dir() : app.resource_dir;
    const fs::path source = resource_dir / resource_stored_path(resource);
    if (!copy_into_place(source, copy)) print_tool_line("资源文件复制失败: ", source.string());
    return copy_text;
}

std::optional<std::string> url_file_name(std::string_view url) {
    // Query and fragment play no part; the host need only be readable.
    std::string address = web_address_for_parsing(url);
    // Without a query or fragment the search gives npos, and min turns that into the full length.
    address.resize(std::min(address.find_first_of("?#"), address.size()));
    auto parsed = boost::urls::parse_uri(address);
    if (!parsed) return std::nullopt;
    std::string_view last;
    // Keeps the last part that is neither empty nor a dot, so /a/b/ gives b. Percent escapes are
    // not decoded: a%20b.zip stays as written.
    for (auto part : split_path(parsed->encoded_path()))
        if (!part.empty() && part != ".") last = part;
    if (last.empty() || last == "..") return std::nullopt;
    return std::string(last);
}

// Follows links, so a dangling link counts as missing here.
bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::status(path, ec)) && !ec;
}

bool ensure_dir(const std::string& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    // create_directories can succeed without creating anything, so the result is checked to be a
    // directory.
    if (ec || !fs::is_directory(dir, ec)) {
        print_tool_line("文件或者目录创建失败: ", dir);
        return false;
    }
    return true;
}

// True only when the parent was missing and its creation raised no error. False also covers a
// parent that already exists or a path without one, so it does not by itself mean failure.
bool ensure_parent_dir(const std::string& file) {
    const auto parent = fs::path(file).parent_path();
    if (parent.empty() || path_exists(parent)) return false;
    std::error_code ec;
    fs::create_directories(parent, ec);
    return !ec;
}

bool write_file(const std::string& path, std::string_view contents) {
    return write_bytes(path, contents.data(), contents.size());
}

bool write_file(const std::string& path, std::vector<std::uint8_t> contents) {
    return write_bytes(path, reinterpret_cast<const char*>(contents.data()), contents.size());
}

std::optional<std::string> read_file_to_string(const std::string& path) {
    auto bytes = read_whole(path);
    if (!bytes) return std::nullopt;
    // Decoding serves only as a test; the caller gets the bytes as read.
    if (!decode_utf8(*bytes).lossless) {
        print_tool_line("文件读取失败: ", path);
        return std::nullopt;
    }
    return bytes;
}

std::optional<std::vector<std::uint8_t>> read_file_bytes(const std::string& path) {
    auto bytes = read_whole(path);
    if (!bytes) return std::nullopt;
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

}  // namespace plovin::tools

namespace plovin::tools {

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "C:" followed by a separator.
bool is_drive_path(std::string_view text) {
    return text.size() >= 3 && is_letter(text[0]) && text[1] == ':' && is_separator(text[2]);
}

// The components after the root, with empty and "." components dropped and
// ".." taking one away (never above the root).
std::vector<std::string_view> normal_components(std::string_view rest) {
    std::vector<std::string_view> out;
    for (auto part : split_path(rest)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!out.empty()) out.pop_back();
            continue;
        }
        out.push_back(part);
    }
    return out;
}

}  // namespace

// Accepts C:\a, /a and \a; refuses C:a, which is relative to the drive's current folder, and
// \\host\a, which starts with two separators.
bool is_absolute_local_path(std::string_view text) {
    const bool control = std::ranges::any_of(text, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
    if (text.empty() || control) return false;
    if (is_drive_path(text)) return true;
    return is_separator(text[0]) && (text.size() == 1 || !is_separator(text[1]));
}

std::string windows_path_join(std::string_view base, std::string_view rest) {
    std::string out(base);
    out += '\\';
    out += rest;
    return out;
}

// The separator goes too: C:\a\b gives C:\a, and C:\a gives C: alone. Text without a separator
// gives an empty string.
std::string windows_path_parent(std::string_view text) {
    const auto at = text.find_last_of("\\/");
    if (at == std::string_view::npos) return {};
    return std::string(text.substr(0, at));
}

std::optional<fs::path> local_path_of(std::string_view text) {
    if (!is_absolute_local_path(text)) return std::nullopt;
    fs::path out;
    std::vector<std::string_view> parts;
    if (is_drive_path(text)) {
        parts = normal_components(text.substr(3));
        // Of the drive paths only C:\ProgramData and what lies below it has a local counterpart.
        // The test runs on normalised parts, so C:\x\..\programdata\y passes and ends as y under
        // the common data folder.
        if (!(ascii_iequals(text.substr(0, 1), "c") && !parts.empty() && ascii_iequals(parts.front(), "ProgramData"))) {
            return std::nullopt;
        }
        auto root = platform::get_special_folder_path(platform::CSIDL_COMMON_APPDATA);
        if (!root) return std::nullopt;
        out = *root;
        // `root` already stands for ProgramData, so keeping this part would name it twice.
        parts.erase(parts.begin());
    } else {
        // The leading separator is cut off and put back as the root, so \a\..\b becomes /b.
        parts = normal_components(text.substr(1));
        out = "/";
    }
    for (auto part : parts) out /= std::string(part);
    return out;
}

}  // namespace plovin::tools
