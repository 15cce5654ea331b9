// Service host selection: hosts given by config.ini are used unchanged;
// empty ones take their built-in default when it passes the health probe,
// then the first passing candidate of the remote backup host file.
#pragma once

#include "runtime/runtime.hpp"
#include "tools/service_records.hpp"

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace plovin::services::host {

struct HostSelectionConfig {
    tools::ServerHostMap defaults;
    std::string backup_url;  // "https://<endpoint>/pl/config.json"
    std::chrono::milliseconds probe_timeout{3000};
    std::chrono::milliseconds backup_timeout{3000};
};

// The built-in defaults and backup endpoint of the program. Each default
// host can be steered by its setting (PLOVIN_DEFAULT_WEB_HOST, _API_HOST,
// _PAGE_HOST, _MSGPIPE_HOST, _PAYSUCCESS_HOST) and the endpoint by
// PLOVIN_BACKUP_HOST_ENDPOINT; scheme and path of the backup URL stay fixed.
HostSelectionConfig builtin_host_selection();

// The first host of `hosts` whose health check answers exactly "hello"
// (any HTTP status), or "" when none does.
runtime::Async<std::string> check_host_valid(std::vector<std::string> hosts, HostSelectionConfig config);

// Five non-empty hosts, or the failure text.
runtime::Async<std::expected<tools::ServerHostMap, std::string>> get_final_host_map(
    tools::ServerHostMap server_host_map, HostSelectionConfig config);

}  // namespace plovin::services::host
