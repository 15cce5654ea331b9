// The body of `common_loading_load_complete`, the call the loading page
// makes once it has loaded.
#pragma once

#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "services/host/host.hpp"
#include "tools/invoke_result.hpp"

#include <expected>
#include <optional>
#include <string>

namespace plovin::controller::common {

// The start-up sequence (configuration, update check, managed states,
// listeners). The process's start installs it before any page can call;
// the body fails without one.
using StartupSequence = runtime::Async<std::expected<void, std::string>> (*)(services::app::AppHandle app,
                                                                             services::host::HostSelectionConfig hosts);
void set_startup_sequence(StartupSequence sequence);

// Marks the start instant, runs the start-up sequence and opens window
// "main" when it does not exist yet. A failure of either ends the program
// with code 1001 and gives no reply.
runtime::Async<std::optional<tools::InvokeResult>> common_loading_load_complete(
    services::app::AppHandle app, services::host::HostSelectionConfig hosts);

}  // namespace plovin::controller::common
