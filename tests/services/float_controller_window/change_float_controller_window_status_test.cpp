// The status tasks through the headless shell: what each does to window
// "float-controller" and its page for every overlay mode.
#include "services/float_controller_window/change_float_controller_window_status.hpp"

#include "services/window/float_controller_window.hpp"
#include "shell/headless.hpp"
#include "support/overlay_fixture.hpp"

#include <gtest/gtest.h>

namespace plovin::services::float_controller_window {
namespace {

using namespace std::chrono_literals;
using testing::FakeWindowSystem;

// Stands for the game's window in every test. The overlay's own handle comes from the shell, and
// kGame + 1 serves as a window that is neither.
constexpr WindowId kGame = 0x100;
const std::string kLabel = float_controller_label;

// The three overlay modes as the tracker stores them: no value is hidden, true is collapsed, false
// is the drawer open. The tables below use the same encoding.
std::string mode(std::optional<bool> collapsed) {
    return !collapsed ? "hidden" : *collapsed ? "collapsed" : "drawer open";
}

// Gives each test a new shell, a new fake window system and a reset overlay state. Tests with a
// table repeat this for each row by calling TearDown and SetUp themselves.
class StatusTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        shell_ = std::make_shared<shell::HeadlessShell>();
        // The tasks are called without a shell, so this one has to be installed before they run.
        shell::install_shell(shell_);
        desktop_ = std::make_shared<FakeWindowSystem>();
        FloatControllerOptions options;
        options.show_wait = 1ms;
        testing::reset_overlay(desktop_, options);
        auto o = window::float_controller_window_options("/tmp/unused");
        // The overlay starts without focus. The table below tells an overlay that is merely in
        // front from one that has the focus, and only the second kind of row focuses it.
        o.focused = false;
        ASSERT_TRUE(shell_->open_window(o).has_value());
    }
    void TearDown() override { testing::reset_overlay(desktop_); }

    // Writes only the tracker, not the window: with `open` false the shell still has its window,
    // so a task that ignored the flag would show up in the window's events. The lock is released
    // on return, before a task needs it.
    void set_state(bool open, std::optional<bool> collapsed, std::optional<WindowId> last_foreground = std::nullopt) {
        auto state = float_tracker_state().lock_blocking();
        state->open = open;
        state->collapsed = collapsed;
        state->target_window = kGame;
        state->last_foreground = last_foreground;
    }
    // A snapshot by value, to be taken again after each task. It throws when the window is gone,
    // so a test that closes the overlay asks has_window() instead.
    shell::HeadlessWindow overlay() const { return shell_->window(kLabel).value(); }
    // Returns the event names in the order the shell recorded them and checks each payload on the
    // way, so comparing the names covers the payloads too.
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        for (const auto& e : shell_->events(kLabel)) {
            EXPECT_EQ(e.payload, Json("")) << e.event;
            out.push_back(e.event);
        }
        return out;
    }
    std::optional<bool> collapsed() const { return float_tracker_state().lock_blocking()->collapsed; }
    app::AppHandle app() const { return app::AppHandle{"main"}; }

    std::shared_ptr<shell::HeadlessShell> shell_;
    std::shared_ptr<FakeWindowSystem> desktop_;
};

// Carries usable bounds, which is why a successful show is followed by a "move" event.
const Json kFocusPayload{{"status", "focus"},
                         {"data", {{"is_fullscreen", -1}, {"bounds", {{"x", 0}, {"y", 0}, {"width", 640}, {"height", 480}}}}}};

// Task × mode × open: page events, the mode after, and the window's state.
TEST_F(StatusTaskTest, EachTaskActsOnlyInItsModes) {
    // The three hide tasks send the same "blur" status and differ only in the last foreground
    // window and in whether the overlay has the focus.
    enum class Task { show, hide_other_in_front, hide_overlay_in_front, hide_overlay_focused, blur, focus, toggle };
    struct Case {
        Task task;
        const char* task_name;
        bool open;
        std::optional<bool> before;
        std::vector<std::string> events;
        std::optional<bool> after;
        std::optional<bool> click_through;  // nothing: unchanged
        bool on_top = false;
        bool game_activated = false;
    };
    // The trailing underscore keeps this constant from hiding the fixture's collapsed(), which the
    // checks below call.
    const std::optional<bool> hidden, collapsed_ = true, drawer = false;
    // A "blur" status hides the overlay when another window is in front, only collapses it when
    // the overlay itself is in front, and does nothing when the overlay has the focus. Toggle acts
    // as focus when collapsed and as blur when the drawer is open, but in the second case it also
    // activates the game, which the plain blur task does not.
    const Case cases[] = {
        {Task::show, "show", true, hidden, {"show", "move"}, collapsed_, false, true},
        {Task::show, "show", true, drawer, {"show", "move"}, collapsed_, false, true},
        {Task::show, "show", true, collapsed_, {}, collapsed_, {}},
        {Task::show, "show", false, hidden, {}, hidden, {}},
        {Task::hide_other_in_front, "hide, another window in front", true, collapsed_, {"hide", "blur"}, hidden, true},
        {Task::hide_other_in_front, "hide, another window in front", true, drawer, {"hide", "blur"}, hidden, true},
        {Task::hide_other_in_front, "hide, another window in front", true, hidden, {}, hidden, {}},
        {Task::hide_other_in_front, "hide, another window in front", false, collapsed_, {}, collapsed_, {}},
        {Task::hide_overlay_in_front, "hide, the overlay in front", true, drawer, {"blur"}, collapsed_, true},
        {Task::hide_overlay_in_front, "hide, the overlay in front", true, collapsed_, {"blur"}, collapsed_, true},
        {Task::hide_overlay_focused, "hide, the overlay focused", true, drawer, {}, drawer, {}},
        {Task::hide_overlay_focused, "hide, the overlay focused", true, collapsed_, {}, collapsed_, {}},
        {Task::blur, "blur", true, drawer, {"blur"}, collapsed_, true},
        {Task::blur, "blur", true, hidden, {"blur"}, collapsed_, true},
        {Task::blur, "blur", true, collapsed_, {}, collapsed_, {}},
        {Task::blur, "blur", false, drawer, {}, drawer, {}},
        {Task::focus, "focus", true, collapsed_, {"focus"}, drawer, false, true},
        {Task::focus, "focus", true, hidden, {"focus"}, drawer, false, true},
        {Task::focus, "focus", true, drawer, {}, drawer, {}},
        {Task::focus, "focus", false, collapsed_, {}, collapsed_, {}},
        {Task::toggle, "toggle", true, collapsed_, {"focus"}, drawer, false, true},
        {Task::toggle, "toggle", true, drawer, {"blur"}, collapsed_, true, false, true},
        {Task::toggle, "toggle", true, hidden, {}, hidden, {}},
        {Task::toggle, "toggle", false, collapsed_, {}, collapsed_, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.task_name) + " while " + mode(c.before) + (c.open ? "" : ", overlay closed"));
        // GoogleTest calls these once per test, not per row. Without them the events and window
        // state of one row would leak into the next.
        TearDown();
        SetUp();
        // Read after SetUp, because each new shell opens its own window.
        const WindowId overlay_handle = overlay().handle;
        (void)shell_->set_ignore_cursor_events(kLabel, true);
        switch (c.task) {
            case Task::show:
                set_state(c.open, c.before);
                float_window_status_handle(app(), kFocusPayload);
                break;
            case Task::hide_other_in_front:
                // One above the game's handle, so the window in front is not the game.
                set_state(c.open, c.before, kGame + 1);
                float_window_status_handle(app(), Json{{"status", "blur"}, {"data", nullptr}});
                break;
            case Task::hide_overlay_in_front:
                // With the overlay as the last foreground window, the same status as above has to
                // collapse it and not hide it.
                set_state(c.open, c.before, overlay_handle);
                float_window_status_handle(app(), Json{{"status", "blur"}, {"data", nullptr}});
                break;
            case Task::hide_overlay_focused:
                set_state(c.open, c.before, overlay_handle);
                (void)shell_->focus(kLabel);
                float_window_status_handle(app(), Json{{"status", "blur"}, {"data", nullptr}});
                break;
            case Task::blur: set_state(c.open, c.before); float_controller_blur_task(app()); break;
            case Task::focus: set_state(c.open, c.before); float_controller_focus_task(app()); break;
            case Task::toggle:
                set_state(c.open, c.before);
                // The keys arrive as decimal codes in text form: "18" is Alt and "72" is H.
                float_window_hotkey_handle(app(), Json::array({"18", "72"}));
                break;
        }
        // The tasks do their work on the overlay's worker, so the results are complete only once
        // it has been drained.
        testing::drain_overlay_worker();
        EXPECT_EQ(events(), c.events);
        EXPECT_EQ(collapsed(), c.after);
        // The flag is switched on before each task, so a row that expects no change expects true.
        EXPECT_EQ(overlay().ignore_cursor_events, c.click_through.value_or(true));
        EXPECT_EQ(overlay().always_on_top, c.on_top);
        // Compares the whole list, so a second activation fails just as a missing one does.
        EXPECT_EQ(desktop_->activated(), c.game_activated ? std::vector<WindowId>{kGame} : std::vector<WindowId>{});
        if (c.task == Task::hide_overlay_in_front && c.open) {
            // The game counts as in front: its return brings no new "focus".
            EXPECT_TRUE(float_tracker_state().lock_blocking()->focused);
        }
    }
}

TEST_F(StatusTaskTest, OnlyTheAltHPairToggles) {
    struct Case {
        const char* name;
        Json payload;
        bool toggles;
    };
    // Either order is accepted, but there must be exactly two different keys, given as strings in
    // an array. The numbers 18 and 72 do not count, nor does an object with the same values.
    const Case cases[] = {
        {"Alt then H", Json::array({"18", "72"}), true},
        {"H then Alt", Json::array({"72", "18"}), true},
        {"a third key", Json::array({"18", "72", "17"}), false},
        {"Alt twice", Json::array({"18", "18"}), false},
        {"Alt alone", Json::array({"18"}), false},
        {"numbers", Json::array({18, 72}), false},
        {"an object", Json{{"0", "18"}, {"1", "72"}}, false},
        {"a text", Json("18,72"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_overlay_toggle(c.payload), c.toggles);
        TearDown();
        SetUp();
        // Starts collapsed, where a toggle sends "focus". From hidden a toggle sends nothing, so
        // accepted and refused payloads would look alike.
        set_state(true, true);
        float_window_hotkey_handle(app(), c.payload);
        testing::drain_overlay_worker();
        EXPECT_EQ(events(), c.toggles ? std::vector<std::string>{"focus"} : std::vector<std::string>{});
    }
}

TEST_F(StatusTaskTest, StatusPayloadsWithoutATextStatusOrUnknownAreIgnored) {
    // Open and hidden is the state in which a valid "focus" status shows the overlay, so a payload
    // accepted by mistake would leave events behind.
    set_state(true, std::nullopt);
    // Covers values that are not objects, a status that is a number or absent, an unknown word,
    // and "Focus", which fails because the comparison is case-sensitive.
    for (const Json& p : {Json(nullptr), Json("focus"), Json{{"status", 1}}, Json{{"data", nullptr}},
                          Json{{"status", "attach"}, {"data", nullptr}}, Json{{"status", "Focus"}}}) {
        float_window_status_handle(app(), p);
    }
    testing::drain_overlay_worker();
    EXPECT_EQ(events(), std::vector<std::string>{});
    EXPECT_EQ(collapsed(), std::nullopt);
}

// The overlay covers the game's client area: physical pixels over the
// window's scale factor.
TEST_F(StatusTaskTest, MovesCoverTheClientAreaAtTheScaleFactor) {
    struct Case {
        const char* name;
        tools::WindowBounds game;
        double scale;
        shell::WindowBounds logical;
    };
    // Position and size are both divided: at 1.5 an offset of 300 becomes 200 and a width of 900
    // becomes 600. Negative positions, as for a window partly off the screen, keep their sign.
    const Case cases[] = {
        {"1.5: full HD", {0, 0, 1920, 1080}, 1.5, {0, 0, 1280, 720}},
        {"1.5: offset", {300, 150, 900, 600}, 1.5, {200, 100, 600, 400}},
        {"1", {-20, 35, 801, 601}, 1.0, {-20, 35, 801, 601}},
        {"2", {10, 10, 1000, 700}, 2.0, {5, 5, 500, 350}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = logical_bounds(c.game, c.scale);
        EXPECT_DOUBLE_EQ(got.x, c.logical.x);
        EXPECT_DOUBLE_EQ(got.y, c.logical.y);
        EXPECT_DOUBLE_EQ(got.width, c.logical.width);
        EXPECT_DOUBLE_EQ(got.height, c.logical.height);
    }
}

TEST_F(StatusTaskTest, AMoveAtScaleOneAndAHalfSetsTheLogicalSize) {
    // Has to be set before the status is sent, since the move divides by the window's factor. The
    // numbers are those of the first row above, now taken through the status handler and the
    // worker to the window.
    shell_->set_scale_factor(kLabel, 1.5);
    set_state(true, true);
    float_window_status_handle(
        app(), Json{{"status", "moveresize"}, {"data", {{"bounds", {{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}}}}});
    testing::drain_overlay_worker();
    const auto b = overlay().bounds;
    EXPECT_DOUBLE_EQ(b.x, 0);
    EXPECT_DOUBLE_EQ(b.y, 0);
    EXPECT_DOUBLE_EQ(b.width, 1280);
    EXPECT_DOUBLE_EQ(b.height, 720);
}

TEST_F(StatusTaskTest, AMoveStatusMovesTheOverlayUnlessItsBoundsAreUnusable) {
    struct Case {
        const char* name;
        Json data;
        bool moves;
    };
    // One unusable value drops the whole move, even if the other three are fine. The width
    // 4294967296 is one more than an unsigned 32-bit integer can hold, and a text width is refused
    // even though it reads as a number.
    const Case cases[] = {
        {"bounds", Json{{"bounds", {{"x", 4}, {"y", 5}, {"width", 640}, {"height", 480}}}}, true},
        {"no bounds", Json::object(), false},
        {"data null", nullptr, false},
        {"zero size", Json{{"bounds", {{"x", 4}, {"y", 5}, {"width", 0}, {"height", 480}}}}, false},
        {"a text width", Json{{"bounds", {{"x", 4}, {"y", 5}, {"width", "640"}, {"height", 480}}}}, false},
        {"out of range", Json{{"bounds", {{"x", 4}, {"y", 5}, {"width", 4294967296LL}, {"height", 480}}}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        set_state(true, true);
        float_window_status_handle(app(), Json{{"status", "moveresize"}, {"data", c.data}});
        testing::drain_overlay_worker();
        EXPECT_EQ(events(), c.moves ? std::vector<std::string>{"move"} : std::vector<std::string>{});
        // At the new window's scale factor of 1 the pixels arrive unchanged.
        if (c.moves) {
            EXPECT_DOUBLE_EQ(overlay().bounds.x, 4);
            EXPECT_DOUBLE_EQ(overlay().bounds.width, 640);
        }
    }
}

TEST_F(StatusTaskTest, DetachClosesTheOverlayAndStopsItsListeners) {
    bool stopped = false;
    set_state(true, true);
    // The temporary lock ends with this statement, so the worker can take it when it handles the
    // detach.
    float_tracker_state().lock_blocking()->on_stop = [&stopped] { stopped = true; };
    float_window_status_handle(app(), Json{{"status", "detach"}, {"data", nullptr}});
    testing::drain_overlay_worker();
    // The window itself is gone here, unlike after a hide, which keeps it and only changes its
    // state.
    EXPECT_FALSE(shell_->has_window(kLabel));
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(float_tracker_state().lock_blocking()->open);
}

TEST_F(StatusTaskTest, ABlurNeverOvertakesTheFocusBeforeIt) {
    // With the game and not the overlay as the last foreground window, each blur hides the overlay
    // completely and so leaves a "hide" to look for.
    set_state(true, std::nullopt, kGame);
    // A hundred statuses are sent without draining in between, so they can pile up for the worker
    // and any reordering would show.
    for (int i = 0; i < 50; ++i) {
        float_window_status_handle(app(), kFocusPayload);
        float_window_status_handle(app(), Json{{"status", "blur"}, {"data", nullptr}});
    }
    testing::drain_overlay_worker();
    std::vector<std::string> shown_hidden, want;
    // Each round also sends "move" and "blur"; only the show and hide events are kept, as their
    // alternation is what proves the order.
    for (const auto& e : events())
        if (e == "show" || e == "hide") shown_hidden.push_back(e);
    for (int i = 0; i < 50; ++i) want.insert(want.end(), {"show", "hide"});
    EXPECT_EQ(shown_hidden, want);
    // The last status was a blur, so the overlay has to end hidden.
    EXPECT_EQ(collapsed(), std::nullopt);
}

}  // namespace
}  // namespace plovin::services::float_controller_window
