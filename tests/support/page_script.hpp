// What a page does in an end-to-end run, through the gtk shell's test
// control socket: call commands and keep the events a window receives.
//
//   // Statements of an async function; call(name, args) resolves with
//   // {ok: reply} or {err: rejection}.
//   auto r = run_page_script(control, "main", "return [await call('check_auto_run', {})];");
//   ASSERT_TRUE(r) << r.error();   // *r: the function's value
//
//   ASSERT_TRUE(record_events(control, "loading", {"start_client_update"}));
//   recorded_events(control, "loading");   // [{event, payload, ...}, ...]
#pragma once

#include "main/child_process.hpp"

#include <atomic>
#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace plovin::testing {

// Runs `body` as an async function in the page of `window` and waits (up to
// `timeout`) for its value; the failure text when it threw, could not be
// started or did not finish.
inline std::expected<Json, std::string> run_page_script(Control& control, const std::string& window,
                                                        const std::string& body,
                                                        std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    static std::atomic<int> next{0};
    const std::string slot = "window.__e2e_script_" + std::to_string(next++);
    const std::string script = "(function () {\n" + slot +
                               " = { done: false };\n"
                               "const call = (name, args) => window.plovin.invoke(name, args)"
                               ".then(v => ({ ok: v }), e => ({ err: e }));\n"
                               "(async () => {\n" +
                               body + "\n})().then(v => { " + slot + " = { done: true, value: v }; }, e => { " + slot +
                               " = { done: true, error: String(e) }; });\n"
                               "return 1;\n})()";
    const Json started = control.eval(window, script);
    if (!started.is_object() || started.value("ok", false) != true) return std::unexpected("not started: " + started.dump());
    Json state;
    const bool done = wait_until(
        [&] {
            state = control.eval_json(window, slot);
            return state.is_object() && state.value("done", false);
        },
        timeout);
    if (!done) return std::unexpected("not finished: " + state.dump());
    if (state.contains("error")) return std::unexpected("threw: " + state["error"].dump());
    return state.contains("value") ? state["value"] : Json(nullptr);
}

// From now on keeps every event of `names` that the page of `window`
// receives: {event, payload, text}, where `text` is the page's text content
// right after the page's own listeners have run.
inline bool record_events(Control& control, const std::string& window, const std::vector<std::string>& names) {
    const std::string script = "(function () {\n"
                               "window.__e2e_events = window.__e2e_events || [];\n"
                               "for (const name of " +
                               Json(names).dump() +
                               ")\n"
                               "  window.plovin.listen(name, e => setTimeout(() => window.__e2e_events.push("
                               "{ event: name, payload: e.payload, text: document.body.innerText }), 0));\n"
                               "return 1;\n})()";
    const Json answer = control.eval(window, script);
    return answer.is_object() && answer.value("ok", false) == true;
}

inline Json recorded_events(Control& control, const std::string& window) {
    const Json events = control.eval_json(window, "window.__e2e_events || []");
    return events.is_array() ? events : Json::array();
}

// Waits up to `limit` for the entry with `id` in the page's array `log` (an
// expression, as "window.__pp.log") of `window`: the entry without its id,
// or null when none came in time.
inline Json wait_logged_entry(Control& control, const std::string& window, const std::string& log,
                              const std::string& id, std::chrono::milliseconds limit) {
    Json found;
    wait_until(
        [&] {
            for (const auto& entry : control.eval_json(window, log))
                if (entry.is_object() && entry.value("id", std::string()) == id) {
                    found = entry;
                    found.erase("id");
                    return true;
                }
            return false;
        },
        limit);
    return found;
}

}  // namespace plovin::testing
