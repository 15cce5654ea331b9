// The scripts the program runs in one window's page: the replies to its
// calls, its events and the test control's evaluations, run in the order
// they were sent. Only a few run in the web process at once; the others
// wait here, so a flood of events cannot pile up in the web process and a
// reply waits only behind what was sent before it. A thread that emits is
// held back while many scripts wait and the page is taking them; a page
// that takes none (hung, or busy for long) holds no thread. Past a generous
// bound of waiting scripts, events to that window are dropped with a
// warning; replies and evaluations never are.
//
// Reply and event scripts are run so that their result is no value WebKit
// can carry back: WebKit then makes no JavaScript value in this process for
// them (it would make one per script, in a context of its own that it drops
// after a while on its own timer).
#pragma once

#include "shell/call_trace.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace plovin::shell {

struct ScriptLimits {
    // Scripts in the web process at once.
    std::size_t running = 16;
    // Waiting scripts (or their bytes) beyond which an emitting thread waits.
    std::size_t pace_scripts = 64;
    std::size_t pace_bytes = std::size_t(16) << 20;
    // Waiting scripts (or their bytes) beyond which events are dropped.
    std::size_t drop_scripts = 10'000;
    std::size_t drop_bytes = std::size_t(256) << 20;
    // The longest wait of one emit; none once the page has taken nothing
    // for this long while scripts run.
    std::chrono::milliseconds pace_limit{2000};
};

class ScriptFlow : public std::enable_shared_from_this<ScriptFlow> {
public:
    enum class Kind { reply, event, evaluation };
    // An evaluation's value as JSON text, or why there is none.
    using Evaluated = std::function<void(std::expected<std::string, std::string>)>;

    ScriptFlow(WebKitWebView* view, std::string label, ScriptLimits limits = {});

    // UI thread. Runs `script` after every script sent before it; `done`
    // (evaluations only) is called once, on the UI thread. `trace` (a
    // recorded call's reply) is stamped when the script starts and ends.
    // False when an event was dropped.
    bool send(std::string script, Kind kind, Evaluated done = {}, CallTracePtr trace = {});
    // UI thread, when the window goes: nothing more runs; waiting scripts
    // are dropped (their evaluations answered), later ones too.
    void close();

    // Any thread but the UI thread: waits while the waiting scripts are over
    // the pace bound and the page takes them, at most `pace_limit`.
    void pace();

    struct Counts {
        std::size_t running = 0;
        std::size_t waiting = 0;
        std::size_t waiting_bytes = 0;
        std::size_t dropped = 0;  // events, since the flow began
    };
    Counts counts() const;

    // Tests: other bounds for this window from now on.
    ScriptLimits limits() const;
    void set_limits(const ScriptLimits& limits);

private:
    struct Entry {
        std::string script;
        Kind kind;
        Evaluated done;
        CallTracePtr trace;
    };
    struct Ticket;

    void pump();
    void start(Entry entry);
    void completed();
    bool over_pace_bound() const;

    WebKitWebView* view_;
    const std::string label_;
    // UI thread only: the scripts not started yet, and the events dropped
    // since the page last finished one.
    std::deque<Entry> waiting_;
    std::size_t dropping_ = 0;

    // Read by pacing threads.
    mutable std::mutex mutex_;
    std::condition_variable room_;
    ScriptLimits limits_;
    Counts counts_;
    std::size_t pacing_ = 0;
    // The last completion, or the start of a run after none was running.
    std::chrono::steady_clock::time_point progress_;
    bool closed_ = false;
};

}  // namespace plovin::shell
