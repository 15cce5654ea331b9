// A real X11 window made by a test: title, pid and class set the way
// applications set them, mapped and waited for. Include it after gtest.
#pragma once

#include <sys/select.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace plovin::test_support {

class XTestDisplay {
public:
    XTestDisplay() {
        if (std::getenv("DISPLAY")) display_ = XOpenDisplay(nullptr);
    }
    ~XTestDisplay() {
        if (display_) XCloseDisplay(display_);
    }
    XTestDisplay(const XTestDisplay&) = delete;
    XTestDisplay& operator=(const XTestDisplay&) = delete;

    Display* get() const { return display_; }

    // A window under `parent` (the root when 0) with the given title and
    // pid; mapped when `map` is true, in which case it waits (up to 30 s)
    // until the server reports it mapped.
    Window create(const std::string& title, std::uint32_t pid, bool map, Window parent = 0) {
        if (parent == 0) parent = DefaultRootWindow(display_);
        Window w = XCreateSimpleWindow(display_, parent, 10, 10, 120, 80, 0, 0, 0);
        XSelectInput(display_, w, StructureNotifyMask);
        const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
        XChangeProperty(display_, w, XInternAtom(display_, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
        if (pid != 0) {
            const unsigned long value = pid;
            XChangeProperty(display_, w, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
        }
        XClassHint hint{const_cast<char*>("plovin-test"), const_cast<char*>("PlovinTest")};
        XSetClassHint(display_, w, &hint);
        if (map) {
            XMapWindow(display_, w);
            wait_mapped(w);
        }
        XSync(display_, False);
        return w;
    }

private:
    void wait_mapped(Window w) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        XFlush(display_);
        while (std::chrono::steady_clock::now() < deadline) {
            XEvent event;
            if (XCheckTypedWindowEvent(display_, w, MapNotify, &event)) return;
            // Wait for the connection to become readable rather than spin.
            fd_set fds;
            FD_ZERO(&fds);
            FD_SET(ConnectionNumber(display_), &fds);
            timeval tv{0, 100000};
            select(ConnectionNumber(display_) + 1, &fds, nullptr, nullptr, &tv);
        }
    }

    Display* display_ = nullptr;
};

}  // namespace plovin::test_support

// Xlib's macros that clash with the test framework's names.
#undef None
#undef Bool
#undef Status
