// Waiting for a process's end from a task, without a thread of its own.
#pragma once

#include "platform/process.hpp"
#include "runtime/runtime.hpp"

#include <memory>

namespace plovin::platform {

// Completes once `process` has ended (its pidfd became readable); at once
// for an invalid process. The wait runs on the runtime's reactor.
runtime::Async<void> wait_process_exit(std::shared_ptr<Process> process);

}  // namespace plovin::platform
