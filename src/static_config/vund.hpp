// Where the game-path cache lives: one string value per platform key.
#pragma once

#include "platform/registry.hpp"

#include <string_view>

namespace plovin::static_config {

inline constexpr platform::RegistryRoot game_path_root = platform::RegistryRoot::current_user;
inline constexpr std::string_view game_path_key = "SOFTWARE\\PLO_VIN\\GamePath";

}  // namespace plovin::static_config
