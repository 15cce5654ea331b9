// The road of every page call, whatever the back end: the raw message is
// read, the calling window must still be open, the origin and window check
// runs, the shell's own "shell:*" calls are answered here, and every other
// call goes to the command handler. The back ends hand over the message and
// supply only what needs their toolkit (closing and dragging the window).
#pragma once

#include "shell/access.hpp"
#include "shell/call_trace.hpp"
#include "shell/shell.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace plovin::shell {

// The window a call came from, as its back end knows it.
struct CallingWindow {
    std::string label;
    std::string origin;  // the page's origin ("plovin://app" for embedded pages)
    // False once the window is gone.
    std::function<bool()> open;
    // "shell:close" and "shell:start_drag"; each answers `reply` once.
    std::function<void(ReplyFn reply)> close;
    std::function<void(ReplyFn reply)> start_drag;
    // "shell:set_input_region": where the window takes pointer input while
    // it does not ignore it (logical pixels of its content).
    std::function<void(std::vector<WindowBounds> rects, ReplyFn reply)> set_input_region;
};

// The rectangles of a "shell:set_input_region" call's {"rects": [...]}.
std::expected<std::vector<WindowBounds>, std::string> input_region_rects(const Json& args);

std::string no_window(const std::string& label);

// The longest message text a page call may have.
inline constexpr std::size_t kPageCallMaxBytes = 16u << 20;

// The answer to a message that cannot be routed because it cannot be answered
// later (it lacks the bridge's call id): why its JSON text cannot be read
// (naming the call when `name` is known), or "bad page call".
CommandReply refuse_message(std::string_view text, std::string_view name);

class PageCalls {
public:
    void set_access(std::vector<PageAccess> access);
    void set_handler(CommandHandler handler);

    // Keeps the name, arrival time and trace of every call noted from now
    // on, for the test control socket; off by default, so a running program
    // keeps nothing. The back end notes a call as it arrives from the page
    // and stamps the steps of the trace it gets (none while off).
    void record_calls(bool on);
    CallTracePtr note_arrival(std::string_view name);
    std::vector<std::string> recorded_names() const;
    // Arrival times of the same calls, in microseconds of the steady clock.
    std::vector<std::int64_t> recorded_times_us() const;
    // Their traces' steps (CallTrace::Step order), in nanoseconds.
    std::vector<std::array<std::int64_t, CallTrace::steps>> recorded_traces() const;

    // A page's message as JSON text ({"name": ..., "args": ...}). `name` is
    // the call's name as the page gave it, for refusals of text that cannot
    // be read (empty when unknown).
    void route_message(std::string_view text, std::string_view name, const CallingWindow& window, ReplyFn reply);
    // A call whose arguments came as JSON text beside its name.
    void route_args(std::string name, std::string_view args_text, const CallingWindow& window, ReplyFn reply);
    // A call already read.
    void route(CommandCall call, const CallingWindow& window, ReplyFn reply);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const AccessList> access_ = std::make_shared<AccessList>();
    CommandHandler handler_;
    bool recording_ = false;
    std::vector<std::string> names_;
    std::vector<std::int64_t> times_us_;
    std::vector<CallTracePtr> traces_;
};

}  // namespace plovin::shell
