// Built-in service hosts and the object-storage endpoint of the remote
// backup host file.
#pragma once

#include "tools/service_records.hpp"

#include <string>

namespace plovin::static_config {

// Defaults for hosts that config.ini leaves empty (no scheme).
inline tools::ServerHostMap default_server_hosts() {
    return {
        .web_host = "webapi.plovin.example.com",
        .api_host = "api.plovin.example.com",
        .page_host = "client.plovin.example.com",
        .msgpipe_host = "msgpipe.plovin.example.com",
        .paysuccess_host = "pay.plovin.example.com",
    };
}

// The endpoint serving "/pl/config.json" (no scheme).
inline constexpr const char* backup_host_endpoint = "oss.plovin.example.com";

}  // namespace plovin::static_config
