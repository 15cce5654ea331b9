// The two INI files written into a plugin's folder before it starts:
// `ver.ini` (the client's version) and the plugin's `config.ini` (channel,
// product, process name, publication state and fixed switches).
#pragma once

#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "tools/ini.hpp"
#include "tools/service_records.hpp"

#include <string>

namespace plovin::services::plugins {

// "1.<major>.<minor>.<patch>"
std::string plugin_version_text(const tools::ClientVersion& version);

// What the plugin's config.ini takes from the application's configuration.
struct PluginConfigValues {
    std::string channel;
    std::string product;
    std::string process_name;
    std::string published_state;
};

// Sets the twenty values of the plugin's config.ini in `doc`, in their order.
void plugin_config_apply(tools::IniDocument& doc, const PluginConfigValues& values);

// Sets [basic] ver of the file at `path` from the store's client version.
// A file that exists but does not load, or a store without a client
// version, leaves the file as it is (logged). No failure reaches the caller.
runtime::Async<void> plugin_version_write(std::string path);

// Sets the plugin's configuration in the file at `path`: the store's
// channel and publication state (empty when missing) and [static]
// processName and product of the application's config.ini. A file that
// exists but does not load is left as it is (logged).
runtime::Async<void> plugin_config_write(std::string path, app::AppHandle app);

}  // namespace plovin::services::plugins
