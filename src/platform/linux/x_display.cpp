#include "platform/linux/x_display.hpp"

#include <mutex>
#include <set>

namespace plovin::platform::x11 {

namespace {

std::mutex x_mutex;
std::set<Display*> our_displays;  // guarded by x_mutex
XErrorHandler previous_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
    {
        std::lock_guard lock(x_mutex);
        if (our_displays.contains(display)) return 0;
    }
    return previous_handler ? previous_handler(display, event) : 0;
}

}  // namespace

Display* open_own_display() {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return nullptr;
    std::lock_guard lock(x_mutex);
    our_displays.insert(d);
    static std::once_flag installed;
    std::call_once(installed, [] { previous_handler = XSetErrorHandler(on_x_error); });
    return d;
}

void close_own_display(Display* display) {
    if (display == nullptr) return;
    XCloseDisplay(display);
    std::lock_guard lock(x_mutex);
    our_displays.erase(display);
}

}  // namespace plovin::platform::x11
