#include "platform/linux/x_display.hpp"

#include <mutex>
#include <set>

namespace plovin::platform::x11 {

namespace {

struct OwnDisplays {
    std::mutex mutex;
    std::set<Display*> displays;  // guarded by mutex
    XErrorHandler previous_handler = nullptr;
};

// Never destroyed: a static object holding one of these connections (the
// overlay's desktop) closes it while the process exits, when a static
// registry here may be gone already; X errors may come until the very end.
OwnDisplays& own() {
    static auto* displays = new OwnDisplays;
    return *displays;
}

int on_x_error(Display* display, XErrorEvent* event) {
    XErrorHandler previous = nullptr;
    {
        std::lock_guard lock(own().mutex);
        if (own().displays.contains(display)) return 0;
        previous = own().previous_handler;
    }
    return previous ? previous(display, event) : 0;
}

}  // namespace

Display* open_own_display() {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return nullptr;
    std::lock_guard lock(own().mutex);
    own().displays.insert(d);
    static std::once_flag installed;
    std::call_once(installed, [] { own().previous_handler = XSetErrorHandler(on_x_error); });
    return d;
}

void close_own_display(Display* display) {
    if (display == nullptr) return;
    XCloseDisplay(display);
    std::lock_guard lock(own().mutex);
    own().displays.erase(display);
}

}  // namespace plovin::platform::x11
