// Watches an X display for top-level windows being mapped, for end-to-end
// tests and benchmarks (Xvfb has no window manager: top-level windows are
// children of the root).
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace plovin::testing {

struct MappedWindow {
    Window id = 0;
    int width = 0;
    int height = 0;
    std::chrono::steady_clock::time_point at;
};

class XMapWatcher {
public:
    XMapWatcher() {
        // Windows of other programs on the display may go away between an
        // event and a query about them: such errors are expected, and Xlib's
        // default handler would end the process.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        display_ = XOpenDisplay(nullptr);
        if (display_) XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
        if (display_) XSync(display_, False);
    }
    ~XMapWatcher() {
        if (display_) XCloseDisplay(display_);
    }
    XMapWatcher(const XMapWatcher&) = delete;
    XMapWatcher& operator=(const XMapWatcher&) = delete;

    bool ok() const { return display_ != nullptr; }

    // Waits for a top-level window of exactly `width` x `height` to be mapped.
    std::optional<MappedWindow> wait_for_map(int width, int height, std::chrono::steady_clock::time_point deadline) {
        if (!display_) return std::nullopt;
        for (;;) {
            while (XPending(display_) > 0) {
                XEvent ev;
                XNextEvent(display_, &ev);
                if (ev.type != MapNotify) continue;
                const auto at = std::chrono::steady_clock::now();
                XWindowAttributes attrs;
                if (XGetWindowAttributes(display_, ev.xmap.window, &attrs) == 0) continue;
                if (attrs.width == width && attrs.height == height)
                    return MappedWindow{ev.xmap.window, attrs.width, attrs.height, at};
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100)));
        }
    }

    // A mapped window (top-level or below) whose _NET_WM_NAME or WM_NAME is
    // `name`, or 0; with `pid`, only one that process made (_NET_WM_PID).
    Window find_by_name(const std::string& name, long pid = 0) {
        if (!display_) return 0;
        return find_below(DefaultRootWindow(display_), name, pid);
    }

    // Focuses `window` and presses and releases `keysym` through XTest.
    void press_key(Window window, KeySym keysym) {
        if (!display_) return;
        XSetInputFocus(display_, window, RevertToParent, CurrentTime);
        const KeyCode code = XKeysymToKeycode(display_, keysym);
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, False, CurrentTime);
        XSync(display_, False);
    }

private:
    std::string name_of(Window w) {
        const Atom net_name = XInternAtom(display_, "_NET_WM_NAME", False);
        const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::string out;
        if (XGetWindowProperty(display_, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
                Success &&
            data) {
            out.assign(reinterpret_cast<char*>(data), count);
            XFree(data);
            if (!out.empty()) return out;
        }
        char* legacy = nullptr;
        if (XFetchName(display_, w, &legacy) && legacy) {
            out = legacy;
            XFree(legacy);
        }
        return out;
    }

    long pid_of(Window w) {
        const Atom net_pid = XInternAtom(display_, "_NET_WM_PID", False);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        long pid = 0;
        if (XGetWindowProperty(display_, w, net_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
                Success &&
            data) {
            if (count == 1 && format == 32) pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
            XFree(data);
        }
        return pid;
    }

    Window find_below(Window parent, const std::string& name, long pid) {
        Window root = 0, up = 0, *children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(display_, parent, &root, &up, &children, &n)) return 0;
        std::vector<Window> kids(children, children + n);
        if (children) XFree(children);
        for (Window w : kids) {
            XWindowAttributes attrs;
            if (XGetWindowAttributes(display_, w, &attrs) && attrs.map_state == IsViewable && name_of(w) == name &&
                (pid == 0 || pid_of(w) == pid))
                return w;
            if (Window found = find_below(w, name, pid)) return found;
        }
        return 0;
    }

    Display* display_ = nullptr;
};

// Finds the dialog titled `title` that `run` (a PlovinRun) shows and presses
// Return on it until the run ends; its exit code, or nothing when no such
// dialog came or the run did not end within `timeout`.
template <class Run>
std::optional<int> dismiss_dialog(Run& run, const std::string& title, std::chrono::seconds timeout) {
    XMapWatcher watcher;
    if (!watcher.ok()) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Window dialog = 0;
    while (dialog == 0 && std::chrono::steady_clock::now() < deadline && run.running()) {
        dialog = watcher.find_by_name(title, run.pid());
        if (dialog == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (dialog == 0) return std::nullopt;
    std::optional<int> code;
    while (!code && std::chrono::steady_clock::now() < deadline) {
        watcher.press_key(dialog, XK_Return);
        code = run.wait_exit(std::chrono::seconds(2));
    }
    return code;
}

}  // namespace plovin::testing
