/*
 * Reads environment variables as text, durations or counts. The typed readers build on the text
 * one, so unset and empty look alike, and they take a value whole or use the fallback.
 */
#include "platform/settings.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace plovin::platform {

std::string setting(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string();
}

std::string setting_or(const char* name, std::string_view fallback) {
    std::string v = setting(name);
    return v.empty() ? std::string(fallback) : v;
}

std::chrono::milliseconds setting_seconds(const char* name, std::chrono::milliseconds fallback) {
    const std::string v = setting(name);
    if (v.empty()) return fallback;
    double seconds = 0;
    // Fixed format stops at an exponent, so "1e3" leaves `end` short of the text and is refused;
    // "inf" does parse, hence the finite check below.
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds, std::chars_format::fixed);
    if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(seconds) || seconds <= 0 ||
        seconds > 86400)
        return fallback;
    const auto ms = static_cast<std::int64_t>(std::llround(seconds * 1000));
    // Rounding can reach zero: 0.0004 gives 0 ms and so the fallback, while 1.5 gives 1500.
    return ms > 0 ? std::chrono::milliseconds(ms) : fallback;
}

std::uint64_t setting_count(const char* name, std::uint64_t fallback) {
    const std::string v = setting(name);
    std::uint64_t value = 0;
    // A sign or leading space fails to parse, and overflow sets `ec`.
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value, 10);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size() || value == 0) return fallback;
    return value;
}

}  // namespace plovin::platform
