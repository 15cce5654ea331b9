// The start-up sequence run when the loading page reports that it has
// loaded: configuration, update check, managed states, background
// listeners, then window "main".
#pragma once

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "services/host/host.hpp"
#include "tools/invoke_result.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace plovin::bootstrap {

// Configuration, update check, managed states and listeners. Runs its steps
// once per process: a call while it runs waits for it, a later call
// succeeds at once. A failed run may be tried again.
runtime::Async<std::expected<void, std::string>> app_bootstrap(services::app::AppHandle app,
                                                               services::host::HostSelectionConfig hosts);

// Forgets that app_bootstrap has run, so that tests can start over.
void app_bootstrap_reset();

// The body of `common_loading_load_complete`: marks the start instant, runs
// app_bootstrap and opens window "main" when it does not exist yet. A
// failure of either ends the program with code 1001 and gives no reply.
runtime::Async<std::optional<tools::InvokeResult>> loading_load_complete(services::app::AppHandle app,
                                                          services::host::HostSelectionConfig hosts);

}  // namespace plovin::bootstrap
