// Following the desktop's windows: which window is active, where a window's
// client area lies, its title and process, and a watcher that reports
// activation, restoring, moves, destruction and renames as they happen.
//
// Linux form (X11): the active window is the root's _NET_ACTIVE_WINDOW (a
// client window, as the shell's native handles are), or without a window
// manager the top-level window holding the input focus. The watcher runs on
// a thread of its own with its own display connection, waiting in poll() on
// that connection and an eventfd (its stop); it reads _NET_ACTIVE_WINDOW
// changes on the root, WM_STATE and _NET_WM_NAME / WM_NAME on each client of
// _NET_CLIENT_LIST (the root's children without a window manager),
// ConfigureNotify (real and synthetic) and DestroyNotify of the followed
// window only, and re-reads the active window on every tick while the root
// has no _NET_ACTIVE_WINDOW (whose changes come as events). Other windows'
// moves never reach it while a window manager keeps a client list: with one,
// it sleeps until something that can matter happens.
#pragma once

#include "platform/windows.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plovin::platform {

// A window's client area in screen pixels.
struct ClientArea {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const ClientArea&) const = default;
};

enum class WindowEventKind {
    foreground,       // another window became the active one
    minimize_end,     // a client went from minimised back to normal
    location_change,  // the followed window moved or changed size
    destroy,          // the followed window was destroyed
    name_change,      // the active window's title changed
    poll,             // a tick found the active window changed unannounced
};

struct WindowEvent {
    WindowEventKind kind = WindowEventKind::poll;
    WindowId window = 0;  // 0: no window (nothing is active)
    bool operator==(const WindowEvent&) const = default;
};

// Called on the watcher's thread; it must return quickly.
using WindowEventSink = std::function<void(const WindowEvent&)>;

struct WatchOptions {
    // How often the active window is read while no window manager announces it.
    std::chrono::milliseconds tick{83};
};

// A running watcher. It reports only what can matter: activations that
// change the active window, renames of the active window, and moves and the
// destruction of the followed window; the moves found together in one read
// of the connection count once. Destroying it stops and joins its thread.
class WindowWatcher {
public:
    virtual ~WindowWatcher() = default;
    // The window whose moves and destruction are reported (0: none). Once
    // they are, one location_change of it follows (a move made before went
    // unseen).
    virtual void follow(WindowId window) = 0;
};

class WindowSystem {
public:
    virtual ~WindowSystem() = default;
    // The active window; 0 when none is.
    virtual WindowId active_window() = 0;
    // The title: _NET_WM_NAME (which must be valid UTF-8), else WM_NAME,
    // else empty. Fails for a window that is gone or a title that is not
    // valid text.
    virtual std::expected<std::string, std::string> window_title(WindowId window) = 0;
    virtual bool window_exists(WindowId window) = 0;
    // Whether the window stopped answering (never, on X11).
    virtual bool is_hung(WindowId window) = 0;
    virtual std::expected<ClientArea, std::string> client_area(WindowId window) = 0;
    // The window's _NET_WM_PID; 0 when it names none.
    virtual std::uint32_t window_pid(WindowId window) = 0;
    // Asks for the window to become the active one; false when the request
    // could not be made.
    virtual bool activate(WindowId window) = 0;
    virtual std::expected<std::vector<WindowInfo>, std::string> top_level_windows() = 0;
    virtual std::expected<std::vector<WindowInfo>, std::string> child_windows(WindowId parent) = 0;
    virtual std::optional<std::string> process_image(std::uint32_t pid) = 0;
    // Starts a watcher; fails when its thread or connection cannot start.
    virtual std::expected<std::unique_ptr<WindowWatcher>, std::string> watch(WindowEventSink sink,
                                                                             WatchOptions options) = 0;
};

// The desktop's window system; fails when no display can be opened.
std::expected<std::shared_ptr<WindowSystem>, std::string> open_window_system();

}  // namespace plovin::platform
