/*
 * Reads the local path stored in a shortcut through liblnk, which is bound at run time as a table
 * of function pointers. The first call loads the library and fills the table, and later calls
 * share it. Each read then makes its own file object, opens it, asks for the path's size, fetches
 * the path, and closes and frees the object.
 */
#include "platform/shortcut.hpp"

#include "platform/library.hpp"
#include "platform/utf8.hpp"

#include <liblnk.h>

#include <vector>

namespace plovin::platform {

namespace {

// The shortcut library is loaded on the first read, not with the program:
// most runs read no shortcut, and a linked library costs its relocations and
// symbol tables in every run.
struct LnkApi {
    Library library;
    decltype(&liblnk_error_sprint) error_sprint = nullptr;
    decltype(&liblnk_error_free) error_free = nullptr;
    decltype(&liblnk_file_initialize) file_initialize = nullptr;
    decltype(&liblnk_file_open) file_open = nullptr;
    decltype(&liblnk_file_get_utf8_local_path_size) get_local_path_size = nullptr;
    decltype(&liblnk_file_get_utf8_local_path) get_local_path = nullptr;
    decltype(&liblnk_file_close) file_close = nullptr;
    decltype(&liblnk_file_free) file_free = nullptr;
};

// Fn is deduced from the table's field, so the looked-up address takes the type the liblnk header
// declares for that function.
template <typename Fn>
bool bind_export(const Library& library, Fn& fn, const char* name) {
    fn = reinterpret_cast<Fn>(library.symbol(name));
    return fn != nullptr;
}

std::expected<LnkApi, std::string> load_lnk_api() {
    auto library = load_library("liblnk.so.1");
    if (!library) return std::unexpected("shortcut reader: " + library.error());
    LnkApi api;
    // The chain stops at the first name not found, and a partly filled table is never returned.
    const bool bound = bind_export(*library, api.error_sprint, "liblnk_error_sprint") &&
                       bind_export(*library, api.error_free, "liblnk_error_free") &&
                       bind_export(*library, api.file_initialize, "liblnk_file_initialize") &&
                       bind_export(*library, api.file_open, "liblnk_file_open") &&
                       bind_export(*library, api.get_local_path_size, "liblnk_file_get_utf8_local_path_size") &&
                       bind_export(*library, api.get_local_path, "liblnk_file_get_utf8_local_path") &&
                       bind_export(*library, api.file_close, "liblnk_file_close") &&
                       bind_export(*library, api.file_free, "liblnk_file_free");
    if (!bound) return std::unexpected(std::string("shortcut reader: liblnk lacks a function it needs"));
    // The function pointers are good only while the library stays loaded, so the table carries the
    // library with it.
    api.library = std::move(*library);
    return api;
}

// Loaded once and kept for the program's life.
const std::expected<LnkApi, std::string>& lnk_api() {
    // A failed load is kept as well: later calls get the same error and the library is not tried
    // again.
    static const auto api = load_lnk_api();
    return api;
}

// Takes the error by reference because it frees it through the caller's own pointer, which the
// caller hands to liblnk again afterwards. With no error set, the fallback is the whole text.
std::string error_text(const LnkApi& lnk, liblnk_error_t*& error, const std::string& fallback) {
    std::string text = fallback;
    if (error) {
        char buf[512] = {};
        if (lnk.error_sprint(error, buf, sizeof buf) > 0) text += ": " + std::string(buf);
        lnk.error_free(&error);
    }
    return text;
}

}  // namespace

std::expected<std::string, std::string> shortcut_local_path(const std::string& lnk_path) {
    const auto& api = lnk_api();
    if (!api) return std::unexpected(api.error());
    const LnkApi& lnk = *api;
    liblnk_error_t* error = nullptr;
    liblnk_file_t* file = nullptr;
    if (lnk.file_initialize(&file, &error) != 1) return std::unexpected(error_text(lnk, error, "shortcut reader"));
    // Stays the answer unless a branch below replaces it: when no path is recorded, when its size
    // is 0, or when the path is not valid UTF-8.
    std::expected<std::string, std::string> result = std::unexpected(std::string("shortcut records no local path"));
    if (lnk.file_open(file, lnk_path.c_str(), LIBLNK_OPEN_READ, &error) != 1) {
        result = std::unexpected(error_text(lnk, error, "shortcut cannot be read: " + lnk_path));
    } else {
        std::size_t size = 0;
        const int has = lnk.get_local_path_size(file, &size, &error);
        if (has == 1 && size > 0) {
            std::vector<std::uint8_t> buf(size);
            if (lnk.get_local_path(file, buf.data(), buf.size(), &error) == 1) {
                // Built from a C string, so the terminator counted in size does not end up in the
                // path.
                std::string path(reinterpret_cast<const char*>(buf.data()));
                if (is_valid_utf8(path)) result = path;
            } else {
                result = std::unexpected(error_text(lnk, error, "shortcut local path"));
            }
        } else if (has < 0) {
            result = std::unexpected(error_text(lnk, error, "shortcut local path"));
        }
        lnk.file_close(file, &error);
        // The result is settled by now, so an error from closing is only freed, not reported.
        if (error) lnk.error_free(&error);
    }
    // Reached whether or not the open worked, since the object exists from file_initialize on.
    lnk.file_free(&file, nullptr);
    return result;
}

}  // namespace plovin::platform
