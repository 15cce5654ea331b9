// The application's data folders and the file helpers every feature uses.
//
// Plain blocking functions without state. Trouble is reported through the
// result and one line on standard output (not the log), as listed per
// function.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plovin::tools {

// What the folder functions need of the application.
struct AppPaths {
    std::string identifier;    // reverse-domain application identifier
    std::string resource_dir;  // installed resources; empty: the executable's folder
};

// The roaming application-data root joined with the identifier.
std::string app_data_dir(const AppPaths& app);

// Sub-folders of the application data folder, created (with their parents)
// on every call when missing. The path is returned even when creation failed.
std::string download_dir(const AppPaths& app);
std::string update_dir(const AppPaths& app);
std::string plugins_dir(const AppPaths& app);
std::string temp_dir(const AppPaths& app);
std::string config_dir(const AppPaths& app);

// The working copy of an installed resource ("extends\cert\identity.pfx"):
// plugins_dir/app/<name>, copied from the resource folder on first use.
// The copy goes to a temporary file renamed into place, so a copy that
// stops midway never leaves a short file that later calls would trust. When
// the copy fails "资源文件复制失败: " and the resource path are printed and
// the path is still returned.
std::string resolve_plugin_resources(const AppPaths& app, std::string_view resource);

// Where a resource lies inside the resource folder: its components with
// ".." as "_up_", a root as "_root_", "." steps and drive prefixes dropped.
std::string resource_stored_path(std::string_view resource);

// The last segment of the path of the URL's web form (tools/web_address.hpp),
// percent-encoded as requested; nothing when the text is not an absolute
// URL or its path ends in "..", is "/" or empty.
std::optional<std::string> url_file_name(std::string_view url);

// True when the path's metadata can be read (links followed).
bool path_exists(const std::filesystem::path& path);

// Creates the folder with its parents. Prints "文件或者目录创建失败: " on failure.
bool ensure_dir(const std::string& dir);

// True only when the parent folder was missing and has been created now.
bool ensure_parent_dir(const std::string& file);

// Writes the whole contents, creating missing parent folders. Prints
// "文件写入失败: " when the write fails.
bool write_file(const std::string& path, std::string_view contents);
bool write_file(const std::string& path, std::vector<std::uint8_t> contents);

// The whole file. Print "文件不存在: " or "文件读取失败: " (for text also
// when it is not UTF-8) and yield nothing on failure.
std::optional<std::string> read_file_to_string(const std::string& path);
std::optional<std::vector<std::uint8_t>> read_file_bytes(const std::string& path);

// Prints one report line of the tools: `text` followed by `detail`.
void print_tool_line(std::string_view text, std::string_view detail);

// Paths in the Windows form that pages, the registry and the launchers'
// files hold; "\" and "/" both separate.

// True for an absolute local path: a drive path ("C:\...", "C:/...") or a
// path from the root ("\srv\...", "/srv/..."). False for network paths
// ("\\host\...", "//host/..."), relative texts ("games", "C:games"), the
// empty text and texts holding control characters.
bool is_absolute_local_path(std::string_view text);

// `base` and `rest` joined with one backslash.
std::string windows_path_join(std::string_view base, std::string_view rest);

// The text without its last component ("D:\Steam\steam.exe" gives
// "D:\Steam"); the empty text when it has a single component.
std::string windows_path_parent(std::string_view text);

// The local file that an absolute local path names: a path from the root is
// itself with "/" separators; "C:\ProgramData\..." lies in the program-data
// folder (PLOVIN_PROGRAMDATA); other drives name nothing on this machine.
// Repeated separators count as one, "." and ".." are resolved first.
std::optional<std::filesystem::path> local_path_of(std::string_view text);

}  // namespace plovin::tools
