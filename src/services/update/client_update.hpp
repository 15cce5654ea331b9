// The client update at start-up: when the service offers a newer client,
// download it with its progress on window "loading", check its MD5 and
// start its installer, which ends this program.
#pragma once

#include "platform/settings.hpp"
#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "services/update/update_check.hpp"
#include "tools/download.hpp"

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace plovin::services::update {

inline constexpr const char* loading_window = "loading";

struct ClientUpdateOptions {
    UpdateCheckOptions check;
    // How long a download attempt waits for the reply head.
    std::chrono::milliseconds download_timeout{3000};
    std::chrono::milliseconds retry_pause{100};
    // The installer's lowest rate: a body that brings fewer bytes a second
    // (PLOVIN_UPDATE_MIN_RATE) over a window (PLOVIN_UPDATE_MIN_RATE_WINDOW,
    // seconds) fails the attempt as a stalled one does.
    tools::MinRate min_rate{platform::setting_count("PLOVIN_UPDATE_MIN_RATE", 1024),
                            platform::setting_seconds("PLOVIN_UPDATE_MIN_RATE_WINDOW", std::chrono::seconds(60))};
};

// The `change_client_update` payload: {"speed_bytes_sec": .., "progress": ..}.
Json client_update_progress(const tools::DownloadProgress& progress);

// How the installer is started: its command line ("<path>" /S /R) and its
// working folder (the installer's folder).
struct InstallerLaunch {
    std::string cmd_line;
    std::string working_dir;
};
InstallerLaunch installer_launch(const std::string& update_full_path);

// True when both are the same hexadecimal digest, letter case aside.
bool md5_matches(std::string_view computed, std::string_view expected);

// Returns success when no update is offered and the check's error text
// when the check fails. When an update is offered it does not return: the
// installer is started and ends the program, or a failed download, digest
// or installer start ends it through app_exit (code 1002). A failed download
// or installer start first sends `err_client_update` to the loading page; a
// failed digest sends nothing.
runtime::Async<std::expected<void, std::string>> init(app::AppHandle app, ClientUpdateOptions options = {});

}  // namespace plovin::services::update
