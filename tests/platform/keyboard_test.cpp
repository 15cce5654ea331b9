#include "platform/keyboard.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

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

using Opener = std::expected<std::unique_ptr<KeySource>, std::string> (*)();

struct Case {
    KeySym sym;
    std::size_t vk;
    std::size_t neutral;  // side-neutral code that follows it, or 0
};

// Tests run at once on one display: each one presses keys of its own.
template <std::size_t N>
void reads_faked_keys(Opener open, const Case (&cases)[N]) {
    auto source = open();
    ASSERT_TRUE(source.has_value()) << source.error();
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);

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

TEST(X11KeySource, ReadsFakedKeysAsVirtualKeyCodes) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
    const Case cases[] = {
        {XK_a, 0x41, 0}, {XK_5, 0x35, 0}, {XK_F12, 0x7B, 0}, {XK_Shift_L, 0xA0, 0x10},
        {XK_Control_R, 0xA3, 0x11}, {XK_Return, 0x0D, 0}, {XK_bracketleft, 0xDB, 0},
    };
    reads_faked_keys(&open_key_source, cases);
}

// The keymap poll, the form taken where the server has no XInput2.
TEST(X11KeySource, PolledFormReadsFakedKeysAsVirtualKeyCodes) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
    const Case cases[] = {
        {XK_b, 0x42, 0}, {XK_6, 0x36, 0}, {XK_F11, 0x7A, 0}, {XK_Shift_R, 0xA1, 0x10},
        {XK_Control_L, 0xA2, 0x11}, {XK_Tab, 0x09, 0}, {XK_bracketright, 0xDD, 0},
    };
    reads_faked_keys(&open_polled_key_source, cases);
}

// A display connection that presses keys through XTest.
class FakeKeyboard {
public:
    FakeKeyboard() : display_(XOpenDisplay(nullptr)) {}
    ~FakeKeyboard() {
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }
    KeyCode code(KeySym sym) const { return XKeysymToKeycode(display_, sym); }
    // Sends the key changes and waits until the server has taken them.
    void send(std::initializer_list<std::pair<KeyCode, bool>> changes) {
        for (auto [code, down] : changes) XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
        XSync(display_, False);
    }

private:
    Display* display_;
};

// The changes of `vk` from `before`, read after each wait, until `count`
// were seen. A watchdog wakes the wait at the deadline, so a missed change
// fails the test instead of leaving it waiting.
std::vector<bool> changes_of(KeySource& source, std::size_t vk, bool before, std::size_t count) {
    std::vector<bool> seen;
    bool last = before;
    std::mutex mutex;
    std::condition_variable finished_cv;
    bool finished = false;
    std::atomic<bool> late{false};
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!finished_cv.wait_for(lock, std::chrono::seconds(30), [&] { return finished; })) {
            late = true;
            source.wake();
        }
    });
    while (seen.size() < count && !late) {
        source.wait(std::chrono::milliseconds(10));
        const bool now = source.read()[vk];
        if (now != last) seen.push_back(now);
        last = now;
    }
    {
        std::lock_guard lock(mutex);
        finished = true;
    }
    finished_cv.notify_all();
    watchdog.join();
    return seen;
}

// The server's raw key events, as Xvfb has XInput2: nothing is polled, so a
// press and its release sent together are both seen, in order.
TEST(X11KeySource, KeyEventsKeepATapAndAKeyHeldAtTheStart) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
    FakeKeyboard keyboard;
    ASSERT_TRUE(keyboard.ok());
    const KeyCode held = keyboard.code(XK_F5), tapped = keyboard.code(XK_F6);
    ASSERT_NE(held, 0);
    ASSERT_NE(tapped, 0);

    keyboard.send({{held, true}});
    auto source = open_key_source();
    ASSERT_TRUE(source.has_value()) << source.error();
    (*source)->wait(std::chrono::milliseconds(10));
    EXPECT_TRUE((*source)->read()[0x74]) << "F5 held across the start";

    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        keyboard.send({{tapped, true}, {tapped, false}});
        EXPECT_EQ(changes_of(**source, 0x75, false, 2), (std::vector<bool>{true, false}));
    }
    keyboard.send({{held, false}});
    EXPECT_EQ(changes_of(**source, 0x74, true, 1), std::vector<bool>{false});
}

TEST(X11KeySource, WakeEndsAWaitWithoutKeys) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
    auto source = open_key_source();
    ASSERT_TRUE(source.has_value()) << source.error();
    KeySource& keys = **source;
    keys.wait(std::chrono::milliseconds(10));  // the start's reading
    keys.read();
    auto waited = std::async(std::launch::async, [&] { keys.wait(std::chrono::milliseconds(10)); });
    keys.wake();
    const bool ended = waited.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(ended);
    if (!ended) {
        // A key change ends the wait, so the test itself ends.
        FakeKeyboard keyboard;
        keyboard.send({{keyboard.code(XK_F6), true}, {keyboard.code(XK_F6), false}});
    }
}

}  // namespace
}  // namespace plovin::platform
