// The game-window tracker against a fake desktop: which window it attaches,
// and which status messages each desktop event gives.
#include "services/float_controller_window/float_window_tracker.hpp"

#include "runtime/log.hpp"
#include "runtime/retry.hpp"
#include "shell/headless.hpp"
#include "support/overlay_fixture.hpp"

#include <gtest/gtest.h>

namespace plovin::services::float_controller_window {
namespace {

using namespace std::chrono_literals;
using platform::ClientArea;
using platform::WindowEvent;
using platform::WindowEventKind;
using testing::FakeWindow;
using testing::FakeWindowSystem;
using testing::StatusRecorder;

// Ids the fake desktop knows the windows by. They differ so that an event naming one window cannot
// be taken for an event of another.
constexpr WindowId kGame = 0x100;
constexpr WindowId kOther = 0x200;
constexpr WindowId kThird = 0x300;
const ClientArea kGameArea{10, 20, 800, 600};

Json bounds(const ClientArea& a) { return bounds_json(a); }
// The data expected with "attach" and with the "focus" right after it. A later "focus" leaves out
// has_access, so the steps that expect one build their own object instead of calling this.
Json attach_data(const ClientArea& a) {
    return Json{{"is_fullscreen", -1}, {"has_access", false}, {"bounds", bounds(a)}};
}
// Without `data` the message still has the key, with the value null. "blur" and "detach" are
// compared in that form, so a message lacking the key would not be equal.
Json message(const char* status, Json data = nullptr) { return Json{{"status", status}, {"data", std::move(data)}}; }

class TrackerTest : public ::testing::Test {
protected:
    // Also called by hand between table cases, so it must build everything anew: a fresh fake
    // desktop, the overlay reset onto it, and a new recorder whose message count starts from zero.
    void SetUp() override {
        shell::install_shell(std::make_shared<shell::HeadlessShell>());
        desktop_ = std::make_shared<FakeWindowSystem>();
        testing::reset_overlay(desktop_);
        recorder_.emplace();
    }
    void TearDown() override {
        {
            // The lock is held only for the stop. The inner scope releases it before the wait
            // below, so a tracker that needs the record in order to end is not blocked by this
            // thread.
            auto state = float_tracker_state().lock_blocking();
            float_tracker_stop(*state);
        }
        // No handle exists when a test has started no tracker, as in the first pass of the table
        // test, which tears down before its first start. A tracker that has already ended passes
        // at once.
        if (tracker_.valid()) {
            EXPECT_TRUE(wait_ended(tracker_)) << "the tracker did not end";
        }
        recorder_.reset();
    }

    // Opens the record for `title` (and `pid`) and starts the tracker.
    void start(std::string title, std::optional<std::uint32_t> pid = std::nullopt) {
        {
            // The target is written before the tracker is spawned, so its first look already knows
            // what to search for. The scope ends the lock before the spawn.
            auto state = float_tracker_state().lock_blocking();
            state->open = true;
            state->target_title = std::move(title);
            state->target_pid = pid;
        }
        // Counted before the spawn and compared with ">", because a test may start twice on one
        // desktop. With one watcher already started the wait needs a second; waiting for "at least
        // one" would be met by the old tracker's.
        const int before = desktop_->watchers_started();
        tracker_ = runtime::spawn(float_window_tracker(app::AppHandle{"main"}));
        ASSERT_TRUE(wait_until([&] { return desktop_->watchers_started() > before; })) << "no watcher";
        // Running: it has looked at the window in front.
        ASSERT_TRUE(wait_until([&] { return float_tracker_state().lock_blocking()->last_foreground.has_value(); }));
    }

    // Takes the handle as an argument, since a test may wait for an earlier tracker after
    // `tracker_` has moved on to a newer one.
    static bool wait_ended(const runtime::JoinHandle<void>& handle) {
        return wait_until([&] { return handle.finished(); });
    }
    // Polls `f` about once a millisecond and returns as soon as it holds. `f` is tried before the
    // deadline is looked at, so it runs at least once. The long timeout costs time only when a
    // test fails.
    template <class F>
    static bool wait_until(F f, std::chrono::seconds timeout = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!f()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // Hands one event to the running watcher and fails the test if the desktop does not accept it.
    // It returns void because ASSERT_TRUE can only be used in a function that does.
    void deliver(WindowEventKind kind, WindowId w) { ASSERT_TRUE(desktop_->deliver({kind, w})); }

    // Gives the messages recorded since SetUp, in order, not just the newest. `n` is what to wait
    // for, not a promise about the size, so callers check the size or use at() before relying on
    // an index.
    std::vector<Json> wait(std::size_t n) { return recorder_->wait(n); }

    std::shared_ptr<FakeWindowSystem> desktop_;
    // Optional so that SetUp can build a new one and TearDown can drop it while the fixture itself
    // lives on.
    std::optional<StatusRecorder> recorder_;
    // The tracker started last. TearDown waits for it, so it does not run on into the next case
    // with that case's desktop.
    runtime::JoinHandle<void> tracker_;
};

// Which window the tracker attaches. After the candidate has come to the
// front, a window that always qualifies comes to the front too: its "attach"
// shows that the candidate was refused; a "blur" that the candidate was taken.
TEST_F(TrackerTest, AttachesOnlyTheWindowWithTheExactTitle) {
    // One row: the title and process sought, the window tried first, and whether it is to be
    // taken. An empty `target_pid` means the search goes by title alone.
    struct Case {
        const char* name;
        std::string target_title;
        FakeWindow candidate;
        std::optional<std::uint32_t> target_pid;
        bool attaches;
    };
    // Differs from kGameArea in all four numbers, so the bounds in a message tell which of the two
    // windows was attached, even where both have the same title.
    const ClientArea c_area{1, 2, 300, 200};
    const Case cases[] = {
        {"same title", "Game", {.id = kOther, .title = std::string("Game"), .area = c_area, .pid = 5}, {}, true},
        {"other letter case", "Game", {.id = kOther, .title = std::string("game"), .area = c_area, .pid = 5}, {}, false},
        {"title with a blank more", "Game", {.id = kOther, .title = std::string("Game "), .area = c_area}, {}, false},
        {"empty title, title sought", "Game", {.id = kOther, .title = std::string(""), .area = c_area}, {}, false},
        {"empty title, empty title sought", "", {.id = kOther, .title = std::string(""), .area = c_area}, {}, true},
        {"unreadable title", "Game",
         {.id = kOther, .title = std::unexpected(std::string("not UTF-8")), .area = c_area}, {}, false},
        {"hung window", "Game", {.id = kOther, .title = std::string("Game"), .area = c_area, .hung = true}, {}, false},
        {"bounds unreadable", "Game",
         {.id = kOther, .title = std::string("Game"), .area = std::unexpected(std::string("gone"))}, {}, false},
        {"process found: its window", "Game", {.id = kOther, .title = std::string("Game"), .area = c_area, .pid = 5},
         5u, true},
        {"process found: a namesake of another process", "Game",
         {.id = kOther, .title = std::string("Game"), .area = c_area, .pid = 6}, 5u, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The test framework has already run SetUp once before the body, so a pass first undoes
        // the previous setup and then makes its own. The framework's final TearDown ends the last
        // row.
        TearDown();
        SetUp();
        desktop_->add(c.candidate);
        // Bears the sought title and process 5, the only process id any row asks for, so it
        // qualifies in the rows with a process as well as in those without.
        desktop_->add({.id = kGame, .title = c.target_title, .area = kGameArea, .pid = 5});
        start(c.target_title, c.target_pid);
        deliver(WindowEventKind::foreground, kOther);
        deliver(WindowEventKind::foreground, kGame);
        const auto got = wait(2);
        ASSERT_GE(got.size(), 2u);
        if (c.attaches) {
            EXPECT_EQ(got[0], message("attach", attach_data(c_area)));
            EXPECT_EQ(got[1], message("focus", attach_data(c_area)));
            // kGame qualifies too, but a window is already attached. The tracker does not switch
            // to the second match; it only reports that the attached window lost the front.
            EXPECT_EQ(wait(3).at(2), message("blur"));
        } else {
            EXPECT_EQ(got[0], message("attach", attach_data(kGameArea)));
            EXPECT_EQ(got[1], message("focus", attach_data(kGameArea)));
        }
    }
}

// The life of an attached game window, event by event.
TEST_F(TrackerTest, FollowsTheGameWindowFromAttachToDetach) {
    desktop_->add({.id = kGame, .title = std::string("Game"), .area = kGameArea, .pid = 5});
    desktop_->add({.id = kOther, .title = std::string("Editor"), .area = ClientArea{0, 0, 50, 50}});
    desktop_->add({.id = kThird, .title = std::string("Shell"), .area = ClientArea{0, 0, 60, 60}});
    // Set before the start, so the tracker finds the game by looking and no foreground event is
    // needed.
    desktop_->set_active(kGame);
    start("Game");
    // In front at the start: attached at once.
    EXPECT_EQ(wait(2), (std::vector<Json>{message("attach", attach_data(kGameArea)),
                                          message("focus", attach_data(kGameArea))}));
    // The steps below deliver moves and the destruction of this window, so the test first waits
    // until the desktop reports it as followed.
    EXPECT_TRUE(desktop_->wait_followed(kGame));

    // `before` changes the fake desktop ahead of the event. An empty `publishes` is checked by the
    // next step that has one: a second "blur" from the third window would be message 4, where
    // "focus" is expected.
    struct Step {
        const char* name;
        WindowEventKind kind;
        WindowId window;
        std::function<void()> before = {};
        std::optional<Json> publishes = {};  // nothing when the next step's message comes first
    };
    const ClientArea moved{100, 120, 1024, 768};
    // The order matters, since a step builds on the state left by the ones before. The area made
    // unreadable in the eighth step stays so, which is why the later restore reports zero bounds.
    // The last step publishes, so no silent step goes unchecked.
    const Step steps[] = {
        {"another window in front: one blur", WindowEventKind::foreground, kOther, {}, message("blur")},
        {"a third one: nothing more", WindowEventKind::foreground, kThird},
        {"the poll seeing the same window: nothing", WindowEventKind::poll, kThird},
        {"the game back: focus without has_access", WindowEventKind::foreground, kGame, {},
         message("focus", Json{{"is_fullscreen", -1}, {"bounds", bounds(kGameArea)}})},
        {"again in front: nothing", WindowEventKind::foreground, kGame},
        {"another window moved: nothing", WindowEventKind::location_change, kOther},
        {"the game moved", WindowEventKind::location_change, kGame,
         [&] { desktop_->change(kGame, [&](FakeWindow& w) { w.area = moved; }); },
         message("moveresize", Json{{"bounds", bounds(moved)}})},
        {"a move whose bounds cannot be read: nothing", WindowEventKind::location_change, kGame,
         [&] { desktop_->change(kGame, [](FakeWindow& w) { w.area = std::unexpected(std::string("gone")); }); }},
        {"the poll finding another window: blur", WindowEventKind::poll, kOther, {}, message("blur")},
        {"restored from minimised: focus, bounds 0 when unreadable", WindowEventKind::minimize_end, kGame, {},
         message("focus", Json{{"is_fullscreen", -1}, {"bounds", bounds({})}})},
        {"another window destroyed: nothing", WindowEventKind::destroy, kOther},
        {"the game destroyed: detach", WindowEventKind::destroy, kGame, {}, message("detach")},
    };
    // "attach" and "focus" are already recorded. The six publishing steps raise this to 8: blur 3,
    // focus 4, moveresize 5, blur 6, focus 7, detach 8.
    std::size_t expected = 2;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.before) s.before();
        deliver(s.kind, s.window);
        // No waiting here: silence could only be shown by letting time pass. The count and the
        // last message of the next publishing step show it instead.
        if (!s.publishes) continue;
        const auto got = wait(++expected);
        ASSERT_EQ(got.size(), expected) << "a step published more or less than it should";
        EXPECT_EQ(got.back(), *s.publishes);
    }
    // Still attached to the same window after "detach": it keeps its value.
    EXPECT_EQ(float_tracker_state().lock_blocking()->target_window, kGame);
}

// The game comes to the front while the watcher starts, after the tracker
// could have looked: the watcher reports no change it never saw, so the
// window in front is read once it runs.
TEST_F(TrackerTest, AGameInFrontOnceTheWatcherRunsIsAttached) {
    desktop_->add({.id = kGame, .title = std::string("Game"), .area = kGameArea});
    desktop_->add({.id = kOther, .title = std::string("Editor"), .area = ClientArea{0, 0, 50, 50}});
    desktop_->set_active(kOther);
    // Changes the window in front without delivering an event. An early look finds "Editor", so
    // the attach can only come from reading the front window again after the watcher has started.
    desktop_->on_watch([&] { desktop_->set_active(kGame); });
    start("Game");
    EXPECT_EQ(wait(2), (std::vector<Json>{message("attach", attach_data(kGameArea)),
                                          message("focus", attach_data(kGameArea))}));
}

TEST_F(TrackerTest, ARenameOfTheWindowInFrontAttachesIt) {
    desktop_->add({.id = kGame, .title = std::string("Loading..."), .area = kGameArea});
    // Already has the sought title, so only its not being in front keeps its rename from attaching
    // it. Its 5x5 area would show in the bounds if it were taken.
    desktop_->add({.id = kOther, .title = std::string("Game"), .area = ClientArea{0, 0, 5, 5}});
    start("Game");
    deliver(WindowEventKind::foreground, kGame);
    // The game came to the front under a title that does not match, so nothing is attached yet.
    // The new title is in place before its name_change event is delivered.
    desktop_->change(kGame, [](FakeWindow& w) { w.title = std::string("Game"); });
    // A rename of a window not in front attaches nothing.
    deliver(WindowEventKind::name_change, kOther);
    deliver(WindowEventKind::name_change, kGame);
    EXPECT_EQ(wait(2), (std::vector<Json>{message("attach", attach_data(kGameArea)),
                                          message("focus", attach_data(kGameArea))}));
}

TEST_F(TrackerTest, EventsOfAClosedOverlayAreIgnoredButThePollStillRuns) {
    desktop_->add({.id = kGame, .title = std::string("Game"), .area = kGameArea});
    start("Game");
    // Clears only the flag. The tracker is not stopped and its target stays, so both events below
    // still reach a running tracker. The lock lasts for this one statement.
    float_tracker_state().lock_blocking()->open = false;
    deliver(WindowEventKind::foreground, kGame);
    deliver(WindowEventKind::poll, kGame);
    EXPECT_EQ(StatusRecorder::statuses(wait(2)), (std::vector<std::string>{"attach", "focus"}));
    // The poll also brings the remembered front window up to date, though the overlay counts as
    // closed.
    EXPECT_EQ(float_tracker_state().lock_blocking()->last_foreground, kGame);
}

TEST_F(TrackerTest, ASecondTrackerEndsTheFirst) {
    desktop_->add({.id = kGame, .title = std::string("Game"), .area = kGameArea});
    start("Game");
    // start() overwrites `tracker_`, so the first handle is copied to be able to watch that
    // tracker end. No stop is called in between: starting the second one must be enough.
    auto first = tracker_;
    start("Game");
    EXPECT_TRUE(wait_ended(first)) << "the first tracker still runs";
    EXPECT_FALSE(tracker_.finished());
    // The second one tracks.
    deliver(WindowEventKind::foreground, kGame);
    EXPECT_EQ(StatusRecorder::statuses(wait(2)), (std::vector<std::string>{"attach", "focus"}));
}

TEST_F(TrackerTest, StopEndsTheTrackerAndClearsTheRecord) {
    desktop_->add({.id = kGame, .title = std::string("Game"), .area = kGameArea});
    desktop_->set_active(kGame);
    bool stopped = false;
    start("Game");
    {
        auto state = float_tracker_state().lock_blocking();
        // The fields set here get values that differ from the cleared ones, so the checks below
        // can see them change. `collapsed` is false rather than empty, because empty is its
        // cleared state.
        state->on_stop = [&stopped] { stopped = true; };
        state->collapsed = false;
        state->page_ready = true;
        float_tracker_stop(*state);
        // Checked with the lock still held, so on_stop has to run inside float_tracker_stop itself
        // and not later from the tracker.
        EXPECT_TRUE(stopped);
        EXPECT_FALSE(state->open);
        EXPECT_FALSE(state->page_ready);
        EXPECT_EQ(state->collapsed, std::nullopt);
        EXPECT_EQ(state->target_window, std::nullopt);
        EXPECT_EQ(state->target_title, std::nullopt);
        EXPECT_FALSE(state->focused);
        EXPECT_EQ(state->last_foreground, kGame);  // kept
    }
    // Waited for only after the scope above has released the record. The watcher is checked
    // separately, since it has to end along with its tracker.
    EXPECT_TRUE(wait_ended(tracker_));
    EXPECT_TRUE(desktop_->wait_watcher(false)) << "the watcher still runs";
}

TEST_F(TrackerTest, AWatcherThatCannotStartClosesTheOverlay) {
    // Set up before the spawn so that the error line falls within the capture.
    log::Capture capture;
    desktop_->fail_watch("no display");
    {
        auto state = float_tracker_state().lock_blocking();
        state->open = true;
        state->target_title = "Game";
    }
    // Spawned directly, because start() waits for a watcher to come up and here none does. `open`
    // was set to true above so that its being cleared at the end can be seen.
    tracker_ = runtime::spawn(float_window_tracker(app::AppHandle{"main"}));
    EXPECT_TRUE(wait_ended(tracker_));
    EXPECT_TRUE(capture.contains(log::Level::error, "Plovin::services::float_controller_window",
                                 "Failed to receive thread ID"));
    EXPECT_FALSE(float_tracker_state().lock_blocking()->open);
}

}  // namespace
}  // namespace plovin::services::float_controller_window
