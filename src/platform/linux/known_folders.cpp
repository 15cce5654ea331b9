#include "platform/known_folders.hpp"
#include "platform/settings.hpp"

#include "platform/utf8.hpp"

#include <fmt/format.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

namespace plovin::platform {

namespace {

// An XDG base folder variable counts only when it holds an absolute path.
std::string xdg_env(const char* name) {
    auto v = setting(name);
    return v.starts_with('/') ? v : std::string();
}

std::expected<std::string, std::string> home() {
    if (auto h = setting("HOME"); !h.empty()) return h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
    return std::unexpected(std::string("home folder unknown"));
}

std::expected<std::string, std::string> data_home() {
    if (auto v = xdg_env("XDG_DATA_HOME"); !v.empty()) return v;
    auto h = home();
    if (!h) return h;
    return *h + "/.local/share";
}

// XDG_DESKTOP_DIR="$HOME/Desktop" from user-dirs.dirs.
std::optional<std::string> desktop_from_user_dirs(const std::string& config, const std::string& home_dir) {
    std::ifstream in(config + "/user-dirs.dirs");
    std::string line;
    std::optional<std::string> found;
    while (std::getline(in, line)) {
        constexpr std::string_view key = "XDG_DESKTOP_DIR=\"";
        if (!line.starts_with(key)) continue;
        const auto end = line.rfind('"');
        if (end < key.size()) continue;
        auto value = line.substr(key.size(), end - key.size());
        if (value.starts_with("$HOME")) value = home_dir + value.substr(5);
        if (value.starts_with('/')) found = value;
    }
    return found;
}

std::expected<std::string, std::string> desktop() {
    if (auto v = xdg_env("XDG_DESKTOP_DIR"); !v.empty()) return v;
    auto h = home();
    if (!h) return h;
    auto config = config_home();
    if (config) {
        if (auto d = desktop_from_user_dirs(*config, *h)) return *d;
    }
    return *h + "/Desktop";
}

std::expected<std::string, std::string> setting_or(const char* name,
                                                   std::expected<std::string, std::string> (*fallback)()) {
    if (auto v = setting(name); !v.empty()) return v;
    return fallback();
}

std::string trimmed(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::expected<std::string, std::string> folder(int csidl) {
    switch (csidl) {
        case CSIDL_APPDATA: return setting_or("PLOVIN_APPDATA", config_home);
        case CSIDL_LOCAL_APPDATA: return setting_or("PLOVIN_LOCALAPPDATA", data_home);
        case CSIDL_DESKTOPDIRECTORY: return desktop();
        case CSIDL_COMMON_DESKTOPDIRECTORY: {
            if (auto v = setting("PLOVIN_COMMON_DESKTOP"); !v.empty()) return v;
            return std::string("/etc/skel/Desktop");
        }
        case CSIDL_COMMON_APPDATA: {
            if (auto v = setting("PLOVIN_PROGRAMDATA"); !v.empty()) return v;
            return std::string("/var/lib/plovin/ProgramData");
        }
        case CSIDL_PROGRAMS: {
            auto data = data_home();
            if (!data) return data;
            return *data + "/applications";
        }
        default: return std::unexpected(fmt::format("unsupported special folder 0x{:x}", csidl));
    }
}

}  // namespace

std::expected<std::string, std::string> config_home() {
    if (auto v = xdg_env("XDG_CONFIG_HOME"); !v.empty()) return v;
    auto h = home();
    if (!h) return h;
    return *h + "/.config";
}

std::expected<std::string, std::string> get_special_folder_path(int csidl) {
    auto path = folder(csidl);
    if (!path) return path;
    if (!is_valid_utf8(*path)) return std::unexpected(std::string("无法将OsString转为str"));
    return trimmed(std::move(*path));
}

std::expected<std::string, std::string> get_app_data_local_path() {
    auto path = folder(CSIDL_LOCAL_APPDATA);
    if (!path) return path;
    if (!is_valid_utf8(*path)) return std::unexpected(std::string("无法将path转为str"));
    return trimmed(std::move(*path));
}

std::string roaming_app_data_dir() { return folder(CSIDL_APPDATA).value_or("/.config"); }

}  // namespace plovin::platform
