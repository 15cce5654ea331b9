// The GTK back end's shell, shared by its files: the shell class and its
// window records (gtk_webkit.cpp: life, windows opened and closed), window
// operations (gtk_windows.cpp), page loads and their retries
// (gtk_page_loads.cpp), web contexts and the embedded-page scheme
// (gtk_web_contexts.cpp), page calls and their pending replies, events
// (gtk_page_calls.cpp), tray, icon and dialogs (gtk_tray_dialogs.cpp), test
// control operations (gtk_test_ops.cpp). Only the back end includes it.
#pragma once

#include "shell/gtk_script_flow.hpp"
#include "shell/gtk_ui_queue.hpp"
#include "shell/page_call.hpp"
#include "shell/reply_delays.hpp"
#include "shell/shell.hpp"
#include "shell/test_control.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace plovin::shell::gtk {

// The JSON text the bridge reads (bad UTF-8 replaced).
std::string dump(const Json& j);
// A call of one of the bridge's functions with a key and a JSON text.
std::string bridge_script(std::string_view function, const std::string& key, std::string text);

class GtkWebkitShell;

// A bridge call on its way to the route: its name and its arguments' JSON text.
struct PageMessage {
    std::string name;
    std::string text;
};

struct Window {
    GtkWebkitShell* shell = nullptr;
    std::string label;
    WindowOptions options;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    bool minimized = false;
    bool devtools_open = false;
    // Pointer input: none while ignored, else the page's region (none
    // reported: the whole window).
    bool ignore_cursor = false;
    std::optional<std::vector<WindowBounds>> input_region;
    // Reloads after a web-process crash, counted while crashes follow each other.
    int crash_reloads = 0;
    // Loads tried again since the page last committed.
    int load_retries = 0;
    // Counts load starts and commits: a load watch sees whether its load
    // has moved on.
    std::uint64_t load_serial = 0;
    // The serial of the last load reported to `options.load_failed`.
    std::uint64_t failure_reported = 0;
    // The address of the load the program asked for, until a page commits:
    // every load start meanwhile is watched (the web view may start it
    // again itself); a page's own navigations are not.
    std::string requested_uri;
    std::chrono::steady_clock::time_point last_crash_reload;
    // Expires when the window is destroyed; pending replies watch it.
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    // Every script run in the page (replies, events, evaluations), in order.
    std::shared_ptr<ScriptFlow> scripts;

    // The origin of the page's address, read again only when the address changed.
    std::string page_origin();
    std::string origin_uri, origin;
};

// How long the latest call of each command took from its arrival to its
// answer, in nanoseconds (0 before its first answer). A call of a command
// that answered quickly last time waits for its answer in its message's
// signal, so that the message's own reply carries it (see page_message).
class ReplyTimes {
public:
    using Slot = std::shared_ptr<std::atomic<std::int64_t>>;
    // The slot of command `name`; none for a name past the first 256.
    Slot slot(const std::string& name);

private:
    std::mutex mutex_;
    std::map<std::string, Slot, std::less<>> slots_;
};

// The answer of a call while the UI thread waits for it in the call's
// message signal: whoever answers first, the call or the end of the wait.
class MessageAnswer {
public:
    // Any thread: hands `text` over while the signal still waits; false
    // (and `text` untouched) once it stopped waiting.
    bool give(std::string& text);
    // UI thread: waits at most `bound` for the answer and ends the wait;
    // the answer when it came.
    std::optional<std::string> take(std::chrono::microseconds bound);

private:
    std::mutex mutex_;
    std::condition_variable given_;
    bool waiting_ = true;
    std::optional<std::string> text_;
};

// A page's pending call, answered exactly once from any thread. The answer
// goes in the call's message reply when the UI thread still waits for it
// there (`message`); else it is a script that settles the page's promise of
// call `id` in the window's view, sent on the UI thread after the scripts
// sent before it; nothing of the web engine is held meanwhile (the message
// itself was answered before its signal returned). A call whose window is
// gone by then is dropped without an answer.
class PendingReply {
public:
    struct Options {
        std::string id;
        std::weak_ptr<ScriptFlow> scripts;
        CallTracePtr trace;
        std::shared_ptr<MessageAnswer> message;
        ReplyTimes::Slot took;  // where the time to the answer goes
    };
    PendingReply(UiQueue queue, std::thread::id ui_thread, Options o)
        : queue_(std::move(queue)),
          ui_thread_(ui_thread),
          o_(std::move(o)),
          start_(std::chrono::steady_clock::now()) {}
    ~PendingReply() { send({false, "command dropped"}); }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void send(const CommandReply& r);
    // The answer's JSON text as a reply script, from any thread.
    void send_script(std::string text);

private:
    UiQueue queue_;
    std::thread::id ui_thread_;
    Options o_;
    std::chrono::steady_clock::time_point start_;
    std::atomic<bool> sent_{false};
};

class GtkWebkitShell final : public Shell {
public:
    GtkWebkitShell() : ui_thread_(std::this_thread::get_id()) {}
    ~GtkWebkitShell() override;

    // Runs `f` on the UI thread and waits for it; `fallback` once the loop has ended.
    template <class F, class R = std::invoke_result_t<F>>
    R ui(F f, R fallback) {
        if (std::this_thread::get_id() == ui_thread_) return f();
        if (stopped_) return fallback;
        struct Job {
            F f;
            std::promise<R> done;
        };
        auto job = std::make_shared<Job>(Job{std::move(f), {}});
        auto result = job->done.get_future();
        post([job] { job->done.set_value(job->f()); });
        job.reset();
        // A job dropped with the loop ended breaks its promise.
        while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
            if (stopped_) return fallback;
        try {
            return result.get();
        } catch (const std::future_error&) {
            return fallback;
        }
    }

    // Queues `fn` on the UI thread without waiting; it never runs on the
    // calling thread, and not at all once the loop has ended.
    void post(std::function<void()> fn) { queue_.post(std::move(fn)); }

    bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }

    // Evaluates `script` in window `label`'s page and gives its value as JSON text.
    std::expected<std::string, std::string> evaluate(const std::string& label, const std::string& script);
    Json window_states();
    Result start_control(const std::string& path);

private:
    Result do_build(const AppContext& c) override {
        return ui([this, c] { return build_ui(c); }, Result(std::unexpected("shell stopped")));
    }
    Result do_open_window(const WindowOptions& o) override {
        return ui([this, o] { return open_ui(o); }, Result(std::unexpected("shell stopped")));
    }
    bool do_has_window(const std::string& label) override;
    Result do_show(const std::string& label) override;
    Result do_hide(const std::string& label) override;
    Result do_close(const std::string& label) override;
    Result do_focus(const std::string& label) override;
    Result do_minimize(const std::string& label) override;
    Result do_unminimize(const std::string& label) override;
    std::expected<bool, std::string> do_is_minimized(const std::string& label) override;
    Result do_set_always_on_top(const std::string& label, bool on) override;
    Result do_set_ignore_cursor_events(const std::string& label, bool on) override;
    static void apply_input_shape(Window& w);
    std::expected<double, std::string> do_scale_factor(const std::string& label) override;
    Result do_set_bounds(const std::string& label, const WindowBounds& b) override;
    std::expected<WindowBounds, std::string> do_bounds(const std::string& label) override;
    std::expected<bool, std::string> do_is_visible(const std::string& label) override;
    std::expected<bool, std::string> do_is_focused(const std::string& label) override;
    Result do_navigate(const std::string& label, const std::string& url) override;
    Result do_open_devtools(const std::string& label) override;
    Result do_close_devtools(const std::string& label) override;
    std::expected<bool, std::string> do_is_devtools_open(const std::string& label) override;
    std::uint64_t do_native_handle(const std::string& label) override;
    // An emitting thread is held back while the page is behind (see ScriptFlow).
    Result do_emit(const std::string& label, const std::string& event, const Json& payload) override;
    void do_set_command_handler(CommandHandler handler) override { page_calls_.set_handler(std::move(handler)); }
    void do_message_dialog(const std::string& title, const std::string& text, DialogKind kind,
                           const std::optional<std::string>& owner) override;
    bool do_ask_dialog(const std::string& title, const std::string& text,
                       const std::optional<std::string>& owner) override;
    void do_set_tray(const std::vector<TrayItem>& items, TrayHandler handler) override;
    void do_dispatch(std::function<void()> fn) override;
    int do_run() override;
    void do_exit(int code) override;

    template <class F>
    Result on_window(const std::string& label, F op) {
        return ui(
            [this, label, op]() -> Result {
                auto it = windows_.find(label);
                if (it == windows_.end()) return std::unexpected(no_window(label));
                op(*it->second);
                return {};
            },
            Result(std::unexpected("shell stopped")));
    }
    template <class F, class T = std::invoke_result_t<F, Window&>>
    std::expected<T, std::string> query(const std::string& label, F op) {
        return ui(
            [this, label, op]() -> std::expected<T, std::string> {
                auto it = windows_.find(label);
                if (it == windows_.end()) return std::unexpected(no_window(label));
                return op(*it->second);
            },
            std::expected<T, std::string>(std::unexpected("shell stopped")));
    }

    Result build_ui(const AppContext& c);
    Result open_ui(const WindowOptions& o);
    WebKitWebContext* web_context(const std::string& data_directory);
    // Drops the shell's hold on `ctx` once no window uses it.
    void release_web_context(WebKitWebContext* ctx);
    int run_dialog(const std::string& title, const std::string& text, GtkMessageType type, GtkButtonsType buttons,
                   const std::optional<std::string>& owner);
    void set_tray_ui(const std::vector<TrayItem>& items, TrayHandler handler);
    // Writes the tray icon into the runtime folder: its path, or "" without one.
    std::string write_icon();

    static void on_scheme(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer win);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer win);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer win);
    static void on_destroy(GtkWidget*, gpointer win);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer win);
    static gboolean on_load_failed_with_tls_errors(WebKitWebView* view, gchar* failing_uri,
                                                   GTlsCertificate* certificate, GTlsCertificateFlags, gpointer win);
    static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                   gpointer win);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer win);
    static bool retry_load(Window& w, const char* uri, bool at_once);
    static gboolean decide_response(Window& w, WebKitResponsePolicyDecision* decision);
    // Tells the window's owner, once per load, that its load failed.
    static void report_load_failure(Window& w, const std::string& why);
    static void load_page(Window& w, const char* uri);
    static void watch_load(Window& w, std::string uri);
    void page_message(Window& win, JSCValue* value, WebKitScriptMessageReply* reply);
    // The message's answer to a call whose reply it does not carry; then the
    // reply comes later.
    static void answer_later(JSCContext* context, WebKitScriptMessageReply* reply);
    void route_call(std::shared_ptr<PendingReply> pending, PageMessage message, std::string window,
                    std::string origin, Window* win, std::weak_ptr<int> alive);
    // Runs `op` on `win` on the UI thread if it is still open by then.
    static void on_open_window(const UiQueue& queue, Window* win, std::weak_ptr<int> alive,
                               std::function<void(Window&)> op);
    void window_destroyed(Window* win);

    std::thread::id ui_thread_;
    std::atomic<bool> stopped_{false};
    bool running_ = false;
    bool exiting_ = false;
    int exit_code_ = 0;
    AppContext context_;
    std::map<std::string, std::unique_ptr<Window>> windows_;
    std::map<std::string, WebKitWebContext*> web_contexts_;
    PageCalls page_calls_;
    ReplyTimes reply_times_;
    AppIndicator* indicator_ = nullptr;
    TrayHandler tray_handler_;
    std::unique_ptr<TestControl> control_;
    // Tests: replies held back on request of the control socket.
    std::unique_ptr<ReplyDelays> reply_delays_;
    UiQueue queue_;
    // Page calls up to kLargeCall are read on the UI thread as they come;
    // larger ones here, in order, so they hold up neither the UI nor a small call.
    boost::asio::thread_pool large_calls_{1};
};

}  // namespace plovin::shell::gtk
