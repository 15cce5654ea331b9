// The web-view desktop shell: windows by label with web pages, page command
// calls, events to pages, dialogs, tray and exit.
//
// One engine interface; the public calls forward to a per-back-end
// implementation (`gtk_webkit.cpp`, `headless.cpp`). Every public call may
// be made from any thread: the shell marshals work to its UI thread itself.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plovin::shell {

using Json = nlohmann::ordered_json;

// Where a window's page comes from.
struct PageSource {
    // An embedded page served from the executable ("loading.html"), or
    // empty; it may carry a query ("page.html?a=1").
    std::string embedded;
    // A remote address ("https://host/path?query"), or empty.
    std::string url;
};

// A script run in every frame, the top one included, whose document comes
// from one of `origins`, once that document has been parsed. A script
// without an origin runs nowhere.
struct FrameScript {
    std::string source;
    std::vector<std::string> origins;  // "https://host[:port]"
};

struct WindowOptions {
    std::string label;
    PageSource page;
    std::string title = "Plovin";
    std::optional<double> width, height;          // inner size, logical pixels
    std::optional<double> min_width, min_height;  // minimum inner size
    std::optional<double> x, y;                   // position; unset = shell's choice
    bool centered = false;
    bool visible = true;
    bool focused = true;
    bool resizable = true;
    bool decorations = true;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool maximizable = true;
    bool minimizable = true;
    std::string user_agent;      // empty = the web view's default
    std::string data_directory;  // empty = the shell's default profile
    std::vector<std::string> init_scripts;  // run in the top frame before page scripts
    std::vector<FrameScript> frame_scripts;  // run in the frames of their origins only
    // Called with each address the page navigates to; false cancels the navigation.
    std::function<bool(const std::string& url)> navigation_hook;
    // Called, on the UI thread, once for each load of the window's document
    // that fails: an error status (400 and above; its body is not shown), a
    // body the view cannot show (not downloaded), a network failure, a load
    // left after its retries. Loads replaced by newer ones are not reported.
    std::function<void(const std::string& why)> load_failed;

    // Centred at `w` x `h`, which is also the smallest size it may take.
    void set_centered_size(double w, double h) {
        centered = true;
        width = min_width = w;
        height = min_height = h;
    }
};

// The asset path of an embedded page: "/" and the page without its query
// or fragment ("page.html?a=1" -> "/page.html").
inline std::string embedded_asset_path(std::string_view embedded) {
    return "/" + std::string(embedded.substr(0, embedded.find_first_of("?#")));
}

// The origin of embedded pages (served from the executable).
inline constexpr std::string_view embedded_origin = "plovin://app";
inline constexpr std::string_view embedded_scheme = "plovin";

// An origin whose pages may call commands, and the windows they may call from.
struct PageAccess {
    std::string origin;                 // "https://host[:port]", or embedded_origin
    std::vector<std::string> windows;   // labels
    std::vector<std::string> commands;  // empty: every command
};

// One file served to the pages ("/loading.html").
struct Asset {
    std::string_view path;
    std::string_view mime;
    std::string_view data;
};
using AssetLookup = std::function<const Asset*(std::string_view path)>;

// What the application hands the shell when it is built.
struct AppContext {
    std::string product_name = "Plovin";
    std::string version;
    std::string identifier;
    std::string icon;  // asset path of the window and tray icon
    std::vector<PageAccess> access;
    AssetLookup assets;
};

struct WindowBounds {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const WindowBounds&) const = default;
};

// Built-in page calls the shell answers itself (on the calling window only).
inline constexpr std::string_view builtin_prefix = "shell:";

// One command call from a page.
struct CommandCall {
    std::string name;
    Json args;           // the call's argument object (may be null)
    std::string window;  // label of the calling window
    std::string origin;  // page origin ("plovin://app" for embedded pages)
};

// The answer to a page call: resolves (ok) or rejects the page's Promise.
struct CommandReply {
    bool ok = true;
    Json value;
};

using ReplyFn = std::move_only_function<void(CommandReply)>;
// Receives every accepted page call; must call `reply` exactly once.
using CommandHandler = std::function<void(CommandCall call, ReplyFn reply)>;

struct TrayItem {
    std::string id;
    std::string text;
};

enum class TrayEventKind { item_clicked, double_click, left_click, right_click };
struct TrayEvent {
    TrayEventKind kind;
    std::string item_id;  // for item_clicked
};
using TrayHandler = std::function<void(const TrayEvent&)>;

enum class DialogKind { info, warning, error };

using Result = std::expected<void, std::string>;

class Shell {
public:
    virtual ~Shell() = default;

    // Takes the application context (access list, embedded assets, icon).
    // Called once before the first window opens.
    Result build(const AppContext& context) { return do_build(context); }

    // Windows. Operations on a label that has no window fail.
    Result open_window(const WindowOptions& options) { return do_open_window(options); }
    bool has_window(const std::string& label) { return do_has_window(label); }
    Result show(const std::string& label) { return do_show(label); }
    Result hide(const std::string& label) { return do_hide(label); }
    Result close(const std::string& label) { return do_close(label); }
    Result focus(const std::string& label) { return do_focus(label); }
    Result minimize(const std::string& label) { return do_minimize(label); }
    Result unminimize(const std::string& label) { return do_unminimize(label); }
    std::expected<bool, std::string> is_minimized(const std::string& label) { return do_is_minimized(label); }
    Result set_always_on_top(const std::string& label, bool on) { return do_set_always_on_top(label, on); }
    Result set_ignore_cursor_events(const std::string& label, bool on) { return do_set_ignore_cursor_events(label, on); }
    Result set_bounds(const std::string& label, const WindowBounds& b) { return do_set_bounds(label, b); }
    std::expected<WindowBounds, std::string> bounds(const std::string& label) { return do_bounds(label); }
    std::expected<bool, std::string> is_visible(const std::string& label) { return do_is_visible(label); }
    std::expected<bool, std::string> is_focused(const std::string& label) { return do_is_focused(label); }
    Result navigate(const std::string& label, const std::string& url) { return do_navigate(label, url); }
    Result open_devtools(const std::string& label) { return do_open_devtools(label); }
    Result close_devtools(const std::string& label) { return do_close_devtools(label); }
    std::expected<bool, std::string> is_devtools_open(const std::string& label) { return do_is_devtools_open(label); }
    // Physical pixels per logical pixel of the window's screen.
    std::expected<double, std::string> scale_factor(const std::string& label) { return do_scale_factor(label); }
    // The platform handle of the window (X11 window id on Linux), 0 if none.
    std::uint64_t native_handle(const std::string& label) { return do_native_handle(label); }

    // Pushes a named event with a JSON payload to the page of window `label`.
    Result emit(const std::string& label, const std::string& event, const Json& payload) {
        return do_emit(label, event, payload);
    }

    // Page calls that passed the origin and window checks reach `handler`.
    void set_command_handler(CommandHandler handler) { do_set_command_handler(std::move(handler)); }

    // Blocking message dialog, owned by `owner` when given and present.
    void message_dialog(const std::string& title, const std::string& text, DialogKind kind,
                        const std::optional<std::string>& owner) {
        do_message_dialog(title, text, kind, owner);
    }
    // Blocking Yes/No question; true for Yes.
    bool ask_dialog(const std::string& title, const std::string& text, const std::optional<std::string>& owner) {
        return do_ask_dialog(title, text, owner);
    }

    void set_tray(const std::vector<TrayItem>& items, TrayHandler handler) {
        do_set_tray(items, std::move(handler));
    }

    // Runs `fn` on the UI thread (at once when already there).
    void dispatch(std::function<void()> fn) { do_dispatch(std::move(fn)); }

    // Runs the event loop on the calling (main) thread until exit; returns the exit code.
    int run() { return do_run(); }
    // Ends the application: windows and tray go, the event loop returns `code`.
    void exit(int code) { do_exit(code); }

private:
    virtual Result do_build(const AppContext&) = 0;
    virtual Result do_open_window(const WindowOptions&) = 0;
    virtual bool do_has_window(const std::string&) = 0;
    virtual Result do_show(const std::string&) = 0;
    virtual Result do_hide(const std::string&) = 0;
    virtual Result do_close(const std::string&) = 0;
    virtual Result do_focus(const std::string&) = 0;
    virtual Result do_minimize(const std::string&) = 0;
    virtual Result do_unminimize(const std::string&) = 0;
    virtual std::expected<bool, std::string> do_is_minimized(const std::string&) = 0;
    virtual Result do_set_always_on_top(const std::string&, bool) = 0;
    virtual Result do_set_ignore_cursor_events(const std::string&, bool) = 0;
    virtual Result do_set_bounds(const std::string&, const WindowBounds&) = 0;
    virtual std::expected<WindowBounds, std::string> do_bounds(const std::string&) = 0;
    virtual std::expected<bool, std::string> do_is_visible(const std::string&) = 0;
    virtual std::expected<bool, std::string> do_is_focused(const std::string&) = 0;
    virtual Result do_navigate(const std::string&, const std::string&) = 0;
    virtual Result do_open_devtools(const std::string&) = 0;
    virtual Result do_close_devtools(const std::string&) = 0;
    virtual std::expected<bool, std::string> do_is_devtools_open(const std::string&) = 0;
    virtual std::uint64_t do_native_handle(const std::string&) = 0;
    virtual std::expected<double, std::string> do_scale_factor(const std::string&) = 0;
    virtual Result do_emit(const std::string&, const std::string&, const Json&) = 0;
    virtual void do_set_command_handler(CommandHandler) = 0;
    virtual void do_message_dialog(const std::string&, const std::string&, DialogKind,
                                   const std::optional<std::string>&) = 0;
    virtual bool do_ask_dialog(const std::string&, const std::string&, const std::optional<std::string>&) = 0;
    virtual void do_set_tray(const std::vector<TrayItem>&, TrayHandler) = 0;
    virtual void do_dispatch(std::function<void()>) = 0;
    virtual int do_run() = 0;
    virtual void do_exit(int) = 0;
};

// The process's shell, installed once by the process entry (or by a test).
Shell& current_shell();
void install_shell(std::shared_ptr<Shell> shell);
bool shell_installed();

}  // namespace plovin::shell
