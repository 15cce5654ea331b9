/*
 * Shows desktop notifications through libnotify from one dedicated thread that runs its own GLib
 * main loop. A show request travels to that thread as a heap-allocated job, which connects to the
 * session bus if needed, builds the notification and reports the outcome from there. Shown
 * notifications stay in a map, so that later action and close signals find their callback; closing
 * removes the entry in a separate loop step. The bus connection, the map and the stop flag are
 * touched only on that thread and therefore need no lock.
 */
#include "platform/notification.hpp"

#include <gio/gio.h>
#include <glib.h>
#include <libnotify/notify.h>

#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <thread>

namespace plovin::platform {

// Replaces the five characters special to XML in a single pass, so inserted ampersands are not
// escaped again. Other bytes, UTF-8 sequences included, pass unchanged.
std::string toast_markup_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '"': out += "&quot;"; break;
            case '&': out += "&amp;"; break;
            case '\'': out += "&apos;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string file_uri_of(const std::string& path) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) absolute = path;
    gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, nullptr);
    if (uri == nullptr) return "file://" + absolute.string();
    std::string out = uri;
    g_free(uri);
    return out;
}

namespace {

// Takes ownership of error, which may be null, and copies its message before freeing it.
std::string take_error(GError* error, const char* fallback) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : fallback;
    if (error != nullptr) g_error_free(error);
    return text;
}

class LibnotifyToastService;

// A shown notification: kept, with its activation action, until it closes.
struct Held {
    LibnotifyToastService* service = nullptr;
    std::uint64_t id = 0;
    NotifyNotification* notification = nullptr;
    ToastActivated activated;
    // Kept so that release can detach the handler before giving up the notification.
    gulong closed_handler = 0;
};

// One request on its way to the toast thread. do_show allocates it, and run_job takes ownership
// and frees it.
struct Job {
    LibnotifyToastService* service = nullptr;
    ToastContent content;
    ToastActivated activated;
    ToastOutcome outcome;
};

class LibnotifyToastService final : public ToastService {
public:
    LibnotifyToastService() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
        // The thread uses this promise by reference, so the constructor waits below until it has
        // been set.
        std::promise<void> started;
        auto running = started.get_future();
        thread_ = std::thread([this, &started] {
            // GDBus delivers signals to the context that was the thread default when they were
            // subscribed. Without this, action and close signals would go to the global context,
            // which this thread does not run.
            g_main_context_push_thread_default(context_);
            started.set_value();
            g_main_loop_run(loop_);
            // Requests that came too late are answered, never dropped.
            stopping_ = true;
            // With stopping_ set, show_on_thread refuses the jobs still queued, yet run_job goes
            // on to report that refusal to each caller.
            while (g_main_context_iteration(context_, FALSE)) {
            }
            g_main_context_pop_thread_default(context_);
        });
        running.wait();
    }

    ~LibnotifyToastService() override {
        g_main_context_invoke(context_, &LibnotifyToastService::stop_on_thread, this);
        // Dropped by one of its own actions: the thread ends on its own.
        if (std::this_thread::get_id() == thread_.get_id()) {
            thread_.detach();
            return;
        }
        // The thread uses the loop and the context until it ends, so they are released only after
        // the join.
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    LibnotifyToastService(const LibnotifyToastService&) = delete;
    LibnotifyToastService& operator=(const LibnotifyToastService&) = delete;

private:
    void do_show(ToastContent content, ToastActivated activated, ToastOutcome outcome) override {
        auto* job = new Job{this, std::move(content), std::move(activated), std::move(outcome)};
        // From another thread this only queues the job and returns. From the toast thread itself,
        // such as inside an activation callback, GLib runs the job before the call returns.
        g_main_context_invoke_full(context_, G_PRIORITY_DEFAULT, &LibnotifyToastService::run_job, job, nullptr);
    }

    static gboolean run_job(gpointer data) {
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        auto result = job->service->show_on_thread(*job);
        job->outcome(std::move(result));
        return G_SOURCE_REMOVE;
    }

    static gboolean stop_on_thread(gpointer data) {
        auto* self = static_cast<LibnotifyToastService*>(data);
        // The notifications and the bus are given up before the loop is told to quit, while this
        // is still the toast thread.
        self->disconnect();
        g_main_loop_quit(self->loop_);
        return G_SOURCE_REMOVE;
    }

    // Everything below runs on the toast thread.

    std::expected<void, std::string> connect() {
        // A closed connection is dropped together with its notifications and the library state, so
        // that the steps below start afresh.
        if (bus_ != nullptr && g_dbus_connection_is_closed(bus_)) disconnect();
        if (bus_ != nullptr) return {};
        GError* error = nullptr;
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (bus_ == nullptr) return std::unexpected(take_error(error, "no session bus"));
        // A session bus that goes away must not end the program.
        g_dbus_connection_set_exit_on_close(bus_, FALSE);
        if (!notify_is_initted() && !notify_init("Plovin")) {
            disconnect();
            return std::unexpected("notification library could not start");
        }
        return {};
    }

    // Notifications go before the library is shut down, and the connection last. Each release
    // erases the first map entry, which ends the loop.
    void disconnect() {
        while (!held_.empty()) release(held_.begin()->first);
        if (notify_is_initted()) notify_uninit();
        if (bus_ != nullptr) {
            g_object_unref(bus_);
            bus_ = nullptr;
        }
    }

    // The list and its strings belong to the caller, hence the full free.
    static bool server_reads_markup() {
        GList* caps = notify_get_server_caps();
        bool markup = false;
        for (GList* c = caps; c != nullptr; c = c->next) {
            if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
        }
        g_list_free_full(caps, g_free);
        return markup;
    }

    std::expected<void, std::string> show_on_thread(Job& job) {
        if (stopping_) return std::unexpected("notification service stopped");
        if (auto connected = connect(); !connected) return connected;
        const ToastContent& c = job.content;
        // A server without markup support would show the escape sequences as literal text, so it
        // gets the body unchanged.
        const std::string body = server_reads_markup() ? toast_markup_escape(c.body) : c.body;
        NotifyNotification* n = notify_notification_new(c.summary.c_str(), body.c_str(), nullptr);
        notify_notification_set_app_name(n, c.app_name.c_str());
        notify_notification_set_timeout(n, NOTIFY_EXPIRES_DEFAULT);
        if (!c.app_id.empty()) notify_notification_set_hint(n, "desktop-entry", g_variant_new_string(c.app_id.c_str()));
        if (!c.sound_name.empty())
            notify_notification_set_hint(n, "sound-name", g_variant_new_string(c.sound_name.c_str()));
        if (c.image_path) {
            const std::string uri = file_uri_of(*c.image_path);
            notify_notification_set_hint(n, "image-path", g_variant_new_string(uri.c_str()));
        }
        // Ids only count up, so a delayed release cannot hit a later notification.
        const std::uint64_t id = ++last_id_;
        // The callbacks receive the raw Held pointer. It stays valid because the object lives on
        // the heap and only its owning pointer moves into the map.
        auto owned = std::make_unique<Held>(Held{this, id, n, std::move(job.activated), 0});
        Held* held = owned.get();
        held_.emplace(id, std::move(owned));
        for (const auto& button : c.buttons) {
            notify_notification_add_action(n, button.action.c_str(), toast_action_label(button.label).c_str(),
                                           &LibnotifyToastService::on_action, held, nullptr);
        }
        if (c.body_click) {
            notify_notification_add_action(n, std::string(toast_body_action).c_str(),
                                           std::string(toast_body_label).c_str(), &LibnotifyToastService::on_action,
                                           held, nullptr);
        }
        held->closed_handler = g_signal_connect(n, "closed", G_CALLBACK(&LibnotifyToastService::on_closed), held);
        GError* error = nullptr;
        if (!notify_notification_show(n, &error)) {
            // A refused notification will send no close signal, so its entry is removed here.
            release(id);
            return std::unexpected(take_error(error, "notification refused"));
        }
        return {};
    }

    static void on_action(NotifyNotification*, char* action, gpointer data) {
        auto* held = static_cast<Held*>(data);
        if (!held->activated) return;
        // The caller is C code, which an exception must not unwind through.
        try {
            held->activated(action != nullptr ? action : "");
        } catch (...) {
            // An action's failure stays with the action.
        }
    }

    // Carries the id and not the Held pointer, because the entry may already be gone when the idle
    // step runs; release then finds nothing and returns.
    struct Release {
        LibnotifyToastService* service;
        std::uint64_t id;
    };

    static void on_closed(NotifyNotification*, gpointer data) {
        // Released after the signal's emission has ended.
        auto* held = static_cast<Held*>(data);
        GSource* idle = g_idle_source_new();
        g_source_set_callback(
            idle,
            [](gpointer d) -> gboolean {
                auto* r = static_cast<Release*>(d);
                r->service->release(r->id);
                return G_SOURCE_REMOVE;
            },
            new Release{held->service, held->id}, [](gpointer d) { delete static_cast<Release*>(d); });
        // Attached to the service's own context, since g_idle_add would use the global one. The
        // context keeps its own reference, so ours is dropped next.
        g_source_attach(idle, held->service->context_);
        g_source_unref(idle);
    }

    void release(std::uint64_t id) {
        auto it = held_.find(id);
        if (it == held_.end()) return;
        // Taken out of the map before the reference is dropped, so nothing triggered by that can
        // find the entry again.
        std::unique_ptr<Held> held = std::move(it->second);
        held_.erase(it);
        g_signal_handler_disconnect(held->notification, held->closed_handler);
        g_object_unref(held->notification);
    }

    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
    bool stopping_ = false;
    GDBusConnection* bus_ = nullptr;
    std::uint64_t last_id_ = 0;
    std::map<std::uint64_t, std::unique_ptr<Held>> held_;
};

}  // namespace

std::shared_ptr<ToastService> make_libnotify_toast_service() { return std::make_shared<LibnotifyToastService>(); }

}  // namespace plovin::platform
