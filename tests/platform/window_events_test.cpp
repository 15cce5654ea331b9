// The X11 watcher on a private desktop, with and without a window manager:
// the events the game-window tracker lives on, each once, while what other
// windows do is not reported.
#include "platform/window_events.hpp"

#include <gtest/gtest.h>

#include "support/game_window.hpp"
#include "support/scoped_env.hpp"
#include "support/x_desktop.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace plovin::platform {

void PrintTo(const WindowEvent& e, std::ostream* os) {
    static const char* names[] = {"foreground", "minimize_end", "location_change", "destroy", "name_change", "poll"};
    *os << names[static_cast<int>(e.kind)] << " " << e.window;
}

namespace {

using namespace std::chrono_literals;
using plovin::testing::GameWindow;
using plovin::testing::XDesktop;
using plovin::testing::XDesktopOptions;
using K = WindowEventKind;

// What the sink was given, read from a cursor on.
class Seen {
public:
    WindowEventSink sink() {
        return [this](const WindowEvent& e) {
            std::lock_guard lock(mutex_);
            events_.push_back(e);
            changed_.notify_all();
        };
    }
    // The next event after the cursor, which moves past it.
    std::optional<WindowEvent> next() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 60s, [&] { return events_.size() > cursor_; })) return std::nullopt;
        return events_[cursor_++];
    }
    // Whether an event `is` accepts comes after the cursor; the cursor
    // moves past it.
    template <class Is>
    bool arrives_if(Is is) {
        for (;;) {
            auto e = next();
            if (!e) return false;
            if (is(*e)) return true;
        }
    }
    // An activation is seen by an event or by the tick, whichever reads the
    // new active window first.
    static bool activation(const WindowEvent& e) { return e.kind == K::foreground || e.kind == K::poll; }
    bool arrives(const WindowEvent& wanted) {
        return arrives_if([&](const WindowEvent& e) {
            return e == wanted || (wanted.kind == K::foreground && activation(e) && e.window == wanted.window);
        });
    }
    std::vector<WindowEvent> since(std::size_t from) {
        std::lock_guard lock(mutex_);
        return {events_.begin() + static_cast<std::ptrdiff_t>(std::min(from, events_.size())), events_.end()};
    }
    std::size_t cursor() {
        std::lock_guard lock(mutex_);
        return cursor_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<WindowEvent> events_;
    std::size_t cursor_ = 0;
};

TEST(WindowWatcherOnX11, ReportsTheFollowedWindowAndTheActiveOne) {
    for (const bool wm : {true, false}) {
        SCOPED_TRACE(wm ? "openbox" : "no window manager");
        XDesktopOptions options;
        options.window_manager = wm;
        auto desktop = XDesktop::start(options);
        ASSERT_TRUE(desktop) << desktop.error();
        plovin::testing::ScopedEnv display("DISPLAY", (*desktop)->display());
        GameWindow game((*desktop)->display(), "Watched Game");
        GameWindow other((*desktop)->display(), "Other Window", "300x200", "700,500");
        ASSERT_TRUE(game.ready()) << "game";
        ASSERT_TRUE(other.ready()) << "other";
        const WindowId g = game.xid(), o = other.xid();

        auto windows = open_window_system();
        ASSERT_TRUE(windows) << windows.error();
        // The other window in front before the watcher starts.
        ASSERT_TRUE(other.command("activate"));
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while ((*windows)->active_window() != o && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ((*windows)->active_window(), o);
        Seen seen;
        auto watcher = (*windows)->watch(seen.sink(), WatchOptions{20ms});
        ASSERT_TRUE(watcher) << watcher.error();
        // Once followed, its bounds are to be read again.
        (*watcher)->follow(g);
        EXPECT_EQ(seen.next(), (WindowEvent{K::location_change, g}));

        ASSERT_TRUE(game.command("activate"));
        EXPECT_TRUE(seen.arrives({K::foreground, g}));
        ASSERT_TRUE(other.command("activate"));
        EXPECT_TRUE(seen.arrives({K::foreground, o}));
        ASSERT_TRUE(game.command("activate"));
        EXPECT_TRUE(seen.arrives({K::foreground, g}));

        // Another window's move and rename: nothing; the game's next.
        ASSERT_TRUE(other.command("move 650 450"));
        ASSERT_TRUE(other.command("title Renamed Other"));
        ASSERT_TRUE(game.command("move 200 150"));
        EXPECT_EQ(seen.next(), (WindowEvent{K::location_change, g}));
        ASSERT_TRUE(game.command("resize 700 500"));
        EXPECT_TRUE(seen.arrives({K::location_change, g}));
        ASSERT_TRUE(game.command("title Watched Game 2"));
        EXPECT_TRUE(seen.arrives({K::name_change, g}));

        if (wm) {
            // Restored once the watcher has seen it minimised (the focus
            // then goes elsewhere).
            ASSERT_TRUE(game.command("minimize"));
            EXPECT_TRUE(seen.arrives_if([&](const WindowEvent& e) { return Seen::activation(e) && e.window != g; }));
            ASSERT_TRUE(game.command("restore"));
            EXPECT_TRUE(seen.arrives({K::minimize_end, g}));
        }

        // Destroyed: reported once (following the other window then gives
        // a marker: what the destroy brought has been read by then).
        const std::size_t before = seen.cursor();
        ASSERT_TRUE(game.command("destroy"));
        EXPECT_TRUE(seen.arrives({K::destroy, g}));
        (*watcher)->follow(o);
        EXPECT_TRUE(seen.arrives({K::location_change, o}));
        const auto after = seen.since(before);
        EXPECT_EQ(std::ranges::count_if(after, [](const WindowEvent& e) { return e.kind == K::destroy; }), 1);
        watcher->reset();
    }
}

}  // namespace
}  // namespace plovin::platform
