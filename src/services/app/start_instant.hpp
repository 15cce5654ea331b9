// The moment the program started, set once by the process entry.
#pragma once

#include "runtime/async_mutex.hpp"

#include <chrono>
#include <optional>

namespace plovin::services::app {

using StartInstant = runtime::AsyncMutex<std::optional<std::chrono::steady_clock::time_point>>;

// The process-wide slot.
StartInstant& start_instant();

}  // namespace plovin::services::app
