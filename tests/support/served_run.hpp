// Options for a run of the real program against a stand-in service, with
// the test control socket at a given path: where every end-to-end run begins.
#pragma once

#include "plovin_run.hpp"
#include "stand_in_service.hpp"

#include <filesystem>

namespace plovin::testing {

inline PlovinRunOptions run_options(const StandInService& service, const std::filesystem::path& control) {
    PlovinRunOptions options;
    options.hosts = service.host();
    options.ca_file = service.ca_file();
    options.extra_env["PLOVIN_TEST_CONTROL"] = control.string();
    return options;
}

}  // namespace plovin::testing
