// The start-up sequence run when the loading page reports that it has
// loaded (controller/common/loading.hpp): configuration, update check,
// managed states, background listeners.
#pragma once

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "services/host/host.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace plovin::bootstrap {

// Configuration, update check, managed states and listeners. Runs its steps
// once per process: a call while it runs waits for it, a later call
// succeeds at once. A failed run may be tried again.
runtime::Async<std::expected<void, std::string>> app_bootstrap(services::app::AppHandle app,
                                                               services::host::HostSelectionConfig hosts);

// Forgets that app_bootstrap has run, so that tests can start over.
void app_bootstrap_reset();

}  // namespace plovin::bootstrap
