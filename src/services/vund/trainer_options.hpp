// What the trainer's commands wait for and run on; the defaults are the
// real ones.
#pragma once

#include "services/bridge/core_request.hpp"
#include "services/vund/core_check.hpp"

#include <functional>
#include <string>

namespace plovin::services::vund {

inline constexpr const char* trainer_failed = "失败";

// Whether the core has gone: no process of its image runs, or its request
// pipe cannot be opened.
using CoreGoneProbe = std::function<bool(const std::string& image_name, const std::string& request_pipe)>;

bool core_is_gone(const std::string& image_name, const std::string& request_pipe);

// The probe on the blocking pool (a process scan, a lock file and a
// connect); false without a probe.
runtime::Async<bool> core_gone_off_workers(CoreGoneProbe probe, std::string image_name, std::string request_pipe);

struct TrainerOptions {
    bridge::CoreRequestLimits limits;  // "startVund" 120 s, every other request 15 s
    CoreCheckOptions core_check;
    CoreGoneProbe core_gone = &core_is_gone;
};

// The file name of the core's executable path ("xgq\PlovinCore.exe" →
// "PlovinCore.exe"); empty without a path.
std::string core_image_of(const VundPluginsState& state);

}  // namespace plovin::services::vund
