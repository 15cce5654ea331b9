/*
 * Holds each window as a record in a map behind one mutex: window commands change the record, and
 * the reading methods return copies. Changes to windows, dialogs and the exit code signal
 * changed_, on which do_run, wait_events and wait_exit sleep. Page calls from the invoke methods
 * pass through page_calls_ to the command handler, and the reply returns through a one-use slot.
 * The mutex is not recursive, so navigation hooks and tray handlers are copied out and called with
 * it released, which lets them call the shell again.
 */
#include "shell/headless.hpp"

#include "runtime/channel.hpp"

#include <algorithm>

namespace plovin::shell {

namespace {

// Relies on do_open_window having checked that exactly one source is set; a plain url is taken
// first.
std::string page_url(const WindowOptions& o) {
    if (!o.page.url.empty()) return o.page.url;
    return std::string(embedded_origin) + "/" + o.page.embedded;
}

}  // namespace

HeadlessShell::HeadlessShell() = default;

// Carries most window commands. The lock is held while op runs, so op must not call a shell method
// that locks, or the thread would block on itself. An op that returns nothing yields an empty
// success; otherwise its value is wrapped.
template <class F>
auto HeadlessShell::with_window(const std::string& label, F op)
    -> std::expected<std::invoke_result_t<F, HeadlessWindow&>, std::string> {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(no_window(label));
    if constexpr (std::is_void_v<std::invoke_result_t<F, HeadlessWindow&>>) {
        op(it->second);
        changed_.notify_all();
        return {};
    } else {
        auto r = op(it->second);
        // Waiters are woken even after a mere query. That costs only a wake-up, as each of them
        // tests its condition again.
        changed_.notify_all();
        return r;
    }
}

Result HeadlessShell::do_build(const AppContext& context) {
    page_calls_.set_access(context.access);
    std::lock_guard lock(mutex_);
    context_ = context;
    return {};
}

// All checks come before the first change, so a refused window leaves neither a record nor an
// entry in opened_.
Result HeadlessShell::do_open_window(const WindowOptions& o) {
    if (o.label.empty()) return std::unexpected("window label is empty");
    if (o.page.url.empty() == o.page.embedded.empty()) return std::unexpected("window needs one page source");
    std::lock_guard lock(mutex_);
    // The page "index.html" is looked up as "/index.html". Without an asset lookup in the context
    // the page is taken to exist, so embedded windows can be opened without any assets.
    if (!o.page.embedded.empty() && context_.assets && !context_.assets("/" + o.page.embedded))
        return std::unexpected("embedded page " + o.page.embedded + " not found");
    if (windows_.contains(o.label)) return std::unexpected("a window with label " + o.label + " already exists");
    HeadlessWindow w;
    w.options = o;
    w.url = page_url(o);
    // Each missing value gets its own default: a width of 1024 alone gives a window at 0, 0 of
    // 1024 by 600.
    w.bounds = {o.x.value_or(0), o.y.value_or(0), o.width.value_or(800), o.height.value_or(600)};
    w.visible = o.visible;
    w.focused = o.visible && o.focused;
    w.always_on_top = o.always_on_top;
    // Handles count up from 0x1000 and are not reused after a close. They stay clear of 0, which
    // do_native_handle returns for a missing window.
    w.handle = next_handle_++;
    // Keeps at most one window focused. A new window that is hidden or opened without focus leaves
    // the present focus alone.
    if (w.focused)
        for (auto& [_, other] : windows_) other.focused = false;
    windows_.emplace(o.label, std::move(w));
    // The label stays here after the window closes, so one opened twice is listed twice.
    opened_.push_back(o.label);
    changed_.notify_all();
    return {};
}

bool HeadlessShell::do_has_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    return windows_.contains(label);
}

Result HeadlessShell::do_show(const std::string& label) {
    return with_window(label, [](HeadlessWindow& w) { w.visible = true; });
}

// Hiding takes the focus away and gives it to no other window; do_show does not bring it back.
Result HeadlessShell::do_hide(const std::string& label) {
    return with_window(label, [](HeadlessWindow& w) {
        w.visible = false;
        w.focused = false;
    });
}

// Erases the record itself, which an op inside with_window could not do to the entry it is working
// on. The window's events go with it, so read them before the close.
Result HeadlessShell::do_close(const std::string& label) {
    std::lock_guard lock(mutex_);
    if (windows_.erase(label) == 0) return std::unexpected(no_window(label));
    changed_.notify_all();
    return {};
}

Result HeadlessShell::do_focus(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(no_window(label));
    // Focus is cleared everywhere first. Focusing a hidden or minimized window therefore succeeds
    // but leaves no window focused.
    for (auto& [_, w] : windows_) w.focused = false;
    it->second.focused = it->second.visible && !it->second.minimized;
    changed_.notify_all();
    return {};
}

Result HeadlessShell::do_minimize(const std::string& label) {
    return with_window(label, [](HeadlessWindow& w) {
        w.minimized = true;
        w.focused = false;
    });
}

Result HeadlessShell::do_unminimize(const std::string& label) {
    return with_window(label, [](HeadlessWindow& w) { w.minimized = false; });
}

std::expected<bool, std::string> HeadlessShell::do_is_minimized(const std::string& label) {
    return with_window(label, [](HeadlessWindow& w) { return w.minimized; });
}

Result HeadlessShell::do_set_always_on_top(const std::string& label, bool on) {
    return with_window(label, [on](HeadlessWindow& w) { w.always_on_top = on; });
}

Result HeadlessShell::do_set_ignore_cursor_events(const std::string& label, bool on) {
    return with_window(label, [on](HeadlessWindow& w) { w.ignore_cursor_events = on; });
}

// The bounds are stored exactly as given, with no rounding and no lower limit, so do_bounds
// returns the same numbers.
Result HeadlessShell::do_set_bounds(const std::string& label, const WindowBounds& b) {
    return with_window(label, [b](HeadlessWindow& w) { w.bounds = b; });
}

std::expected<WindowBounds, std::string> HeadlessShell::do_bounds(const std::string& label) {
    return with_window(label, [](HeadlessWindow& w) { return w.bounds; });
}

std::expected<bool, std::string> HeadlessShell::do_is_visible(const std::string& label) {
    return with_window(label, [](HeadlessWindow& w) { return w.visible; });
}

std::expected<bool, std::string> HeadlessShell::do_is_focused(const std::string& label) {
    return with_window(label, [](HeadlessWindow& w) { return w.focused; });
}

Result HeadlessShell::do_navigate(const std::string& label, const std::string& url) {
    // A false here means either a missing window or a hook that said no. Only the missing window
    // is an error; a refused navigation returns success with the address unchanged.
    if (!simulate_navigation(label, url)) {
        if (!do_has_window(label)) return std::unexpected(no_window(label));
    }
    return {};
}

bool HeadlessShell::simulate_navigation(const std::string& label, const std::string& url) {
    std::function<bool(const std::string&)> hook;
    {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return false;
        // The hook is copied under the lock and called after its release, since it may itself call
        // the shell.
        hook = it->second.options.navigation_hook;
    }
    if (hook && !hook(url)) return false;
    // The window is looked up again, because it may have been closed while the hook ran; the
    // result is then false. Without a hook every address is accepted.
    auto r = with_window(label, [&url](HeadlessWindow& w) { w.url = url; });
    return r.has_value();
}

Result HeadlessShell::do_open_devtools(const std::string& label) {
    return with_window(label, [](HeadlessWindow& w) { w.devtools_open = true; });
}

Result HeadlessShell::do_close_devtools(const std::string& label) {
    return with_window(label, [](HeadlessWindow& w) { w.devtools_open = false; });
}

std::expected<bool, std::string> HeadlessShell::do_is_devtools_open(const std::string& label) {
    return with_window(label, [](HeadlessWindow& w) { return w.devtools_open; });
}

std::uint64_t HeadlessShell::do_native_handle(const std::string& label) {
    auto r = with_window(label, [](HeadlessWindow& w) { return w.handle; });
    return r.value_or(0);
}

Result HeadlessShell::do_emit(const std::string& label, const std::string& event, const Json& payload) {
    // Capturing by reference is enough, as op runs before this returns. The wake-up in with_window
    // is what lets wait_events see the new event.
    return with_window(label, [&](HeadlessWindow& w) { w.events.push_back({event, payload}); });
}

void HeadlessShell::do_set_command_handler(CommandHandler handler) { page_calls_.set_handler(std::move(handler)); }

void HeadlessShell::do_message_dialog(const std::string& title, const std::string& text, DialogKind kind,
                                      const std::optional<std::string>& owner) {
    std::lock_guard lock(mutex_);
    std::optional<std::string> shown_owner;
    // An owner that is not an open window is recorded as none instead of failing the dialog.
    if (owner && windows_.contains(*owner)) shown_owner = owner;
    dialogs_.push_back({title, text, kind, shown_owner});
    changed_.notify_all();
}

// Returns at once with the answer set beforehand, which is yes until set_ask_answer changes it.
// The empty kind marks the record as a question.
bool HeadlessShell::do_ask_dialog(const std::string& title, const std::string& text,
                                  const std::optional<std::string>& owner) {
    std::lock_guard lock(mutex_);
    std::optional<std::string> shown_owner;
    if (owner && windows_.contains(*owner)) shown_owner = owner;
    dialogs_.push_back({title, text, std::nullopt, shown_owner});
    changed_.notify_all();
    return ask_answer_;
}

void HeadlessShell::do_set_tray(const std::vector<TrayItem>& items, TrayHandler handler) {
    std::lock_guard lock(mutex_);
    tray_items_ = items;
    tray_handler_ = std::move(handler);
    tray_set_ = true;
}

// There is no UI thread here: the work runs on the caller's thread and is finished on return.
void HeadlessShell::do_dispatch(std::function<void()> fn) { fn(); }

int HeadlessShell::do_run() {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping, so an exit that came before the run returns its
    // code immediately.
    changed_.wait(lock, [this] { return exit_code_.has_value(); });
    return *exit_code_;
}

void HeadlessShell::do_exit(int code) {
    std::lock_guard lock(mutex_);
    // The first exit wins: do_exit(2) followed by do_exit(0) leaves 2.
    if (exit_code_) return;
    exit_code_ = code;
    windows_.clear();
    // Stops tray_event from delivering clicks, while the items stay readable through tray_items.
    tray_set_ = false;
    changed_.notify_all();
}

// The callbacks keep their own copy of the label but only a pointer to the shell, so the shell
// must outlive the call. The last one changes nothing and just reports whether the window exists.
CallingWindow HeadlessShell::calling_window(const std::string& label, const std::string& origin) {
    auto answer = [](ReplyFn& reply, const Result& r) {
        reply(r ? CommandReply{true, nullptr} : CommandReply{false, r.error()});
    };
    return CallingWindow{
        label,
        origin,
        [this, label] { return do_has_window(label); },
        [this, label, answer](ReplyFn reply) { answer(reply, do_close(label)); },
        [this, label, answer](ReplyFn reply) { answer(reply, with_window(label, [](HeadlessWindow&) {})); },
    };
}

// The arguments are taken by value because a coroutine may be suspended after the caller's own
// strings are gone.
runtime::Async<CommandReply> HeadlessShell::invoke_as(std::string window, std::string origin, std::string name,
                                                      Json args) {
    auto [tx, rx] = runtime::make_reply_slot<CommandReply>();
    // Built before the next statement moves window and origin away.
    const auto caller = calling_window(window, origin);
    page_calls_.route(CommandCall{std::move(name), std::move(args), std::move(window), std::move(origin)}, caller,
                      [tx = std::move(tx)](CommandReply r) mutable { tx.send(std::move(r)); });
    auto got = co_await rx.recv();
    // Nothing received means that the sending end went away without a reply, which is turned into
    // a failed reply.
    if (!got) co_return CommandReply{false, "the command handler dropped the call"};
    co_return std::move(*got);
}

// Blocks the calling thread until the reply arrives, so a handler that needs this same thread to
// go on first would never answer.
CommandReply HeadlessShell::invoke_as_blocking(const std::string& window, const std::string& origin,
                                               const std::string& name, Json args) {
    auto [tx, rx] = runtime::make_reply_slot<CommandReply>();
    page_calls_.route(CommandCall{name, std::move(args), window, origin}, calling_window(window, origin),
                      [tx = std::move(tx)](CommandReply r) mutable { tx.send(std::move(r)); });
    auto got = rx.recv_blocking();
    if (!got) return CommandReply{false, "the command handler dropped the call"};
    return std::move(*got);
}

CommandReply HeadlessShell::invoke_message_blocking(const std::string& window, const std::string& origin,
                                                    std::string_view message) {
    auto [tx, rx] = runtime::make_reply_slot<CommandReply>();
    // Passes on the raw text, so malformed messages take the same path as good ones, instead of a
    // ready CommandCall.
    page_calls_.route_message(message, {}, calling_window(window, origin),
                              [tx = std::move(tx)](CommandReply r) mutable { tx.send(std::move(r)); });
    auto got = rx.recv_blocking();
    if (!got) return CommandReply{false, "the command handler dropped the call"};
    return std::move(*got);
}

AppContext HeadlessShell::context() const {
    std::lock_guard lock(mutex_);
    return context_;
}

// The result is a snapshot; later changes to the window do not show in it.
std::optional<HeadlessWindow> HeadlessShell::window(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> HeadlessShell::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

// A missing window and one without events both give an empty list; window() tells them apart.
std::vector<EmittedEvent> HeadlessShell::events(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return {};
    return it->second.events;
}

bool HeadlessShell::wait_events(const std::string& label, std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Counts all events since the window opened, not new ones: with 2 already there, a count of 3
    // waits for one more. The label is looked up on each wake-up, so the window may be opened
    // during the wait.
    return changed_.wait_for(lock, timeout, [&] {
        auto it = windows_.find(label);
        return it != windows_.end() && it->second.events.size() >= count;
    });
}

std::vector<DialogRecord> HeadlessShell::dialogs() const {
    std::lock_guard lock(mutex_);
    return dialogs_;
}

void HeadlessShell::set_ask_answer(bool yes) {
    std::lock_guard lock(mutex_);
    ask_answer_ = yes;
}

std::vector<TrayItem> HeadlessShell::tray_items() const {
    std::lock_guard lock(mutex_);
    return tray_items_;
}

bool HeadlessShell::tray_set() const {
    std::lock_guard lock(mutex_);
    return tray_set_;
}

void HeadlessShell::tray_event(const TrayEvent& event) {
    TrayHandler handler;
    {
        std::lock_guard lock(mutex_);
        if (!tray_set_) return;
        // Copied out so that the handler runs without the lock and may call the shell, even to
        // replace the tray.
        handler = tray_handler_;
    }
    if (handler) handler(event);
}

std::optional<int> HeadlessShell::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

bool HeadlessShell::wait_exit(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Waits on the same condition as do_run but leaves the code in place, so both can see the same
    // exit.
    return changed_.wait_for(lock, timeout, [this] { return exit_code_.has_value(); });
}

}  // namespace plovin::shell
