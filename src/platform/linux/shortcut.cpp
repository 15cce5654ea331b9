#include "platform/shortcut.hpp"

#include "platform/utf8.hpp"

#include <liblnk.h>

#include <vector>

namespace plovin::platform {

namespace {

std::string error_text(liblnk_error_t*& error, const std::string& fallback) {
    std::string text = fallback;
    if (error) {
        char buf[512] = {};
        if (liblnk_error_sprint(error, buf, sizeof buf) > 0) text += ": " + std::string(buf);
        liblnk_error_free(&error);
    }
    return text;
}

}  // namespace

std::expected<std::string, std::string> shortcut_local_path(const std::string& lnk_path) {
    liblnk_error_t* error = nullptr;
    liblnk_file_t* file = nullptr;
    if (liblnk_file_initialize(&file, &error) != 1) return std::unexpected(error_text(error, "shortcut reader"));
    std::expected<std::string, std::string> result = std::unexpected(std::string("shortcut records no local path"));
    if (liblnk_file_open(file, lnk_path.c_str(), LIBLNK_OPEN_READ, &error) != 1) {
        result = std::unexpected(error_text(error, "shortcut cannot be read: " + lnk_path));
    } else {
        std::size_t size = 0;
        const int has = liblnk_file_get_utf8_local_path_size(file, &size, &error);
        if (has == 1 && size > 0) {
            std::vector<std::uint8_t> buf(size);
            if (liblnk_file_get_utf8_local_path(file, buf.data(), buf.size(), &error) == 1) {
                std::string path(reinterpret_cast<const char*>(buf.data()));
                if (is_valid_utf8(path)) result = path;
            } else {
                result = std::unexpected(error_text(error, "shortcut local path"));
            }
        } else if (has < 0) {
            result = std::unexpected(error_text(error, "shortcut local path"));
        }
        liblnk_file_close(file, &error);
        if (error) liblnk_error_free(&error);
    }
    liblnk_file_free(&file, nullptr);
    return result;
}

}  // namespace plovin::platform
