// The shell without a display: windows are records of their options and
// state, pages are played by tests through `invoke_as`, and emitted events,
// dialogs, tray use and the exit code are kept for reading back.
#pragma once

#include "runtime/runtime.hpp"
#include "shell/page_call.hpp"
#include "shell/shell.hpp"

#include <condition_variable>
#include <map>
#include <mutex>

namespace plovin::shell {

struct EmittedEvent {
    std::string event;
    Json payload;
};

struct HeadlessWindow {
    WindowOptions options;
    std::string url;  // address the page was loaded from
    WindowBounds bounds;
    bool visible = true;
    bool focused = false;
    bool minimized = false;
    bool always_on_top = false;
    bool ignore_cursor_events = false;
    bool devtools_open = false;
    std::uint64_t handle = 0;
    std::vector<EmittedEvent> events;
};

struct DialogRecord {
    std::string title;
    std::string text;
    std::optional<DialogKind> kind;  // empty for a Yes/No question
    std::optional<std::string> owner;
};

class HeadlessShell final : public Shell {
public:
    HeadlessShell();

    // Calls `name` as a page at `origin` in window `window` would, and waits
    // for the reply (the access check's refusal included).
    runtime::Async<CommandReply> invoke_as(std::string window, std::string origin, std::string name, Json args);
    CommandReply invoke_as_blocking(const std::string& window, const std::string& origin, const std::string& name,
                                    Json args);

    // Plays a page's raw call message, the JSON text a page posts
    // ({"name": ..., "args": ...}), checked as the gtk shell checks it.
    CommandReply invoke_message_blocking(const std::string& window, const std::string& origin,
                                         std::string_view message);

    // The context given to build (empty before).
    AppContext context() const;
    std::optional<HeadlessWindow> window(const std::string& label) const;
    // Labels of every window opened so far, in opening order.
    std::vector<std::string> opened() const;
    std::vector<EmittedEvent> events(const std::string& label) const;
    // Waits until window `label` has received `count` events; false on timeout.
    bool wait_events(const std::string& label, std::size_t count, std::chrono::milliseconds timeout) const;

    std::vector<DialogRecord> dialogs() const;
    void set_ask_answer(bool yes);

    std::vector<TrayItem> tray_items() const;
    bool tray_set() const;
    // Delivers a tray event as a click on the icon would.
    void tray_event(const TrayEvent& event);

    std::optional<int> exit_code() const;
    bool wait_exit(std::chrono::milliseconds timeout) const;

    // Plays a navigation of window `label`'s page to `url` (the window's hook decides).
    bool simulate_navigation(const std::string& label, const std::string& url);

private:
    Result do_build(const AppContext&) override;
    Result do_open_window(const WindowOptions&) override;
    bool do_has_window(const std::string&) override;
    Result do_show(const std::string&) override;
    Result do_hide(const std::string&) override;
    Result do_close(const std::string&) override;
    Result do_focus(const std::string&) override;
    Result do_minimize(const std::string&) override;
    Result do_unminimize(const std::string&) override;
    std::expected<bool, std::string> do_is_minimized(const std::string&) override;
    Result do_set_always_on_top(const std::string&, bool) override;
    Result do_set_ignore_cursor_events(const std::string&, bool) override;
    Result do_set_bounds(const std::string&, const WindowBounds&) override;
    std::expected<WindowBounds, std::string> do_bounds(const std::string&) override;
    std::expected<bool, std::string> do_is_visible(const std::string&) override;
    std::expected<bool, std::string> do_is_focused(const std::string&) override;
    Result do_navigate(const std::string&, const std::string&) override;
    Result do_open_devtools(const std::string&) override;
    Result do_close_devtools(const std::string&) override;
    std::expected<bool, std::string> do_is_devtools_open(const std::string&) override;
    std::uint64_t do_native_handle(const std::string&) override;
    Result do_emit(const std::string&, const std::string&, const Json&) override;
    void do_set_command_handler(CommandHandler) override;
    void do_message_dialog(const std::string&, const std::string&, DialogKind,
                           const std::optional<std::string>&) override;
    bool do_ask_dialog(const std::string&, const std::string&, const std::optional<std::string>&) override;
    void do_set_tray(const std::vector<TrayItem>&, TrayHandler) override;
    void do_dispatch(std::function<void()>) override;
    int do_run() override;
    void do_exit(int) override;

    // Runs `op` on window `label` under the lock, or fails for a missing window.
    template <class F>
    auto with_window(const std::string& label, F op) -> std::expected<std::invoke_result_t<F, HeadlessWindow&>, std::string>;
    // The calling window's side of a page call from window `label`.
    CallingWindow calling_window(const std::string& label, const std::string& origin);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    AppContext context_;
    std::map<std::string, HeadlessWindow> windows_;
    std::vector<std::string> opened_;
    std::uint64_t next_handle_ = 0x1000;
    PageCalls page_calls_;
    std::vector<DialogRecord> dialogs_;
    bool ask_answer_ = true;
    std::vector<TrayItem> tray_items_;
    TrayHandler tray_handler_;
    bool tray_set_ = false;
    std::optional<int> exit_code_;
};

}  // namespace plovin::shell
