// The GTK back end's page bridge: page calls received and routed, their
// pending replies, events sent to pages.

#include "shell/gtk_shell.hpp"

#include "runtime/log.hpp"
#include "shell/access.hpp"

#include <boost/asio/post.hpp>

namespace plovin::shell::gtk {

namespace {

// The string at `key` of a message, when it is an object holding one there.
std::optional<std::string> string_property(JSCValue* value, const char* key) {
    // A missing key reads as undefined, which is no string.
    if (!jsc_value_is_object(value)) return std::nullopt;
    JSCValue* property = jsc_value_object_get_property(value, key);
    std::optional<std::string> out;
    if (jsc_value_is_string(property)) {
        // With its length: a NUL inside the text must not end it.
        GBytes* bytes = jsc_value_to_string_as_bytes(property);
        gsize size = 0;
        const auto* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
        out = data ? std::string(data, size) : std::string();
        if (bytes) g_bytes_unref(bytes);
    }
    g_object_unref(property);
    return out;
}

}  // namespace

std::string Window::page_origin() {
    const char* uri = webkit_web_view_get_uri(view);
    const std::string_view now = uri ? uri : "";
    if (now != origin_uri) {
        origin_uri = now;
        origin = origin_of(now);
    }
    return origin;
}

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A call of one of the bridge's functions with a key and a JSON text, which
// the bridge parses, so the text's keys keep the program's order.
std::string bridge_script(std::string_view function, const std::string& key, std::string text) {
    const std::string name(function);
    return "window." + name + "&&window." + name + "(" + dump(Json(key)) + "," + dump(Json(std::move(text))) + ");";
}

ReplyTimes::Slot ReplyTimes::slot(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(name);
    if (it != slots_.end()) return it->second;
    // Names come from pages: only so many are kept.
    if (slots_.size() >= 256) return nullptr;
    return slots_.emplace(name, std::make_shared<std::atomic<std::int64_t>>(0)).first->second;
}

// How long an awaited answer is watched for without sleeping.
constexpr auto kAwake = std::chrono::microseconds(200);

bool MessageAnswer::give(std::string& text) {
    std::lock_guard lock(mutex_);
    if (!waiting_) return false;
    text_ = std::move(text);
    given_.notify_one();
    return true;
}

std::optional<std::string> MessageAnswer::take(std::chrono::microseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // A quick answer comes within the time a sleeping thread takes to wake
    // up: the first part of the wait gives the processor away but stays awake.
    const auto awake_until = std::chrono::steady_clock::now() + std::min(bound, kAwake);
    std::unique_lock lock(mutex_);
    while (!text_ && std::chrono::steady_clock::now() < awake_until) {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
    }
    if (!text_) given_.wait_until(lock, deadline, [this] { return text_.has_value(); });
    waiting_ = false;
    return std::move(text_);
}

void PendingReply::send(const CommandReply& r) {
    if (sent_.exchange(true)) return;
    mark(o_.trace, CallTrace::replied);
    if (o_.took)
        o_.took->store(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_)
                           .count(),
                       std::memory_order_relaxed);
    std::string text = (r.ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"value\":") + dump(r.value) + "}";
    if (o_.message && o_.message->give(text)) return;
    send_script(std::move(text));
}

void PendingReply::send_script(std::string text) {
    auto answer = [scripts = o_.scripts, script = bridge_script("__plovin_reply", o_.id, std::move(text)),
                   trace = o_.trace]() mutable {
        mark(trace, CallTrace::taken);
        if (auto flow = scripts.lock()) flow->send(std::move(script), ScriptFlow::Kind::reply, {}, std::move(trace));
    };
    if (std::this_thread::get_id() == ui_thread_) {
        answer();
    } else {
        queue_.post(std::move(answer), UiQueue::Priority::reply);
    }
}

// An emitting thread is held back while the page is behind (see ScriptFlow).
Result GtkWebkitShell::do_emit(const std::string& label, const std::string& event, const Json& payload) {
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

gboolean GtkWebkitShell::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                           WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->shell->page_message(*w, value, reply);
    return TRUE;
}

constexpr std::size_t kLargeCall = 64 * 1024;
// The bridge's call ids are short; a longer one is no call id.
constexpr std::size_t kCallIdMax = 64;
// A command whose latest call was answered within kQuickReply has its next
// call's answer awaited in the message's signal, for kReplyWait at most.
constexpr auto kQuickReply = std::chrono::microseconds(250);
constexpr auto kReplyWait = std::chrono::microseconds(1000);

void GtkWebkitShell::answer_later(JSCContext* context, WebKitScriptMessageReply* reply) {
    JSCValue* received = jsc_value_new_null(context);
    webkit_script_message_reply_return_value(reply, received);
    g_object_unref(received);
}

// Every message is answered before its signal returns, so no JavaScript
// context of the web engine is held past it. A call from the bridge (its id
// and its arguments as JSON text) is answered with its reply when that
// comes before the signal returns (at once, or within a short wait for a
// command that answers quickly) and no script waits before it; otherwise
// with null, and the reply comes later through `PendingReply`. Any other
// message has no id to answer later and gets its answer now: why its text
// cannot be read, or "bad page call".
void GtkWebkitShell::page_message(Window& win, JSCValue* value, WebKitScriptMessageReply* reply) {
    JSCContext* context = jsc_value_get_context(value);
    PageMessage message;
    message.name = string_property(value, "name").value_or("");
    CallTracePtr trace = page_calls_.note_arrival(message.name);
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

    // The bridge sends the arguments as JSON text, so they reach the parser
    // as the page wrote them.
    message.text = std::move(*args);
    const bool large = message.text.size() > kLargeCall;
    PendingReply::Options o{std::move(*id), win.scripts, trace, nullptr, nullptr};
    // The shell's own calls are answered here or after the signal, never
    // on a command's thread.
    if (!large && !message.name.starts_with(builtin_prefix)) o.took = reply_times_.slot(message.name);
    const bool wait = o.took && o.took->load(std::memory_order_relaxed) <= std::chrono::nanoseconds(kQuickReply).count();
    if (!large) o.message = std::make_shared<MessageAnswer>();

    std::shared_ptr<MessageAnswer> answer = o.message;
    auto pending = std::make_shared<PendingReply>(queue_, ui_thread_, std::move(o));
    std::string origin = win.page_origin();
    if (large) {
        answer_later(context, reply);
        boost::asio::post(large_calls_, [this, pending = std::move(pending), message = std::move(message),
                                         window = win.label, origin = std::move(origin), w = &win,
                                         alive = std::weak_ptr<int>(win.alive)]() mutable {
            route_call(std::move(pending), std::move(message), std::move(window), std::move(origin), w,
                       std::move(alive));
        });
        return;
    }
    route_call(pending, std::move(message), win.label, std::move(origin), &win, win.alive);
    mark(trace, CallTrace::routed);
    std::optional<std::string> text = answer->take(wait ? kReplyWait : std::chrono::microseconds(0));
    // A reply must not pass the scripts sent before it.
    if (text && win.scripts->counts().waiting == 0) {
        mark(trace, CallTrace::taken);
        JSCValue* carried = jsc_value_new_string(context, text->c_str());
        webkit_script_message_reply_return_value(reply, carried);
        g_object_unref(carried);
        mark(trace, CallTrace::sent);
        return;
    }
    answer_later(context, reply);
    if (text) pending->send_script(std::move(*text));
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

}  // namespace plovin::shell::gtk
