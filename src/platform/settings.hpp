// The program's settings: PLOVIN_* and the desktop's own variables, read
// from the environment.
#pragma once

#include <string>
#include <string_view>

namespace plovin::platform {

// The value of `name`; "" when it is not set.
std::string setting(const char* name);

// The value of `name`, or `fallback` when it is not set or empty.
std::string setting_or(const char* name, std::string_view fallback);

}  // namespace plovin::platform
