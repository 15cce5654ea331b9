// Window "main": the remote main page on the page host, with the client's
// identity and service hosts in its query.
#pragma once

#include "runtime/runtime.hpp"
#include "shell/shell.hpp"
#include "tools/service_records.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace plovin::services::window {

inline constexpr const char* main_window_user_agent =
    "Mozilla/5.0 (Windows NT 10.0; WOW64) Holtrix-Web ApplleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/91.0.4472.106 Safari/537.36";

// What the main page's address is made of (host values already as URLs).
struct MainWindowQuery {
    std::string page_host_url;
    tools::ClientVersion client_version;
    std::string channel;
    std::string setup_name;
    std::string mac;
    std::string published_state;
    std::int64_t timestamp_ms = 0;
    std::string web_host_url;
    std::string api_host_url;
    std::string msgpipe_host_url;
    std::string paysuccess_host_url;
};

// The page host URL with the query keys in their fixed order; every value
// is percent-encoded so that it cannot change the query's structure.
std::expected<std::string, std::string> compose_main_window_url(const MainWindowQuery& query);

// The options window "main" is built with.
shell::WindowOptions main_window_options(std::string url, const std::filesystem::path& data_dir);

// How window "main" is built; the default asks the installed shell.
using MainWindowBuilder = std::function<shell::Result(const shell::WindowOptions&)>;

// Builds window "main" (hidden) from the configuration store's values,
// holding the store's lock until the build has been answered. Fails with
// the shell's error text.
runtime::Async<std::expected<void, std::string>> open_main_window(MainWindowBuilder build = {});

}  // namespace plovin::services::window
