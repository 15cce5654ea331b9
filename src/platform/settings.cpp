#include "platform/settings.hpp"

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

}  // namespace plovin::platform
