// The application's identity as the folders and the single-instance guard use it.
#pragma once

#include "tools/path.hpp"

#include <string_view>

namespace plovin::static_config {

inline constexpr std::string_view app_identifier = "com.plovin.client";

// The folders of this application (resources beside the executable).
inline tools::AppPaths app_paths() { return {std::string(app_identifier), ""}; }

}  // namespace plovin::static_config
