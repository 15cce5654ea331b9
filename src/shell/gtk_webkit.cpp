#include "shell/gtk_webkit.hpp"

#include "platform/instance_lock.hpp"
#include "platform/settings.hpp"
#include "runtime/log.hpp"
#include "shell/access.hpp"
#include "shell/ca_trust.hpp"
#include "shell/frame_script.hpp"
#include "shell/gtk_script_flow.hpp"
#include "shell/gtk_ui_queue.hpp"
#include "shell/link_open.hpp"
#include "shell/page_bridge.hpp"
#include "shell/page_call.hpp"
#include "shell/reply_delays.hpp"
#include "shell/test_control.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>


#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace plovin::shell {

namespace {

// Allows a certificate that chains to PLOVIN_CA_FILE's authority and names
// the page's host in the view's context; every other certificate is refused.
bool allow_by_extra_authority(WebKitWebView* view, const char* failing_uri, GTlsCertificate* certificate) {
    const std::string ca_file = extra_ca_file();
    if (ca_file.empty() || certificate == nullptr || failing_uri == nullptr) return false;
    GUri* uri = g_uri_parse(failing_uri, G_URI_FLAGS_NONE, nullptr);
    if (uri == nullptr) return false;
    const std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    g_uri_unref(uri);
    if (host.empty()) return false;
    auto trusted = verify_against_ca_file(certificate, ca_file, host);
    if (!trusted) {
        LOG_WARN("Plovin::shell", "certificate of {} refused: {}", host, trusted.error());
        return false;
    }
    webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), certificate, host.c_str());
    return true;
}

bool is_cancellation(const GError* error) {
    return error != nullptr && (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                                g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
}

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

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
};

// A page's pending call, answered exactly once from any thread. The answer
// is a script that settles the page's promise of call `id` in the window's
// view, sent on the UI thread after the scripts sent before it; nothing of
// the web engine is held meanwhile (the message itself was answered before
// its signal returned). A call whose window is gone by then is dropped
// without an answer.
class PendingReply {
public:
    PendingReply(UiQueue queue, std::thread::id ui_thread, std::string id, std::weak_ptr<ScriptFlow> scripts)
        : queue_(std::move(queue)), ui_thread_(ui_thread), id_(std::move(id)), scripts_(std::move(scripts)) {}
    ~PendingReply() { send({false, "command dropped"}); }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void send(const CommandReply& r);

private:
    UiQueue queue_;
    std::thread::id ui_thread_;
    std::string id_;
    std::weak_ptr<ScriptFlow> scripts_;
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
    bool do_has_window(const std::string& label) override {
        return ui([this, label] { return windows_.contains(label); }, false);
    }
    Result do_show(const std::string& label) override {
        return on_window(label, [](Window& w) { gtk_widget_show(w.window); });
    }
    Result do_hide(const std::string& label) override {
        return on_window(label, [](Window& w) { gtk_widget_hide(w.window); });
    }
    Result do_close(const std::string& label) override {
        return on_window(label, [](Window& w) { gtk_widget_destroy(w.window); });
    }
    Result do_focus(const std::string& label) override {
        return on_window(label, [](Window& w) { gtk_window_present(GTK_WINDOW(w.window)); });
    }
    Result do_minimize(const std::string& label) override {
        return on_window(label, [](Window& w) { gtk_window_iconify(GTK_WINDOW(w.window)); });
    }
    Result do_unminimize(const std::string& label) override {
        return on_window(label, [](Window& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
    }
    std::expected<bool, std::string> do_is_minimized(const std::string& label) override {
        return query(label, [](Window& w) { return w.minimized; });
    }
    Result do_set_always_on_top(const std::string& label, bool on) override {
        return on_window(label, [on](Window& w) { gtk_window_set_keep_above(GTK_WINDOW(w.window), on); });
    }
    Result do_set_ignore_cursor_events(const std::string& label, bool on) override {
        return on_window(label, [on](Window& w) {
            w.ignore_cursor = on;
            apply_input_shape(w);
        });
    }
    static void apply_input_shape(Window& w) {
        if (!w.ignore_cursor && !w.input_region) {
            gtk_widget_input_shape_combine_region(w.window, nullptr);
            return;
        }
        cairo_region_t* region = cairo_region_create();
        if (!w.ignore_cursor) {
            for (const auto& r : *w.input_region) {
                const cairo_rectangle_int_t rect{static_cast<int>(r.x), static_cast<int>(r.y),
                                                 static_cast<int>(std::ceil(r.width)), static_cast<int>(std::ceil(r.height))};
                cairo_region_union_rectangle(region, &rect);
            }
        }
        gtk_widget_input_shape_combine_region(w.window, region);
        cairo_region_destroy(region);
    }
    std::expected<double, std::string> do_scale_factor(const std::string& label) override {
        return query(label, [](Window& w) { return double(gtk_widget_get_scale_factor(w.window)); });
    }
    Result do_set_bounds(const std::string& label, const WindowBounds& b) override {
        return on_window(label, [b](Window& w) {
            // A window the user may not resize takes its size from its content.
            if (!w.options.resizable)
                gtk_widget_set_size_request(GTK_WIDGET(w.view), std::max(1, static_cast<int>(b.width)),
                                            std::max(1, static_cast<int>(b.height)));
            gtk_window_move(GTK_WINDOW(w.window), static_cast<int>(b.x), static_cast<int>(b.y));
            gtk_window_resize(GTK_WINDOW(w.window), std::max(1, static_cast<int>(b.width)),
                              std::max(1, static_cast<int>(b.height)));
        });
    }
    std::expected<WindowBounds, std::string> do_bounds(const std::string& label) override {
        return query(label, [](Window& w) {
            int x = 0, y = 0, width = 0, height = 0;
            gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
            gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
            return WindowBounds{double(x), double(y), double(width), double(height)};
        });
    }
    std::expected<bool, std::string> do_is_visible(const std::string& label) override {
        return query(label, [](Window& w) { return bool(gtk_widget_get_visible(w.window)); });
    }
    std::expected<bool, std::string> do_is_focused(const std::string& label) override {
        return query(label, [](Window& w) { return bool(gtk_window_is_active(GTK_WINDOW(w.window))); });
    }
    Result do_navigate(const std::string& label, const std::string& url) override {
        return on_window(label, [url](Window& w) { load_page(w, url.c_str()); });
    }
    Result do_open_devtools(const std::string& label) override {
        return on_window(label, [](Window& w) {
            webkit_web_inspector_show(webkit_web_view_get_inspector(w.view));
            w.devtools_open = true;
        });
    }
    Result do_close_devtools(const std::string& label) override {
        return on_window(label, [](Window& w) {
            webkit_web_inspector_close(webkit_web_view_get_inspector(w.view));
            w.devtools_open = false;
        });
    }
    std::expected<bool, std::string> do_is_devtools_open(const std::string& label) override {
        return query(label, [](Window& w) { return w.devtools_open; });
    }
    std::uint64_t do_native_handle(const std::string& label) override {
        auto r = query(label, [](Window& w) -> std::uint64_t {
            gtk_widget_realize(w.window);
            GdkWindow* gw = gtk_widget_get_window(w.window);
            if (!gw || !GDK_IS_X11_WINDOW(gw)) return 0;
            return gdk_x11_window_get_xid(gw);
        });
        return r.value_or(0);
    }
    // An emitting thread is held back while the page is behind (see ScriptFlow).
    Result do_emit(const std::string& label, const std::string& event, const Json& payload) override {
        using Sent = std::expected<std::shared_ptr<ScriptFlow>, std::string>;
        auto sent = ui(
            [this, label, script = bridge_script("__plovin_emit", event, dump(payload))]() mutable -> Sent {
                auto it = windows_.find(label);
                if (it == windows_.end()) return std::unexpected(no_window(label));
                if (!it->second->scripts->send(std::move(script), ScriptFlow::Kind::event))
                    return std::unexpected("event dropped: the page of window " + label + " takes no scripts");
                return it->second->scripts;
            },
            Sent(std::unexpected("shell stopped")));
        if (!sent) return std::unexpected(sent.error());
        if (!on_ui_thread()) (*sent)->pace();
        return {};
    }
    void do_set_command_handler(CommandHandler handler) override { page_calls_.set_handler(std::move(handler)); }
    void do_message_dialog(const std::string& title, const std::string& text, DialogKind kind,
                           const std::optional<std::string>& owner) override {
        ui(
            [=, this] {
                GtkMessageType type = kind == DialogKind::error     ? GTK_MESSAGE_ERROR
                                      : kind == DialogKind::warning ? GTK_MESSAGE_WARNING
                                                                    : GTK_MESSAGE_INFO;
                run_dialog(title, text, type, GTK_BUTTONS_OK, owner);
                return true;
            },
            false);
    }
    bool do_ask_dialog(const std::string& title, const std::string& text,
                       const std::optional<std::string>& owner) override {
        return ui(
            [=, this] {
                return run_dialog(title, text, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, owner) == GTK_RESPONSE_YES;
            },
            false);
    }
    void do_set_tray(const std::vector<TrayItem>& items, TrayHandler handler) override {
        ui(
            [=, this] {
                set_tray_ui(items, handler);
                return true;
            },
            false);
    }
    void do_dispatch(std::function<void()> fn) override {
        if (on_ui_thread()) {
            fn();
        } else {
            post(std::move(fn));
        }
    }
    int do_run() override {
        if (!exiting_) {
            running_ = true;
            gtk_main();
            running_ = false;
        }
        // Work queued from now on never runs; its waiters are released.
        stopped_ = true;
        queue_.close();
        return exit_code_;
    }
    void do_exit(int code) override {
        auto end = [this, code] {
            if (exiting_) return true;
            exiting_ = true;
            exit_code_ = code;
            std::vector<GtkWidget*> open;
            for (auto& [_, w] : windows_) open.push_back(w->window);
            for (auto* w : open) gtk_widget_destroy(w);
            if (indicator_) {
                app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
                g_object_unref(indicator_);
                indicator_ = nullptr;
            }
            if (running_) gtk_main_quit();
            return true;
        };
        if (on_ui_thread()) {
            end();
        } else {
            post([end] { end(); });
        }
    }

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

// A call of one of the bridge's functions with a key and a JSON text, which
// the bridge parses, so the text's keys keep the program's order.
std::string bridge_script(std::string_view function, const std::string& key, std::string text) {
    const std::string name(function);
    return "window." + name + "&&window." + name + "(" + dump(Json(key)) + "," + dump(Json(std::move(text))) + ");";
}

void PendingReply::send(const CommandReply& r) {
    if (sent_.exchange(true)) return;
    std::string text = (r.ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"value\":") + dump(r.value) + "}";
    auto answer = [scripts = scripts_, script = bridge_script("__plovin_reply", id_, std::move(text))]() mutable {
        if (auto flow = scripts.lock()) flow->send(std::move(script), ScriptFlow::Kind::reply);
    };
    if (std::this_thread::get_id() == ui_thread_) {
        answer();
    } else {
        queue_.post(std::move(answer));
    }
}

GtkWebkitShell::~GtkWebkitShell() {
    control_.reset();
    stopped_ = true;
    queue_.close();
    large_calls_.join();
}

Result GtkWebkitShell::start_control(const std::string& path) {
    TestControlOps ops{
        [this](const std::string& window, const std::string& event, const Json& payload) {
            return emit(window, event, payload);
        },
        [this](const std::string& window, const std::string& script) { return evaluate(window, script); },
        [this] { return page_calls_.recorded_names(); },
        [this] { return page_calls_.recorded_times_us(); },
        [this] { return window_states(); },
        [this](const std::string& command, std::vector<std::chrono::milliseconds> delays) {
            reply_delays_->set(command, std::move(delays));
        },
        [this](const std::string& window, const Json& request) {
            return on_window(window, [request](Window& w) {
                ScriptLimits limits = w.scripts->limits();
                const std::pair<const char*, std::size_t*> fields[] = {{"running", &limits.running},
                                                                      {"pace_scripts", &limits.pace_scripts},
                                                                      {"pace_bytes", &limits.pace_bytes},
                                                                      {"drop_scripts", &limits.drop_scripts},
                                                                      {"drop_bytes", &limits.drop_bytes}};
                for (const auto& [key, field] : fields)
                    if (auto it = request.find(key); it != request.end() && it->is_number_unsigned())
                        *field = it->get<std::size_t>();
                if (auto it = request.find("pace_limit_ms"); it != request.end() && it->is_number_unsigned())
                    limits.pace_limit = std::chrono::milliseconds(it->get<std::int64_t>());
                w.scripts->set_limits(limits);
            });
        },
    };
    reply_delays_ = std::make_unique<ReplyDelays>();
    auto control = start_test_control(path, std::move(ops));
    if (!control) return std::unexpected(control.error());
    control_ = std::move(*control);
    page_calls_.record_calls(true);
    return {};
}

Result GtkWebkitShell::build_ui(const AppContext& c) {
    context_ = c;
    page_calls_.set_access(c.access);
    g_set_prgname(c.identifier.c_str());
    g_set_application_name(c.product_name.c_str());
    if (c.assets && !c.icon.empty()) {
        if (const Asset* icon = c.assets(c.icon)) {
            GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
            if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon->data.data()), icon->data.size(),
                                        nullptr) &&
                gdk_pixbuf_loader_close(loader, nullptr)) {
                gtk_window_set_default_icon(gdk_pixbuf_loader_get_pixbuf(loader));
            }
            g_object_unref(loader);
        }
    }
    return {};
}

WebKitWebContext* GtkWebkitShell::web_context(const std::string& data_directory) {
    // A window without a data folder of its own joins a context in use: one
    // network process per data folder, not one per window.
    if (data_directory.empty() && !web_contexts_.empty()) return web_contexts_.begin()->second;
    if (auto it = web_contexts_.find(data_directory); it != web_contexts_.end()) return it->second;
    WebKitWebContext* ctx = nullptr;
    if (data_directory.empty()) {
        // Not the default context: that one lives as long as the process.
        ctx = webkit_web_context_new();
    } else {
        const std::string cache = data_directory + "/cache";
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
            "base-data-directory", data_directory.c_str(), "base-cache-directory", cache.c_str(), nullptr);
        ctx = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
    }
    webkit_web_context_register_uri_scheme(ctx, std::string(embedded_scheme).c_str(), &on_scheme, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(embedded_scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(embedded_scheme).c_str());
    web_contexts_.emplace(data_directory, ctx);
    return ctx;
}

void GtkWebkitShell::release_web_context(WebKitWebContext* ctx) {
    for (const auto& [label, w] : windows_)
        if (webkit_web_view_get_context(w->view) == ctx) return;
    // The views hold their context; the last one gone ends its processes.
    for (auto it = web_contexts_.begin(); it != web_contexts_.end(); ++it) {
        if (it->second != ctx) continue;
        web_contexts_.erase(it);
        g_object_unref(ctx);
        return;
    }
}

void GtkWebkitShell::on_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkWebkitShell*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const Asset* asset = nullptr;
    if (uri && path && origin_of(uri) == embedded_origin && self->context_.assets) asset = self->context_.assets(path);
    if (!asset) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", uri ? uri : "page");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(asset->data.data(), asset->data.size(), nullptr);
    const std::string mime(asset->mime);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(asset->data.size()), mime.c_str());
    g_object_unref(stream);
}

Result GtkWebkitShell::open_ui(const WindowOptions& o) {
    if (exiting_) return std::unexpected("the application is exiting");
    if (o.label.empty()) return std::unexpected("window label is empty");
    if (o.page.url.empty() == o.page.embedded.empty()) return std::unexpected("window needs one page source");
    if (windows_.contains(o.label)) return std::unexpected("a window with label " + o.label + " already exists");
    std::string url = o.page.url;
    if (!o.page.embedded.empty()) {
        if (!context_.assets || !context_.assets(embedded_asset_path(o.page.embedded)))
            return std::unexpected("embedded page " + o.page.embedded + " not found");
        url = std::string(embedded_origin) + "/" + o.page.embedded;
    }

    auto win = std::make_unique<Window>();
    Window* w = win.get();
    w->shell = this;
    w->label = o.label;
    w->options = o;

    w->content = webkit_user_content_manager_new();
    auto add_script = [w](const std::string& source) {
        WebKitUserScript* s = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(w->content, s);
        webkit_user_script_unref(s);
    };
    add_script(std::string(page_bridge_script()));
    for (const auto& s : o.init_scripts) add_script(s);
    for (const auto& f : o.frame_scripts) {
        // Frames are picked by host; the guard in the source checks the port.
        const auto patterns = frame_script_patterns(f);
        if (patterns.empty()) continue;
        std::vector<const char*> allow;
        for (const auto& p : patterns) allow.push_back(p.c_str());
        allow.push_back(nullptr);
        const std::string source = guarded_frame_script(f);
        WebKitUserScript* s = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow.data(), nullptr);
        webkit_user_content_manager_add_script(w->content, s);
        webkit_user_script_unref(s);
    }
    webkit_user_content_manager_register_script_message_handler_with_reply(
        w->content, std::string(page_message_handler).c_str(), nullptr);
    g_signal_connect(w->content, "script-message-with-reply-received::plovin", G_CALLBACK(&on_script_message), w);

    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(o.data_directory),
                                           "user-content-manager", w->content, nullptr));
    w->scripts = std::make_shared<ScriptFlow>(w->view, o.label);
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    if (!o.user_agent.empty()) webkit_settings_set_user_agent(settings, o.user_agent.c_str());
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&on_decide_policy), w);
    g_signal_connect(w->view, "load-failed-with-tls-errors", G_CALLBACK(&on_load_failed_with_tls_errors), w);
    g_signal_connect(w->view, "load-failed", G_CALLBACK(&on_load_failed), w);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(&on_load_changed), w);
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(&on_web_process_terminated), w);
    g_signal_connect(webkit_web_view_get_inspector(w->view), "closed",
                     G_CALLBACK(+[](WebKitWebInspector*, gpointer d) { static_cast<Window*>(d)->devtools_open = false; }),
                     w);

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gw = GTK_WINDOW(w->window);
    g_signal_connect(w->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer d) {
                         gtk_widget_destroy(static_cast<Window*>(d)->window);
                     }),
                     w);
    gtk_window_set_title(gw, o.title.c_str());
    if (o.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(w->window);
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w->window, rgba);
        gtk_widget_set_app_paintable(w->window, TRUE);
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(w->view, &clear);
    }
    gtk_window_set_decorated(gw, o.decorations);
    gtk_window_set_resizable(gw, o.resizable);
    gtk_window_set_keep_above(gw, o.always_on_top);
    gtk_window_set_skip_taskbar_hint(gw, o.skip_taskbar);
    gtk_window_set_focus_on_map(gw, o.focused);
    const int width = static_cast<int>(o.width.value_or(800));
    const int height = static_cast<int>(o.height.value_or(600));
    if (o.resizable) {
        gtk_window_set_default_size(gw, width, height);
        if (o.min_width || o.min_height) {
            GdkGeometry g{};
            g.min_width = static_cast<int>(o.min_width.value_or(1));
            g.min_height = static_cast<int>(o.min_height.value_or(1));
            gtk_window_set_geometry_hints(gw, nullptr, &g, GDK_HINT_MIN_SIZE);
        }
    } else {
        gtk_widget_set_size_request(GTK_WIDGET(w->view), width, height);
    }
    if (o.x && o.y) {
        gtk_window_move(gw, static_cast<int>(*o.x), static_cast<int>(*o.y));
    } else if (o.centered) {
        gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
    }
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    g_signal_connect(w->window, "window-state-event", G_CALLBACK(&on_window_state), w);
    g_signal_connect(w->window, "destroy", G_CALLBACK(&on_destroy), w);

    windows_.emplace(o.label, std::move(win));
    load_page(*w, url.c_str());
    gtk_widget_show(GTK_WIDGET(w->view));
    if (o.visible) gtk_widget_show(w->window);
    return {};
}

gboolean GtkWebkitShell::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    static_cast<Window*>(data)->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
}

// A crashed page is loaded again, up to kCrashReloads times in a row; a crash
// more than kCrashesApart after the last reload starts a new row.
constexpr int kCrashReloads = 3;
constexpr auto kCrashesApart = std::chrono::minutes(2);

void GtkWebkitShell::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                               gpointer data) {
    auto* w = static_cast<Window*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                  ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded the memory limit"
                                                                            : "terminated on request";
    const char* uri = webkit_web_view_get_uri(view);
    const auto now = std::chrono::steady_clock::now();
    if (w->crash_reloads > 0 && now - w->last_crash_reload > kCrashesApart) w->crash_reloads = 0;
    LOG_ERROR_F("Plovin::shell",
                (log::Fields{{"window", w->label}, {"reason", why}, {"url", uri ? uri : ""},
                             {"reloads", w->crash_reloads}}),
                "web process terminated");
    if (w->shell->exiting_) return;
    if (w->crash_reloads >= kCrashReloads) {
        LOG_ERROR_F("Plovin::shell", (log::Fields{{"window", w->label}, {"reloads", w->crash_reloads}}),
                    "page not reloaded: it crashed after every reload");
        return;
    }
    ++w->crash_reloads;
    w->last_crash_reload = now;
    LOG_INFO_F("Plovin::shell", (log::Fields{{"window", w->label}, {"reload", w->crash_reloads}}),
               "reloading the page after its web process ended");
    webkit_web_view_reload(view);
}

// A load that fails for a passing reason is tried again a few times, a
// little later each time: the network process may see a certificate
// allowance after the reload that follows it, and a first load can be
// cancelled with nothing loading after it. A load that keeps failing stops.
constexpr int kLoadRetries = 5;
constexpr guint kLoadRetryStepMs = 200;

bool GtkWebkitShell::retry_load(Window& w, const char* uri, bool at_once) {
    if (w.shell->exiting_ || uri == nullptr) return false;
    if (w.load_retries >= kLoadRetries) {
        LOG_WARN_F("Plovin::shell", (log::Fields{{"window", w.label}, {"retries", w.load_retries}}),
                   "page load not tried again: it failed after every retry");
        return false;
    }
    const guint delay = kLoadRetryStepMs * guint(w.load_retries + 1);
    ++w.load_retries;
    if (at_once) {
        load_page(w, uri);
        return true;
    }
    struct Retry {
        Window* w;
        std::weak_ptr<int> alive;
        std::string uri;
    };
    auto* retry = new Retry{&w, w.alive, uri};
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, delay,
        +[](gpointer data) -> gboolean {
            auto* r = static_cast<Retry*>(data);
            if (r->alive.expired() || r->w->shell->exiting_) return G_SOURCE_REMOVE;
            // Only the load that failed is tried again, never over a newer one.
            const char* current = webkit_web_view_get_uri(r->w->view);
            const bool loading = webkit_web_view_is_loading(r->w->view);
            // A view whose failed load was handled shows no address.
            if (loading || (current != nullptr && *current != '\0' && r->uri != current)) {
                LOG_INFO_F("Plovin::shell",
                           (log::Fields{{"window", r->w->label}, {"loading", loading},
                                        {"current", current ? current : ""}}),
                           "page load not tried again: another load is under way");
                return G_SOURCE_REMOVE;
            }
            LOG_INFO_F("Plovin::shell", (log::Fields{{"window", r->w->label}}), "page load tried again");
            load_page(*r->w, r->uri.c_str());
            return G_SOURCE_REMOVE;
        },
        retry, +[](gpointer data) { delete static_cast<Retry*>(data); });
    return true;
}

gboolean GtkWebkitShell::on_load_failed_with_tls_errors(WebKitWebView* view, gchar* failing_uri,
                                                        GTlsCertificate* certificate, GTlsCertificateFlags,
                                                        gpointer data) {
    auto& w = *static_cast<Window*>(data);
    if (!allow_by_extra_authority(view, failing_uri, certificate)) return FALSE;
    LOG_INFO_F("Plovin::shell", (log::Fields{{"window", w.label}, {"retry", w.load_retries}}),
               "certificate trusted through the extra authority; loading again");
    // The first time at once, as most allowances arrive before the reload.
    return retry_load(w, failing_uri, w.load_retries == 0) ? TRUE : FALSE;
}

gboolean GtkWebkitShell::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                        gpointer data) {
    auto& w = *static_cast<Window*>(data);
    LOG_WARN_F("Plovin::shell", (log::Fields{{"window", w.label}, {"url", failing_uri ? failing_uri : ""}}),
               "page load failed: {}", error != nullptr ? error->message : "");
    const std::string why = error != nullptr ? error->message : "unknown failure";
    if (!is_cancellation(error)) {
        report_load_failure(w, why);
    } else if (!retry_load(w, failing_uri, false)) {
        report_load_failure(w, "cancelled after every retry: " + why);
    }
    return FALSE;
}

namespace {

// Seconds a load may go without its first answer before it is stopped and
// tried again (PLOVIN_PAGE_LOAD_TIMEOUT, 30 by default).
guint page_load_timeout_ms() {
    static const guint ms = [] {
        const std::string v = platform::setting("PLOVIN_PAGE_LOAD_TIMEOUT");
        char* end = nullptr;
        const long seconds = v.empty() ? 0 : std::strtol(v.c_str(), &end, 10);
        if (v.empty() || *end != '\0' || seconds <= 0 || seconds > 3600) return 30'000u;
        return static_cast<guint>(seconds * 1000);
    }();
    return ms;
}

}  // namespace

void GtkWebkitShell::load_page(Window& w, const char* uri) {
    w.requested_uri = uri;
    webkit_web_view_load_uri(w.view, uri);
}

// A load still under way and not committed when its watch ends is stuck
// (its request unanswered, or its web process never came up): it is stopped
// and loaded again, counted with the other retries.
void GtkWebkitShell::watch_load(Window& w, std::string uri) {
    struct Watch {
        Window* w;
        std::weak_ptr<int> alive;
        std::uint64_t serial;
        std::string uri;
    };
    auto* watch = new Watch{&w, w.alive, w.load_serial, std::move(uri)};
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, page_load_timeout_ms(),
        +[](gpointer data) -> gboolean {
            auto* watch = static_cast<Watch*>(data);
            if (watch->alive.expired()) return G_SOURCE_REMOVE;
            Window& w = *watch->w;
            // Moved on (committed, or another load started), or ended (failed).
            if (w.shell->exiting_ || w.load_serial != watch->serial || !webkit_web_view_is_loading(w.view))
                return G_SOURCE_REMOVE;
            if (w.load_retries >= kLoadRetries) {
                LOG_WARN_F("Plovin::shell", (log::Fields{{"window", w.label}, {"retries", w.load_retries}}),
                           "page load stalled and not tried again: it failed after every retry");
                report_load_failure(w, "nothing arrived after every retry");
                return G_SOURCE_REMOVE;
            }
            ++w.load_retries;
            LOG_WARN_F("Plovin::shell", (log::Fields{{"window", w.label}, {"url", watch->uri}}),
                       "page load stalled: nothing arrived within {} s; loading again", page_load_timeout_ms() / 1000);
            webkit_web_view_stop_loading(w.view);
            load_page(w, watch->uri.c_str());
            return G_SOURCE_REMOVE;
        },
        watch, +[](gpointer data) { delete static_cast<Watch*>(data); });
}

void GtkWebkitShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto& w = *static_cast<Window*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
        ++w.load_serial;
        if (!w.requested_uri.empty()) watch_load(w, w.requested_uri);
    } else if (event == WEBKIT_LOAD_COMMITTED) {
        ++w.load_serial;
        w.requested_uri.clear();
        w.load_retries = 0;
    }
}

void GtkWebkitShell::on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->shell->window_destroyed(w);
}

// Every handler that has `w` as its data goes before `w` does: the toplevel,
// its view and the view's parts may outlive it and still emit.
void GtkWebkitShell::window_destroyed(Window* w) {
    w->alive.reset();
    w->scripts->close();
    g_signal_handlers_disconnect_by_data(w->window, w);
    g_signal_handlers_disconnect_by_data(w->content, w);
    g_signal_handlers_disconnect_by_data(w->view, w);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_inspector(w->view), w);
    auto it = windows_.find(w->label);
    if (it == windows_.end() || it->second.get() != w) return;
    g_object_unref(w->content);
    WebKitWebContext* ctx = webkit_web_view_get_context(w->view);
    windows_.erase(it);
    release_web_context(ctx);
    // The last window closing ends the program.
    if (windows_.empty() && !exiting_ && running_) {
        exiting_ = true;
        exit_code_ = 0;
        gtk_main_quit();
    }
}

gboolean GtkWebkitShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // Pages open no windows of their own: a link for the default handler
        // goes there, anything else is dropped.
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        webkit_policy_decision_ignore(decision);
        if (auto opened = open_link(uri ? uri : ""); !opened)
            LOG_WARN_F("Plovin::shell", (log::Fields{{"window", w->label}, {"error", opened.error()}}),
                       "new window not opened");
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return decide_response(*w, WEBKIT_RESPONSE_POLICY_DECISION(decision));
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !w->options.navigation_hook) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (w->options.navigation_hook(uri ? uri : "")) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// A window that watches its loads shows no error page and downloads nothing:
// such an answer to its document's request ends the load as a failure.
gboolean GtkWebkitShell::decide_response(Window& w, WebKitResponsePolicyDecision* decision) {
    if (!w.options.load_failed || !webkit_response_policy_decision_is_main_frame_main_resource(decision)) return FALSE;
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
    const guint status = webkit_uri_response_get_status_code(response);
    std::string why;
    if (status >= 400) {
        why = "the page host answered status " + std::to_string(status);
    } else if (!webkit_response_policy_decision_is_mime_type_supported(decision)) {
        const char* type = webkit_uri_response_get_mime_type(response);
        why = std::string("the page host's answer is not a page (") + (type && *type ? type : "no type") + ")";
    } else {
        return FALSE;
    }
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    report_load_failure(w, why);
    return TRUE;
}

void GtkWebkitShell::report_load_failure(Window& w, const std::string& why) {
    if (!w.options.load_failed || w.shell->exiting_ || w.failure_reported == w.load_serial) return;
    w.failure_reported = w.load_serial;
    w.options.load_failed(why);
}

gboolean GtkWebkitShell::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                           WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->shell->page_message(*w, value, reply);
    return TRUE;
}

// The string at `key` of a message, when it is an object holding one there.
std::optional<std::string> string_property(JSCValue* value, const char* key) {
    if (!jsc_value_is_object(value) || !jsc_value_object_has_property(value, key)) return std::nullopt;
    JSCValue* property = jsc_value_object_get_property(value, key);
    std::optional<std::string> out;
    if (jsc_value_is_string(property)) {
        char* text = jsc_value_to_string(property);
        out = text ? text : "";
        g_free(text);
    }
    g_object_unref(property);
    return out;
}

constexpr std::size_t kLargeCall = 64 * 1024;
// The bridge's call ids are short; a longer one is no call id.
constexpr std::size_t kCallIdMax = 64;

// Every message is answered before its signal returns, so no JavaScript
// context of the web engine is held past it. A call from the bridge (its id
// and its arguments as JSON text) gets its real answer later through
// `PendingReply`; any other message has no id to answer later and gets its
// answer now: why its text cannot be read, or "bad page call".
void GtkWebkitShell::page_message(Window& win, JSCValue* value, WebKitScriptMessageReply* reply) {
    JSCContext* context = jsc_value_get_context(value);
    PageMessage message;
    message.name = string_property(value, "name").value_or("");
    page_calls_.note_arrival(message.name);
    std::optional<std::string> id = string_property(value, "id");
    std::optional<std::string> args = id && !id->empty() && id->size() <= kCallIdMax
                                          ? string_property(value, "args_json")
                                          : std::nullopt;
    if (!args) {
        char* json = jsc_value_to_json(value, 0);
        const CommandReply refusal = refuse_message(json ? json : "", message.name);
        g_free(json);
        const std::string text = "{\"ok\":false,\"value\":" + dump(refusal.value) + "}";
        JSCValue* answer = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, answer);
        g_object_unref(answer);
        return;
    }
    JSCValue* received = jsc_value_new_null(context);
    webkit_script_message_reply_return_value(reply, received);
    g_object_unref(received);

    // The bridge sends the arguments as JSON text, so they reach the parser
    // as the page wrote them.
    message.text = std::move(*args);
    auto pending = std::make_shared<PendingReply>(queue_, ui_thread_, std::move(*id), win.scripts);
    const char* uri = webkit_web_view_get_uri(win.view);
    std::string origin = origin_of(uri ? uri : "");
    if (message.text.size() <= kLargeCall) {
        route_call(std::move(pending), std::move(message), win.label, std::move(origin), &win, win.alive);
        return;
    }
    boost::asio::post(large_calls_, [this, pending = std::move(pending), message = std::move(message),
                                     window = win.label, origin = std::move(origin), w = &win,
                                     alive = std::weak_ptr<int>(win.alive)]() mutable {
        route_call(std::move(pending), std::move(message), std::move(window), std::move(origin), w, std::move(alive));
    });
}

void GtkWebkitShell::on_open_window(const UiQueue& queue, Window* win, std::weak_ptr<int> alive,
                                    std::function<void(Window&)> op) {
    queue.post([win, alive = std::move(alive), op = std::move(op)] {
        if (!alive.expired()) op(*win);
    });
}

// UI thread, or the large calls' thread: `win` may only be touched on the UI
// thread while `alive` holds, and its operations run after the message's
// signal has returned.
void GtkWebkitShell::route_call(std::shared_ptr<PendingReply> pending, PageMessage message, std::string window,
                                std::string origin, Window* win, std::weak_ptr<int> alive) {
    CallingWindow caller{
        std::move(window),
        std::move(origin),
        [alive] { return !alive.expired(); },
        [queue = queue_, win, alive](ReplyFn reply) {
            auto held = std::make_shared<ReplyFn>(std::move(reply));
            on_open_window(queue, win, alive, [held](Window& w) {
                (*held)({true, nullptr});
                gtk_widget_destroy(w.window);
            });
        },
        [queue = queue_, win, alive](ReplyFn reply) {
            auto held = std::make_shared<ReplyFn>(std::move(reply));
            on_open_window(queue, win, alive, [held](Window& w) {
                GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w.window));
                int x = 0, y = 0;
                gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
                gtk_window_begin_move_drag(GTK_WINDOW(w.window), 1, x, y, GDK_CURRENT_TIME);
                (*held)({true, nullptr});
            });
        },
        [queue = queue_, win, alive](std::vector<WindowBounds> rects, ReplyFn reply) {
            auto held = std::make_shared<ReplyFn>(std::move(reply));
            on_open_window(queue, win, alive, [held, rects = std::move(rects)](Window& w) {
                w.input_region = rects;
                apply_input_shape(w);
                (*held)({true, nullptr});
            });
        },
    };
    ReplyFn reply = [pending](CommandReply r) { pending->send(r); };
    if (reply_delays_) reply = reply_delays_->wrap(message.name, std::move(reply));
    page_calls_.route_args(std::move(message.name), message.text, caller, std::move(reply));
}

int GtkWebkitShell::run_dialog(const std::string& title, const std::string& text, GtkMessageType type,
                               GtkButtonsType buttons, const std::optional<std::string>& owner) {
    GtkWindow* parent = nullptr;
    if (owner)
        if (auto it = windows_.find(*owner); it != windows_.end()) parent = GTK_WINDOW(it->second->window);
    GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               type, buttons, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return response;
}

std::string GtkWebkitShell::write_icon() {
    if (!context_.assets || context_.icon.empty()) return {};
    const Asset* icon = context_.assets(context_.icon);
    auto dir = platform::instance_runtime_dir();
    if (!icon || !dir) return {};
    const auto path = *dir / "plovin-tray.png";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(icon->data.data(), static_cast<std::streamsize>(icon->data.size()));
    if (!out) return {};
    return path.string();
}

void GtkWebkitShell::set_tray_ui(const std::vector<TrayItem>& items, TrayHandler handler) {
    tray_handler_ = std::move(handler);
    if (!indicator_) {
        // The icon goes by its file path, not by a name in a theme folder:
        // with a theme folder, the indicator's fallback to a plain tray icon
        // (no status-notifier host, or no session bus) reads past the end of
        // the theme's search path and crashes.
        const std::string icon_file = write_icon();
        indicator_ = app_indicator_new(context_.identifier.empty() ? "plovin" : context_.identifier.c_str(),
                                       icon_file.empty() ? "plovin-tray" : icon_file.c_str(),
                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        app_indicator_set_title(indicator_, context_.product_name.c_str());
    }
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : items) {
        GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
        g_object_set_data_full(G_OBJECT(entry), "plovin-item", new std::string(item.id),
                               [](gpointer p) { delete static_cast<std::string*>(p); });
        g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer d) {
                             auto* self = static_cast<GtkWebkitShell*>(d);
                             auto* item_id = static_cast<std::string*>(g_object_get_data(G_OBJECT(mi), "plovin-item"));
                             if (self->tray_handler_ && item_id)
                                 self->tray_handler_({TrayEventKind::item_clicked, *item_id});
                         }),
                         this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        gtk_widget_show(entry);
    }
    // The indicator has no double click; its secondary activation (middle
    // click) stands for it through a hidden item.
    GtkWidget* front = gtk_menu_item_new();
    g_signal_connect(front, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
                         auto* self = static_cast<GtkWebkitShell*>(d);
                         if (self->tray_handler_) self->tray_handler_({TrayEventKind::double_click, ""});
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), front);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    app_indicator_set_secondary_activate_target(indicator_, front);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

std::expected<std::string, std::string> GtkWebkitShell::evaluate(const std::string& label, const std::string& script) {
    using Value = std::expected<std::string, std::string>;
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
                if (GdkWindow* gw = gtk_widget_get_window(w->window); gw && GDK_IS_X11_WINDOW(gw))
                    xid = gdk_x11_window_get_xid(gw);
                const char* uri = webkit_web_view_get_uri(w->view);
                // Where it takes pointer input: "none", "window" or the rectangles.
                Json input = "window";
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

}  // namespace

std::expected<std::shared_ptr<Shell>, std::string> make_gtk_webkit_shell() {
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
    auto shell = std::make_shared<GtkWebkitShell>();
    if (const std::string path = platform::setting("PLOVIN_TEST_CONTROL"); !path.empty())
        if (auto started = shell->start_control(path); !started) return std::unexpected(started.error());
    return shell;
}

}  // namespace plovin::shell
