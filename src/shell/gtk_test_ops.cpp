// The GTK back end's test control operations (PLOVIN_TEST_CONTROL): page
// scripts evaluated, window states, script bounds.

#include "shell/gtk_shell.hpp"

#include <gdk/gdkx.h>

namespace plovin::shell::gtk {

// Hands the test control a table of operations that call back into this shell, matched to the
// members of `TestControlOps` by position. Those that reach a window go through `on_window` or
// `ui`, so a call from another thread waits for the UI thread.
Result GtkWebkitShell::start_control(const std::string& path) {
    TestControlOps ops{
        [this](const std::string& window, const std::string& event, const Json& payload) {
            return emit(window, event, payload);
        },
        [this](const std::string& window, const std::string& script) { return evaluate(window, script); },
        [this] { return page_calls_.recorded_names(); },
        [this] { return page_calls_.recorded_times_us(); },
        [this] {
            const auto& waits = page_lock_waits();
            return Json{{"steps", page_calls_.recorded_traces()},
                        {"lock_waits", waits.count.load()},
                        {"lock_wait_ns", waits.ns.load()}};
        },
        [this] { return window_states(); },
        [this](const std::string& command, std::vector<std::chrono::milliseconds> delays) {
            reply_delays_->set(command, std::move(delays));
        },
        [this](const std::string& window, const Json& request) {
            return on_window(window, [request](Window& w) {
                // Starts from the limits in force, so a request changes only what it names:
                // {"running": 4} leaves the rest as they were. The pointers lead into this local
                // copy; the flow sees nothing before `set_limits`.
                ScriptLimits limits = w.scripts->limits();
                const std::pair<const char*, std::size_t*> fields[] = {{"running", &limits.running},
                                                                      {"pace_scripts", &limits.pace_scripts},
                                                                      {"pace_bytes", &limits.pace_bytes},
                                                                      {"drop_scripts", &limits.drop_scripts},
                                                                      {"drop_bytes", &limits.drop_bytes}};
                // A key that is absent, or whose value is negative, fractional or not a number, is
                // passed over without an error.
                for (const auto& [key, field] : fields)
                    if (auto it = request.find(key); it != request.end() && it->is_number_unsigned())
                        *field = it->get<std::size_t>();
                if (auto it = request.find("pace_limit_ms"); it != request.end() && it->is_number_unsigned())
                    limits.pace_limit = std::chrono::milliseconds(it->get<std::int64_t>());
                w.scripts->set_limits(limits);
            });
        },
    };
    // Made before the control starts, because the delay operation dereferences it and may be
    // called as soon as the control runs.
    reply_delays_ = std::make_unique<ReplyDelays>();
    auto control = start_test_control(path, std::move(ops));
    if (!control) return std::unexpected(control.error());
    control_ = std::move(*control);
    page_calls_.record_calls(true);
    return {};
}

// The script is sent on the UI thread, but its value comes later through the callback, and the
// calling thread waits for it here. That must not be the UI thread: the wait would stop the main
// loop, through which the web engine delivers results.
std::expected<std::string, std::string> GtkWebkitShell::evaluate(const std::string& label, const std::string& script) {
    using Value = std::expected<std::string, std::string>;
    // Shared, because the callback may still come after the timeout has ended this call and needs
    // a promise to fill. `on_window` also copies the operation, which a promise held by value
    // would not allow.
    auto done = std::make_shared<std::promise<Value>>();
    auto result = done->get_future();
    auto started = on_window(label, [script, done](Window& w) {
        w.scripts->send(script, ScriptFlow::Kind::evaluation, [done](Value v) { done->set_value(std::move(v)); });
    });
    if (!started) return std::unexpected(started.error());
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::unexpected("timeout");
    return result.get();
}

Json GtkWebkitShell::window_states() {
    return ui(
        [this] {
            Json out = Json::object();
            for (auto& [label, w] : windows_) {
                std::uint64_t xid = 0;
                // There is no GDK window before the widget is realized, and on Wayland it is not
                // an X11 one; `xid` stays 0 in both cases.
                if (GdkWindow* gw = gtk_widget_get_window(w->window); gw && GDK_IS_X11_WINDOW(gw))
                    xid = gdk_x11_window_get_xid(gw);
                const char* uri = webkit_web_view_get_uri(w->view);
                // Where it takes pointer input: "none", "window" or the rectangles.
                Json input = "window";
                // `ignore_cursor` wins over a reported region. A region with no rectangles gives
                // [], unlike "window", which means that none was reported.
                if (w->ignore_cursor) {
                    input = "none";
                } else if (w->input_region) {
                    input = Json::array();
                    for (const auto& r : *w->input_region)
                        input.push_back({{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}});
                }
                const ScriptFlow::Counts scripts = w->scripts->counts();
                out[label] = {{"visible", bool(gtk_widget_get_visible(w->window))},
                              {"mapped", bool(gtk_widget_get_mapped(w->window))},
                              {"xid", xid},
                              {"url", uri ? uri : ""},
                              {"input", std::move(input)},
                              {"scripts",
                               {{"running", scripts.running},
                                {"waiting", scripts.waiting},
                                {"waiting_bytes", scripts.waiting_bytes},
                                {"dropped", scripts.dropped}}}};
            }
            return out;
        },
        Json::object());
}

}  // namespace plovin::shell::gtk
