#include "services/app/auto_run.hpp"

#include "tools/process.hpp"

#include <cstdlib>
#include <fstream>
#include <system_error>

namespace plovin::services::app {

namespace fs = std::filesystem;

namespace {

fs::path config_home() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') return xdg;
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home) / ".config";
    return {};
}

// One argument of Exec, quoted: ", `, $ and \ escaped inside the quotes.
std::string quote_exec_argument(std::string_view arg) {
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    out += '"';
    return out;
}

// A string value of a desktop entry: backslashes and line breaks escaped.
std::string escape_value(std::string_view value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

fs::path auto_run_entry_path(std::string_view name) {
    const fs::path home = config_home();
    if (home.empty()) return {};
    return home / "autostart" / (std::string(name) + ".desktop");
}

std::string auto_run_entry_text(std::string_view name, const std::string& exe_path) {
    std::string text = "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Name=" + escape_value(name) + "\n";
    text += "Exec=" + escape_value(quote_exec_argument(exe_path)) + "\n";
    // A login start runs in the executable's folder, as a start from there does.
    text += "Path=" + escape_value(fs::path(exe_path).parent_path().string()) + "\n";
    text += "Terminal=false\n";
    text += "X-GNOME-Autostart-enabled=true\n";
    return text;
}

bool set_auto_run_value(std::string_view name, const std::string& exe_path) {
    const fs::path path = auto_run_entry_path(name);
    if (path.empty()) return false;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return false;
    fs::path temp = path;
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << auto_run_entry_text(name, exe_path);
        out.close();
        if (!out) {
            fs::remove(temp, ec);
            return false;
        }
    }
    fs::rename(temp, path, ec);
    if (ec) {
        fs::remove(temp, ec);
        return false;
    }
    return true;
}

bool del_auto_run_value(std::string_view name) {
    const fs::path path = auto_run_entry_path(name);
    if (path.empty()) return false;
    std::error_code ec;
    return fs::remove(path, ec) && !ec;
}

bool check_auto_run_value(std::string_view name) {
    const fs::path path = auto_run_entry_path(name);
    if (path.empty()) return false;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    std::ifstream in(path, std::ios::binary);
    return static_cast<bool>(in);
}

std::expected<std::string, std::string> current_exe_path() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::unexpected(ec ? ec.message() : std::string("empty path"));
    return exe.string();
}

std::expected<std::string, std::string> set_auto_run() {
    const auto exe = current_exe_path();
    if (!exe) return std::unexpected(std::string("获取exe_path失败"));
    if (!set_auto_run_value(auto_run_name, *exe)) return std::unexpected(std::string("设置开机自动启动失败"));
    return std::string("ok");
}

std::expected<std::string, std::string> del_auto_run() {
    if (!del_auto_run_value(auto_run_name)) return std::unexpected(std::string("取消开机自动启动失败"));
    return std::string("ok");
}

std::expected<std::string, std::string> check_auto_run() {
    return std::string(check_auto_run_value(auto_run_name) ? "ok" : "no");
}

runtime::Async<std::expected<std::string, std::string>> restart_computer() {
    auto task = runtime::spawn_blocking(&tools::reboot_system);
    const bool accepted = co_await std::move(task);
    if (!accepted) co_return std::unexpected(std::string("重启失败"));
    co_return std::string("ok");
}

}  // namespace plovin::services::app
