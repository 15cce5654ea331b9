#include "platform/keyboard.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace plovin::platform {
namespace {

// Waits until bit `vk` of the source's reading is `down`.
bool wait_key(KeySource& source, std::size_t vk, bool down) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (source.read()[vk] == down) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(X11KeySource, ReadsFakedKeysAsVirtualKeyCodes) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
    auto source = open_key_source();
    ASSERT_TRUE(source.has_value()) << source.error();
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);

    struct Case {
        KeySym sym;
        std::size_t vk;
        std::size_t neutral;  // side-neutral code that follows it, or 0
    };
    const Case cases[] = {
        {XK_a, 0x41, 0}, {XK_5, 0x35, 0}, {XK_F12, 0x7B, 0}, {XK_Shift_L, 0xA0, 0x10},
        {XK_Control_R, 0xA3, 0x11}, {XK_Return, 0x0D, 0}, {XK_bracketleft, 0xDB, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vk);
        const KeyCode code = XKeysymToKeycode(display, c.sym);
        if (code == 0) continue;  // not in this keymap
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        XFlush(display);
        EXPECT_TRUE(wait_key(**source, c.vk, true));
        if (c.neutral != 0) {
            EXPECT_TRUE((*source)->read()[c.neutral]);
        }
        XTestFakeKeyEvent(display, code, False, CurrentTime);
        XFlush(display);
        EXPECT_TRUE(wait_key(**source, c.vk, false));
    }
    XCloseDisplay(display);
}

}  // namespace
}  // namespace plovin::platform
