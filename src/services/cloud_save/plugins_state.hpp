// The cloud-save plugin state (managed state "cloudSavePluginsState").
#pragma once

#include "shell/managed_state.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace plovin::services::cloud_save {

struct CloudSavePluginsState {
    std::string plugin_key = "cloud_save_core";
    std::optional<std::string> exec_path = "cloud_save\\PL_cloudSaveEx.exe";
    std::optional<std::string> zip_path = "cloud_save\\cloud_save_setup.exe";  // an installer, not an archive
    std::int64_t last_check_time = 0;
    bool launched = false;
};

inline shell::Managed<CloudSavePluginsState> cloud_save_plugins_state_init() {
    return shell::make_managed<CloudSavePluginsState>();
}

}  // namespace plovin::services::cloud_save
