// Linux folders: XDG base directories with the program's own overrides.
#include "platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace plovin::platform {
namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string home_dir() {
    if (auto h = env("HOME"); !h.empty()) return h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

// An XDG variable counts only when it holds an absolute path.
std::string root(const char* setting, const char* xdg, const char* fallback) {
    if (auto v = env(setting); !v.empty()) return v;
    if (auto v = env(xdg); !v.empty() && v.front() == '/') return v;
    return home_dir() + "/" + fallback;
}

}  // namespace

std::string roaming_app_data_dir() { return root("PLOVIN_APPDATA", "XDG_CONFIG_HOME", ".config"); }

std::string local_app_data_dir() { return root("PLOVIN_LOCALAPPDATA", "XDG_DATA_HOME", ".local/share"); }

std::string executable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe.parent_path().string();
}

}  // namespace plovin::platform
