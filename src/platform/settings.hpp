// The program's settings: PLOVIN_* and the desktop's own variables, read
// from the environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace plovin::platform {

// The value of `name`; "" when it is not set.
std::string setting(const char* name);

// The value of `name`, or `fallback` when it is not set or empty.
std::string setting_or(const char* name, std::string_view fallback);

// A bound given in seconds (a decimal number above 0, at most a day), or
// `fallback` when `name` is not set or holds anything else.
std::chrono::milliseconds setting_seconds(const char* name, std::chrono::milliseconds fallback);

// A count (decimal digits, above 0), or `fallback` when `name` is not set
// or holds anything else.
std::uint64_t setting_count(const char* name, std::uint64_t fallback);

}  // namespace plovin::platform
