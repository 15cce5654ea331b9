/*
 * Queues scripts for a web view and starts them through WebKit's asynchronous evaluation, a
 * bounded number at a time. send puts an entry in waiting_, pump moves entries from the front into
 * start while slots are free, and each answer from WebKit runs completed, which frees the slot and
 * pumps again. The queue itself is touched without the mutex, on one thread; the mutex guards the
 * counts, limits and progress time that threads held in pace read. close ends the flow for good.
 */
#include "shell/gtk_script_flow.hpp"

#include "runtime/log.hpp"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <utility>

namespace plovin::shell {

namespace {

// A function is a result WebKit cannot carry back from the web process: the
// script then completes with an error, and no value is made here.
constexpr std::string_view kNoResult = "\n;(function () {});";

// Gives the result as JSON text, or the error's message, copied before the error is freed. A value
// with no JSON form becomes the text "null".
std::expected<std::string, std::string> value_text(WebKitWebView* view, GAsyncResult* result) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(view, result, &error);
    if (!value) {
        std::string why = error ? error->message : "script failed";
        if (error) g_error_free(error);
        return std::unexpected(std::move(why));
    }
    char* json = jsc_value_to_json(value, 0);
    std::string text = json ? json : "null";
    g_free(json);
    g_object_unref(value);
    return text;
}

}  // namespace

struct ScriptFlow::Ticket {
    std::shared_ptr<ScriptFlow> flow;
    Evaluated done;
    CallTracePtr trace;
};

ScriptFlow::ScriptFlow(WebKitWebView* view, std::string label, ScriptLimits limits)
    : view_(view), label_(std::move(label)), limits_(limits), progress_(std::chrono::steady_clock::now()) {}

// The drop test counts what already waits: with drop_scripts at 10,000, an event that finds 9,999
// waiting is queued and the next is dropped. dropping_ limits the warning to the first drop until
// a script completes.
bool ScriptFlow::send(std::string script, Kind kind, Evaluated done, CallTracePtr trace) {
    Counts now;
    bool closed = false;
    bool dropped = false;
    {
        auto lock = take_counted(mutex_);
        closed = closed_;
        dropped = !closed && kind == Kind::event &&
                  (counts_.waiting >= limits_.drop_scripts ||
                   counts_.waiting_bytes + script.size() > limits_.drop_bytes);
        if (dropped) ++counts_.dropped;
        now = counts_;
    }
    if (closed) {
        if (done) done(std::unexpected("window closed"));
        return kind != Kind::event;
    }
    if (dropped) {
        if (dropping_++ == 0)
            LOG_WARN_F("Plovin::shell",
                       (log::Fields{{"window", label_}, {"waiting", now.waiting}, {"waiting_bytes", now.waiting_bytes}}),
                       "events to the window dropped: its page takes none of the scripts sent to it");
        return false;
    }
    // Appended before the size is counted, so that pump later subtracts exactly the bytes added
    // here.
    if (kind != Kind::evaluation) script.append(kNoResult);
    {
        auto lock = take_counted(mutex_);
        ++counts_.waiting;
        counts_.waiting_bytes += script.size();
    }
    waiting_.push_back({std::move(script), kind, std::move(done), std::move(trace)});
    pump();
    return true;
}

// The lock is taken anew for each entry and released before start, so WebKit is never called with
// the mutex held.
void ScriptFlow::pump() {
    bool moved = false;
    while (!waiting_.empty()) {
        {
            auto lock = take_counted(mutex_);
            if (closed_ || counts_.running >= limits_.running) break;
            // A page that had nothing to run has been keeping up until now.
            if (counts_.running == 0) progress_ = std::chrono::steady_clock::now();
            ++counts_.running;
            --counts_.waiting;
            // Must come before the entry is moved out, which would leave its script empty.
            counts_.waiting_bytes -= waiting_.front().script.size();
        }
        Entry entry = std::move(waiting_.front());
        waiting_.pop_front();
        start(std::move(entry));
        moved = true;
    }
    if (!moved) return;
    auto lock = take_counted(mutex_);
    if (pacing_ != 0) room_.notify_all();
}

// WebKit answers every evaluation, also when its web process ends or the
// view goes (with an error); the ticket holds the flow until then.
void ScriptFlow::start(Entry entry) {
    mark(entry.trace, CallTrace::sent);
    // shared_from_this needs the flow to be owned by a shared_ptr.
    auto* ticket = new Ticket{shared_from_this(), std::move(entry.done), std::move(entry.trace)};
    webkit_web_view_evaluate_javascript(
        view_, entry.script.data(), static_cast<gssize>(entry.script.size()), nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Ticket> ticket(static_cast<Ticket*>(data));
            mark(ticket->trace, CallTrace::script_done);
            // Only an evaluation's result is read: those of replies and
            // events carry no value.
            if (ticket->done) ticket->done(value_text(WEBKIT_WEB_VIEW(source), result));
            // Runs after the callback, so a script sent from within it still finds this slot
            // taken.
            ticket->flow->completed();
        },
        ticket);
}

void ScriptFlow::completed() {
    {
        auto lock = take_counted(mutex_);
        --counts_.running;
        progress_ = std::chrono::steady_clock::now();
    }
    if (dropping_ != 0) {
        LOG_INFO_F("Plovin::shell", (log::Fields{{"window", label_}, {"dropped", dropping_}}),
                   "the window's page takes scripts again");
        dropping_ = 0;
    }
    pump();
    auto lock = take_counted(mutex_);
    if (pacing_ != 0) room_.notify_all();
}

// Scripts already started still finish through their tickets. The queue is swapped out before the
// callbacks run, so one that calls send meets a closed flow and an empty queue.
void ScriptFlow::close() {
    std::deque<Entry> dropped;
    {
        auto lock = take_counted(mutex_);
        closed_ = true;
        counts_.waiting = 0;
        counts_.waiting_bytes = 0;
        room_.notify_all();
    }
    dropped.swap(waiting_);
    for (auto& e : dropped)
        if (e.done) e.done(std::unexpected("window closed"));
}

bool ScriptFlow::over_pace_bound() const {
    return counts_.waiting > limits_.pace_scripts || counts_.waiting_bytes > limits_.pace_bytes;
}

// The wait ends at the earlier of two times, worked out again on each wake. With a limit of 2000
// ms and the last completion 1500 ms ago, a thread waits 500 ms more unless another script
// completes.
void ScriptFlow::pace() {
    auto lock = take_counted(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + limits_.pace_limit;
    ++pacing_;
    while (!closed_ && over_pace_bound()) {
        // No wait for a page that has taken nothing for the whole limit.
        const auto until = std::min(deadline, progress_ + limits_.pace_limit);
        if (std::chrono::steady_clock::now() >= until) break;
        room_.wait_until(lock, until);
    }
    --pacing_;
}

ScriptFlow::Counts ScriptFlow::counts() const {
    auto lock = take_counted(mutex_);
    return counts_;
}

ScriptLimits ScriptFlow::limits() const {
    auto lock = take_counted(mutex_);
    return limits_;
}

void ScriptFlow::set_limits(const ScriptLimits& limits) {
    {
        auto lock = take_counted(mutex_);
        limits_ = limits;
        room_.notify_all();
    }
    // A higher running limit may free slots at once; pump takes the mutex itself, so the lock
    // above must be released first.
    pump();
}

}  // namespace plovin::shell
