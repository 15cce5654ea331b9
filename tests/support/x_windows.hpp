// Watches an X display for top-level windows being mapped, for end-to-end
// tests and benchmarks (Xvfb has no window manager: top-level windows are
// children of the root).
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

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

private:
    Display* display_ = nullptr;
};

}  // namespace plovin::testing
