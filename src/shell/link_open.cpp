/*
 * Checks a link against four fixed prefixes and starts it only if it passes. A page's call first
 * has its `url` proved to be text, then goes through open_link, which runs the check before the
 * platform call. No state is kept between calls.
 */
#include "shell/link_open.hpp"

#include "platform/shell_open.hpp"

#include <glib.h>

#include <array>

namespace plovin::shell {

namespace {

constexpr std::array<std::string_view, 4> schemes{"mailto:", "tel:", "http://", "https://"};

bool word_character(gunichar c) {
    if (c < 0x80) return g_ascii_isalnum(static_cast<gchar>(c)) || c == '_';
    if (g_unichar_isalnum(c) || g_unichar_ismark(c)) return true;
    return g_unichar_type(c) == G_UNICODE_CONNECT_PUNCTUATION;
}

bool line_break_or_control(gunichar c) {
    return g_unichar_type(c) == G_UNICODE_CONTROL || c == 0x2028 || c == 0x2029;
}

}  // namespace

bool link_may_open(std::string_view url) {
    // The character loop below trusts its bytes to be whole characters, so malformed or cut-off
    // UTF-8 has to be refused first.
    if (!g_utf8_validate(url.data(), static_cast<gssize>(url.size()), nullptr)) return false;
    std::string_view rest;
    for (auto scheme : schemes) {
        if (url.starts_with(scheme)) {
            rest = url.substr(scheme.size());
            break;
        }
    }
    if (rest.empty()) return false;
    std::size_t count = 0;
    const char* end = rest.data() + rest.size();
    for (const char* p = rest.data(); p < end; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        if (line_break_or_control(c)) return false;
        if (count == 0 && !word_character(c)) return false;
        ++count;
    }
    return count >= 2;
}

Result open_link(std::string_view url) {
    if (!link_may_open(url)) return std::unexpected("link refused: " + std::string(url));
    return platform::open_link(std::string(url));
}

Result open_link_call(const Json& args) {
    if (!args.is_object() || !args.contains("url") || !args["url"].is_string())
        return std::unexpected(std::string("shell:open needs a url text"));
    return open_link(args["url"].get<std::string>());
}

}  // namespace plovin::shell
