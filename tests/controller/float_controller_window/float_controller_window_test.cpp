// The floating controller's commands through the headless shell, over a
// fake desktop: opening (the search for the game window, the wait for the
// page), closing, and the forwarding commands.
#include "controller/float_controller_window/float_controller_window.hpp"

#include "runtime/log.hpp"
#include "services/float_controller_window/open_float_controller_window.hpp"
#include "shell/headless.hpp"
#include "support/overlay_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace plovin::controller::float_controller_window {
namespace {

using namespace std::chrono_literals;
using platform::ClientArea;
using services::app::AppHandle;
using testing::FakeWindowSystem;
namespace svc = services::float_controller_window;

const std::string kLabel = svc::float_controller_label;

// Runs the commands to their end on the runtime while the shell and the desktop stay in memory.
// The tracker state is reached through a global function and outlives a test, so both SetUp and
// TearDown reset it.
class OverlayCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        shell_ = std::make_shared<shell::HeadlessShell>();
        shell::install_shell(shell_);
        desktop_ = std::make_shared<FakeWindowSystem>();
        desktop_->add({.id = 0x100, .title = std::string("Game"), .area = ClientArea{0, 0, 800, 600}, .pid = 5});
        // Short intervals keep failing searches quick: three retries 1 ms apart. The wait for the
        // page gets 20000 retries of 1 ms, about 20 s or more, so a slow page thread does not turn
        // a good open into a timeout. Tests of the timeout lower that number.
        options_.search_interval = 1ms;
        options_.search_retries = 3;
        options_.ready_interval = 1ms;
        options_.ready_retries = 20000;
        options_.show_wait = 1ms;
        testing::reset_overlay(desktop_, options_);
    }
    // The overlay is closed before the reset, while the shell and desktop it uses are still held
    // by the fixture. With no overlay open the close also answers success, so it needs no check.
    void TearDown() override {
        (void)runtime::block_on(float_controller_window_close(app()));
        testing::reset_overlay(desktop_);
    }
    // Changing `options_` alone has no effect on the commands; call this after each change and
    // before the next open.
    void set_options() { testing::reset_overlay(desktop_, options_); }

    static AppHandle app() { return AppHandle{"main"}; }
    // The pid travels as text. A number under `targetWindowPid` counts as no target, as the first
    // table below shows.
    static Json target(const char* title, const char* pid = "", const char* path = "") {
        return Json{{"targetWindowPid", pid}, {"targetWindowFilePath", path}, {"targetWindowTitle", title}};
    }
    // There are two layers of result: `value()` unwraps that of the runtime, and the returned one
    // says whether the command refused. A test that expects a throw inside the command has to call
    // `block_on` itself and look at the outer layer.
    BodyResult open(Json params) { return runtime::block_on(float_controller_window_open(std::move(params), app())).value(); }

    // Plays the page: reports ready once the window exists (`times` windows in a row).
    std::thread page_reports_ready(int times = 1) {
        // Each window gets its own limit of 60 s, so the thread ends and can be joined even if no
        // window appears. The caller has to join it, because destroying a joinable `std::thread`
        // ends the program.
        return std::thread([this, times] {
            for (int i = 0; i < times; ++i) {
                const auto deadline = std::chrono::steady_clock::now() + 60s;
                while (!shell_->has_window(kLabel) && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(1ms);
                (void)runtime::block_on(float_controller_window_ui_load_complete());
                // Waits for the reported window to go, or the next pass would report the same one
                // again. The last pass skips this, since its window may stay open.
                while (shell_->has_window(kLabel) && i + 1 < times && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(1ms);
            }
        });
    }
    // The page thread has to run before `open`, which blocks until the page has reported. Use this
    // only where a window is expected: an open refused before building one would leave the join
    // waiting out the 60 s.
    BodyResult open_with_page(Json params) {
        auto page = page_reports_ready();
        auto r = open(std::move(params));
        page.join();
        return r;
    }
    // Counts windows ever opened under the label, closed ones included: an open, a close and
    // another open give 2.
    std::size_t windows_built() const { return std::ranges::count(shell_->opened(), kLabel); }

    // Has to come before `appdata_`, whose value is built from it. The variable is thus set before
    // SetUp runs.
    testing::ScratchDir dir_;
    testing::ScopedEnv appdata_{"PLOVIN_APPDATA", dir_ / "appdata"};
    std::shared_ptr<shell::HeadlessShell> shell_;
    std::shared_ptr<FakeWindowSystem> desktop_;
    svc::FloatControllerOptions options_;
};

const InvokeResult kSuccess{true, "成功", nullptr};

TEST_F(OverlayCommandTest, OpenIsRefusedWithoutATargetOrWhileAnOverlayExists) {
    struct Case {
        const char* name;
        Json params;
        bool overlay_exists;
        std::string failure;
    };
    // Empty strings, nulls and values of the wrong type all count as no target. The case "an
    // overlay exists, no keys" fixes the order of the checks: the overlay is looked for first, so
    // its text wins over the one for a missing target.
    const Case cases[] = {
        {"no keys", Json::object(), false, missing_target_text},
        {"pid as a number", Json{{"targetWindowPid", 1234}}, false, missing_target_text},
        {"all null", Json{{"targetWindowPid", nullptr}, {"targetWindowFilePath", nullptr}, {"targetWindowTitle", nullptr}},
         false, missing_target_text},
        {"all empty", target(""), false, missing_target_text},
        {"title a list", Json{{"targetWindowTitle", Json::array({"Game"})}}, false, missing_target_text},
        {"params not an object", Json("Game"), false, missing_target_text},
        {"an overlay exists, no keys", Json::object(), true, svc::overlay_exists_text},
        {"an overlay exists, a title", target("Game"), true, svc::overlay_exists_text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.overlay_exists) {
            ASSERT_EQ(open_with_page(target("Game")), kSuccess);
        }
        // Taken after the overlay of the case was opened, so only a window built by the refused
        // call would change the count. The refused call must also leave an existing overlay open.
        const auto before = windows_built();
        const auto r = open(c.params);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.failure);
        EXPECT_EQ(windows_built(), before) << "a window was built";
        EXPECT_EQ(shell_->has_window(kLabel), c.overlay_exists);
        (void)runtime::block_on(float_controller_window_close(app()));
    }
}

TEST_F(OverlayCommandTest, OpenCloseAndOpenAgain) {
    ASSERT_EQ(open_with_page(target("Game")), kSuccess);
    {
        // The lock lasts for this block only and is released before more commands run.
        auto state = svc::float_tracker_state().lock_blocking();
        EXPECT_TRUE(state->open);
        EXPECT_EQ(state->target_title, "Game");
        EXPECT_EQ(state->float_window, shell_->window(kLabel)->handle);
    }
    const auto w = shell_->window(kLabel).value();
    EXPECT_TRUE(w.ignore_cursor_events);
    EXPECT_EQ(w.options.page.embedded, "float-controller.html");
    EXPECT_TRUE(w.options.transparent);
    EXPECT_FALSE(w.options.decorations);
    EXPECT_TRUE(w.options.skip_taskbar);
    // The browser data goes below `PLOVIN_APPDATA`, which the fixture points into the scratch
    // folder. The next check wants the folder on disk, not just named in the options.
    EXPECT_EQ(w.options.data_directory, (dir_.path() / "appdata/com.plovin.client/temp/chrome_user_dir").string());
    EXPECT_TRUE(std::filesystem::is_directory(w.options.data_directory));
    EXPECT_EQ(open(target("Game")).error(), svc::overlay_exists_text);

    EXPECT_EQ(runtime::block_on(float_controller_window_close(app())).value(), kSuccess);
    EXPECT_FALSE(shell_->has_window(kLabel));
    EXPECT_FALSE(svc::float_tracker_state().lock_blocking()->open);
    EXPECT_TRUE(desktop_->wait_watcher(false)) << "the tracker still watches";
    // Both listeners go with the overlay (their ends are cleaned up in tasks of their own).
    for (auto kind : {store::EventKind::FloatControllerWindowStatus, store::EventKind::HotKeyHit}) {
        // An absent receiver count passes as well as zero: either way nobody listens to that kind
        // of event any more.
        const auto gone = [kind] {
            auto receivers = runtime::block_on(store::event_channel_receivers(kind)).value();
            return !receivers || *receivers == 0;
        };
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!gone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(gone()) << store::event_kind_name(kind);
    }
    // Closing again changes nothing.
    EXPECT_EQ(runtime::block_on(float_controller_window_close(app())).value(), kSuccess);

    ASSERT_EQ(open_with_page(target("Game")), kSuccess);
    EXPECT_TRUE(shell_->has_window(kLabel));
    EXPECT_EQ(windows_built(), 2u);
}

// All eight opens are spawned before any is joined, and one page report serves the single window.
// The winner's overlay stays open until TearDown, so an open that runs late is refused just like
// one that overlaps the winner, and the count of 1 does not depend on timing.
TEST_F(OverlayCommandTest, ConcurrentOpensBuildOneOverlay) {
    auto page = page_reports_ready();
    std::vector<runtime::JoinHandle<BodyResult>> opens;
    for (int i = 0; i < 8; ++i) opens.push_back(runtime::spawn(float_controller_window_open(target("Game"), app())));
    int succeeded = 0;
    for (auto& o : opens) {
        auto r = o.join_blocking().value();
        if (r) {
            ++succeeded;
        } else {
            EXPECT_EQ(r.error(), svc::overlay_exists_text);
        }
    }
    page.join();
    EXPECT_EQ(succeeded, 1);
    EXPECT_EQ(windows_built(), 1u);
}

TEST_F(OverlayCommandTest, TheTitleIsFoundThroughTheProcessOrItsExecutable) {
    // Process 40 has four windows. The search passes over 0x201, which is invisible, and 0x202,
    // whose title is empty, then takes 0x203 "Game A" before 0x204 "Game B".
    desktop_->add({.id = 0x201, .title = std::string("Hidden"), .pid = 40, .visible = false, .image = "/games/a.exe"});
    desktop_->add({.id = 0x202, .title = std::string(""), .pid = 40});
    desktop_->add({.id = 0x203, .title = std::string("Game A"), .pid = 40});
    desktop_->add({.id = 0x204, .title = std::string("Game B"), .pid = 40});
    desktop_->add({.id = 0x205, .title = std::string("Other"), .pid = 41, .image = "/games/b.exe"});
    struct Case {
        const char* name;
        Json params;
        std::string title;
        std::optional<std::uint32_t> pid;
    };
    // A given title wins without a search: no window is called "Any Title", and the pid 40 sent
    // with it is not kept. With "x41" the pid cannot be read, so the executable decides, and the
    // pid 41 comes from the window found.
    const Case cases[] = {
        {"a title is taken as it is", target("Any Title", "40"), "Any Title", std::nullopt},
        {"the first visible, titled window of the process", target("", "40"), "Game A", 40u},
        {"the process's executable", target("", "", "/games/b.exe"), "Other", 41u},
        {"a pid that is no number: the executable", target("", "x41", "/games/b.exe"), "Other", 41u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(open_with_page(c.params), kSuccess);
        {
            auto state = svc::float_tracker_state().lock_blocking();
            EXPECT_EQ(state->target_title, c.title);
            EXPECT_EQ(state->target_pid, c.pid);
        }
        (void)runtime::block_on(float_controller_window_close(app()));
    }
}

TEST_F(OverlayCommandTest, TheSearchForTheWindowAndTheWaitForThePageAreBounded) {
    struct Case {
        const char* name;
        Json params;
        std::string failure;
        std::size_t retries;  // retry lines expected
    };
    // A search that runs logs one line per retry, 3 by the options. When the pid cannot be used
    // and no executable is given there is nothing to search for, hence 0 lines. 4294967296 is one
    // more than 32 bits can hold. The 5 of the last case are the retries of the wait for the page,
    // set just below.
    const Case cases[] = {
        {"no window of the process", target("", "99"), svc::window_not_found_text, 3},
        {"no window of the executable", target("", "", "/nowhere.exe"), svc::window_not_found_text, 3},
        {"a pid that is no number, no executable", target("", "12ab"), svc::window_not_found_text, 0},
        {"a pid beyond 32 bits", target("", "4294967296"), svc::window_not_found_text, 0},
        {"the page never reports", target("Game"), svc::page_timeout_text, 5},
    };
    options_.ready_retries = 5;
    set_options();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture capture;
        // Plain `open`, with no page thread, so nothing reports ready and the last case runs into
        // its limit.
        const auto r = open(c.params);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.failure);
        EXPECT_FALSE(shell_->has_window(kLabel)) << "a failed open left its window";
        std::size_t lines = 0;
        for (const auto& rec : capture.records("Plovin::tools::utils"))
            if (auto msg = rec.field("msg"); msg && msg->starts_with("开始第")) ++lines;
        EXPECT_EQ(lines, c.retries);
        // A failed open has to take back its mark in the state as well as its window, or the next
        // case would be refused as a second overlay.
        EXPECT_FALSE(svc::float_tracker_state().lock_blocking()->open);
    }
    // After all that an open goes through.
    options_.ready_retries = 20000;
    set_options();
    EXPECT_EQ(open_with_page(target("Game")), kSuccess);
}

TEST_F(OverlayCommandTest, APageReadyLeftFromBeforeDoesNotPassTheWait) {
    options_.ready_retries = 3;
    set_options();
    (void)runtime::block_on(float_controller_window_ui_load_complete());
    // Shows that the flag really is set before the open; without this the timeout below would say
    // nothing about a leftover report.
    EXPECT_TRUE(svc::float_tracker_state().lock_blocking()->page_ready);  // also without an overlay
    EXPECT_EQ(open(target("Game")).error(), svc::page_timeout_text);
}

// A game already in front is found by the tracker at once; had it started
// before the page listened, the page would have missed its "show".
TEST_F(OverlayCommandTest, TheTrackerStartsOnceThePageListens) {
    // The game is in front before the open starts, so a tracker started too early would show up in
    // the values the page thread takes.
    desktop_->set_active(0x100);
    log::Capture capture;
    // Both start with values that the checks below reject, so they must have been replaced by the
    // page thread. It alone writes them, and they are read only after the join.
    int watchers_at_ready = -1;
    std::vector<std::string> events_at_ready{"?"};
    // Waiting for the third retry line proves that the open is already waiting for the page.
    // Watchers and events are noted before the report, as the report is what lets the open go on
    // and start the tracker.
    std::thread page([&] {
        // A slow page: it reports after the wait has looked a few times.
        (void)capture.wait_for([](const log::Record& r) { return r.field("msg") == "开始第3次重试"; }, 60s);
        watchers_at_ready = desktop_->watchers_started();
        events_at_ready.clear();
        for (const auto& e : shell_->events(kLabel)) events_at_ready.push_back(e.event);
        (void)runtime::block_on(float_controller_window_ui_load_complete());
    });
    EXPECT_EQ(open(target("Game")), kSuccess);
    page.join();
    EXPECT_EQ(watchers_at_ready, 0);
    EXPECT_EQ(events_at_ready, std::vector<std::string>{});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Polled, since the tracker may send "show" after the open has answered.
    const auto shown = [&] {
        return std::ranges::any_of(shell_->events(kLabel), [](const auto& e) { return e.event == "show"; });
    };
    while (!shown() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(shown()) << "the game in front was not shown";
}

TEST_F(OverlayCommandTest, ACloseDuringTheWaitEndsTheOpen) {
    // Spawned, because the close has to run while this open is still waiting. No page thread
    // exists, so the open cannot succeed.
    auto opening = runtime::spawn(float_controller_window_open(target("Game"), app()));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // `open` is set before the page has reported, which makes it the sign that there is something
    // to close. The lock is taken anew for each look and dropped before the sleep, leaving the
    // opening task free to use the state.
    while (!svc::float_tracker_state().lock_blocking()->open && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(runtime::block_on(float_controller_window_close(app())).value(), kSuccess);
    const auto r = opening.join_blocking().value();
    ASSERT_FALSE(r.has_value());
    // The open ends with a text of its own, so a caller can tell a close from a page that did not
    // report in time.
    EXPECT_EQ(r.error(), svc::overlay_closed_text);
    EXPECT_FALSE(shell_->has_window(kLabel));
}

TEST_F(OverlayCommandTest, EveryFailedOpenGivesUpItsClaim) {
    struct Case {
        const char* name;
        Json params;
        std::function<void()> arrange;
    };
    // The opens fail at three stages: while the windows are listed, after the search has used up
    // its retries, and in the wait for the page. An empty title is what forces the first two to
    // search.
    const Case cases[] = {
        {"a step throws", target("", "5"), [this] { desktop_->throw_on_list(true); }},
        {"no game window", target("", "999"), [] {}},
        {"the page never reports", target("Game"),
         [this] {
             options_.ready_retries = 3;
             set_options();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto failed = runtime::block_on(float_controller_window_open(c.params, app()));
        // The outer result is empty when the command threw, the inner one when it refused. Only
        // both holding a value would be a success, so one check serves all three cases.
        EXPECT_FALSE(failed && *failed) << "the open did not fail";
        EXPECT_FALSE(shell_->has_window(kLabel));
        // Undoes what any case arranged. Listing must work again before the next open, which gives
        // only pid 5 and so has to search for the "Game" window.
        desktop_->throw_on_list(false);
        options_.ready_retries = 20000;
        set_options();
        // The next open is not refused as one already under way.
        EXPECT_EQ(open_with_page(target("", "5")), kSuccess);
        EXPECT_EQ(runtime::block_on(float_controller_window_close(app())).value(), kSuccess);
    }
}

TEST_F(OverlayCommandTest, RunningInfoReachesOnlyAnOpenOverlay) {
    // This makes a JSON string holding the text, not a parsed object, and the payload has to
    // arrive as that same string.
    const Json info = Json(R"({"cheatList":[],"cheatsValues":{}})");
    EXPECT_EQ(runtime::block_on(float_controller_client_notify_running_info(info, app())).value(), kSuccess);
    ASSERT_EQ(open_with_page(target("Game")), kSuccess);
    EXPECT_EQ(runtime::block_on(float_controller_client_notify_running_info(info, app())).value(), kSuccess);
    const auto events = shell_->events(kLabel);
    // Two notifications were sent but one event is there: the one sent before the overlay existed
    // was answered with success and dropped, not kept for later.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "change_running_info");
    EXPECT_EQ(events[0].payload, info);
}

TEST_F(OverlayCommandTest, CheatChangesGoToMainUnchanged) {
    // The fixture opens no "main" window, so the receiver of the changes is opened here straight
    // through the shell.
    shell::WindowOptions main;
    main.label = "main";
    main.page.url = "https://page.test/";
    ASSERT_TRUE(shell_->open_window(main).has_value());
    // An object, a text, a null and a list: the command does not look at the shape of the value.
    const Json values[] = {Json{{"uuid", "u1"}, {"value", 0.3}}, Json("text"), Json(nullptr), Json::array({1})};
    for (const auto& v : values)
        EXPECT_EQ(runtime::block_on(float_controller_cheatsvalue_change(v, app())).value(), kSuccess);
    const auto events = shell_->events("main");
    // Stops the test on a different count, so the loop can index `values` by event. Matching by
    // index also checks that the order of the calls is kept.
    ASSERT_EQ(events.size(), std::size(values));
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].event, "float_controller_window_change_cheatsvalue");
        EXPECT_EQ(events[i].payload, values[i]);
    }
    // Without window "main" the change is dropped and the answer the same.
    (void)shell_->close("main");
    EXPECT_EQ(runtime::block_on(float_controller_cheatsvalue_change(values[0], app())).value(), kSuccess);
}

}  // namespace
}  // namespace plovin::controller::float_controller_window
