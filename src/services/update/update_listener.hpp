// The update listener: every 300 s asks the update service again and tells
// window "main" ("app_need_update") while an update is offered.
#pragma once

#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "services/update/update_check.hpp"

#include <chrono>

namespace plovin::services::update {

struct UpdateListenerOptions {
    // The wait before each check, counted from the end of the previous one.
    std::chrono::milliseconds interval{std::chrono::seconds(300)};
    UpdateCheckOptions check;
};

// The interval from PLOVIN_UPDATE_CHECK_INTERVAL: whole seconds, 1 to
// 86400; unset or anything else gives 300.
UpdateListenerOptions update_listener_settings();

// Runs until cancelled. A failed check, no update and a failed emit all
// lead to the next cycle, without a log line of its own.
runtime::Async<void> listen_update(app::AppHandle app, UpdateListenerOptions options = {});

// Starts listen_update as a task of its own, once per process; later calls
// start nothing and answer false.
bool start_listen_update(app::AppHandle app, UpdateListenerOptions options = {});

}  // namespace plovin::services::update
