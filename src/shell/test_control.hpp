// The socket a test drives a running shell through (PLOVIN_TEST_CONTROL):
// one JSON request per line, one JSON answer per line. Requests: emit an
// event, evaluate a page script, the names of page calls received and
// their arrival times and traces, the state of the windows, replies held back, the
// bounds of the scripts run in a page. Only peers of the same user are served.
#pragma once

#include "shell/shell.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plovin::shell {

// What the shell offers the control socket.
struct TestControlOps {
    std::function<Result(const std::string& window, const std::string& event, const Json& payload)> emit;
    // The script's value as JSON text.
    std::function<std::expected<std::string, std::string>(const std::string& window, const std::string& script)> eval;
    std::function<std::vector<std::string>()> calls;
    // When each of those calls arrived, in microseconds of the steady clock.
    std::function<std::vector<std::int64_t>()> call_times;
    // Where the time of those calls went: {"steps": [[ns per CallTrace
    // step], ...], "lock_waits": n, "lock_wait_ns": ns}.
    std::function<Json()> call_traces;
    std::function<Json()> windows;
    // The replies of a command's later calls held back for these times in turn.
    std::function<void(const std::string& command, std::vector<std::chrono::milliseconds> delays)> delay_replies;
    // Other bounds of the scripts run in a window's page (the request's
    // members running, pace_scripts, pace_bytes, drop_scripts, drop_bytes,
    // pace_limit_ms; those left out stay).
    std::function<Result(const std::string& window, const Json& request)> script_limits;
};

class TestControl {
public:
    virtual ~TestControl() = default;
};

// Listens on the Unix socket `path` (mode 0700) until the result is destroyed.
std::expected<std::unique_ptr<TestControl>, std::string> start_test_control(const std::string& path,
                                                                           TestControlOps ops);

}  // namespace plovin::shell
