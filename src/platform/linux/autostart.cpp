#include "platform/autostart.hpp"

#include "platform/file_write.hpp"
#include "platform/known_folders.hpp"

#include <fstream>
#include <system_error>

namespace plovin::platform {

namespace fs = std::filesystem;

namespace {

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

fs::path autostart_entry_path(std::string_view name) {
    const auto home = config_home();
    if (!home) return {};
    return fs::path(*home) / "autostart" / (std::string(name) + ".desktop");
}

std::string autostart_entry_text(std::string_view name, const std::string& exe_path) {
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

bool set_autostart_entry(std::string_view name, const std::string& exe_path) {
    const fs::path path = autostart_entry_path(name);
    if (path.empty()) return false;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return false;
    return write_file_atomically(path, autostart_entry_text(name, exe_path)).has_value();
}

bool delete_autostart_entry(std::string_view name) {
    const fs::path path = autostart_entry_path(name);
    if (path.empty()) return false;
    std::error_code ec;
    return fs::remove(path, ec) && !ec;
}

bool has_autostart_entry(std::string_view name) {
    const fs::path path = autostart_entry_path(name);
    if (path.empty()) return false;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    std::ifstream in(path, std::ios::binary);
    return static_cast<bool>(in);
}

}  // namespace plovin::platform
