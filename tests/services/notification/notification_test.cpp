#include "services/notification/notification.hpp"

#include "runtime/log.hpp"
#include "main/child_process.hpp"
#include "support/fake_toasts.hpp"
#include "support/notify_bus.hpp"
#include "support/scoped_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <thread>

namespace plovin::services::notification {
namespace {

using ::testing::ElementsAre;
using plovin::testing::FakeToastsScope;

// Fills the parameters for all tests. The image argument goes to image_local_url only; the web
// address in p.image is the same each time, so a toast without a local picture must show no
// picture although p.image is set.
tools::NotificationParams params_of(std::string title, std::string text1, std::string text2, std::string btn1,
                                    std::string btn2, std::optional<std::string> image = std::nullopt) {
    tools::NotificationParams p;
    p.title = std::move(title);
    p.text1 = std::move(text1);
    p.text2 = std::move(text2);
    p.btn1 = std::move(btn1);
    p.btn2 = std::move(btn2);
    p.image = "https://img.example.test/pic.png";
    p.image_local_url = std::move(image);
    return p;
}

// Input parameters followed by what the service should receive for them.
struct MappingCase {
    const char* name;
    tools::NotificationParams params;
    std::string summary;
    std::string body;
    std::string btn1, btn2;
    std::optional<std::string> image;
};
// Lets gtest print the case name in failure messages instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const MappingCase& c) { return os << c.name; }

class ToastMapping : public ::testing::TestWithParam<MappingCase> {};

// Follows one set of parameters through to the recorded toast. The summary is the title, and the
// body is text1 and text2 joined by a line break, so two empty texts still give "\n".
TEST_P(ToastMapping, ContentHandedToTheServer) {
    const auto& c = GetParam();
    // Has to exist before show_notification is called, so that the toast lands in the fake
    // service.
    FakeToastsScope toasts;
    auto shown = runtime::block_on(show_notification(c.params, [] {}, [] {}));
    ASSERT_TRUE(shown);
    EXPECT_TRUE(*shown);
    ASSERT_EQ(toasts->shown().size(), 1U);
    const auto t = toasts->shown()[0];
    EXPECT_EQ(t.app_name, "Plovin");
    EXPECT_EQ(t.app_id, "com.plovin.client");
    EXPECT_EQ(t.summary, c.summary);
    EXPECT_EQ(t.body, c.body);
    // ASSERT, because the lines below index both buttons.
    ASSERT_EQ(t.buttons.size(), 2U);
    // These ids come back on activation: "1" selects the first action, as the routing tests show.
    EXPECT_EQ(t.buttons[0].action, "1");
    EXPECT_EQ(t.buttons[0].label, c.btn1);
    EXPECT_EQ(t.buttons[1].action, "2");
    EXPECT_EQ(t.buttons[1].label, c.btn2);
    EXPECT_TRUE(t.body_click);
    EXPECT_EQ(t.image_path, c.image);
    EXPECT_EQ(t.sound_name, "message-new-instant");
}

// The last argument turns each case name into part of the test name, so names must be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToastMapping,
    ::testing::Values(
        MappingCase{"texts_and_buttons", params_of("排队完成", "游戏已就绪", "点击进入", "取消", "进入"), "排队完成",
                    "游戏已就绪\n点击进入", "取消", "进入", std::nullopt},
        MappingCase{"picture_when_set", params_of("t", "a", "b", "x", "y", "/tmp/cache/image/pic.png"), "t",
                    "a\nb", "x", "y", "/tmp/cache/image/pic.png"},
        MappingCase{"empty_texts_keep_both_buttons", params_of("", "", "", "", ""), "", "\n", "", "",
                    std::nullopt},
        // Markup characters stay literal here; the back end escapes them
        // for servers that read markup.
        MappingCase{"special_characters_literal",
                    params_of("\" & ' < >", "<b>a</b> & 'q'", "\"x\"", "<1>", "&2", "/tmp/a&b <c>.png"),
                    "\" & ' < >", "<b>a</b> & 'q'\n\"x\"", "<1>", "&2", "/tmp/a&b <c>.png"}),
    [](const auto& info) { return std::string(info.param.name); });

// first and other are the number of runs expected from each action after one activation.
struct RouteCase {
    const char* name;
    std::string action;  // as the server reports it
    int first, other;
};
std::ostream& operator<<(std::ostream& os, const RouteCase& c) { return os << c.name; }

class ToastRouting : public ::testing::TestWithParam<RouteCase> {};

// Only the exact string "1" runs the first action. Everything else goes to the other one: "2", a
// click on the body ("default"), an empty string, and near matches such as "10" or "1 ".
TEST_P(ToastRouting, ActivationRunsExactlyOneAction) {
    const auto& c = GetParam();
    FakeToastsScope toasts;
    std::atomic<int> first = 0, other = 0;
    // Starts true and is cleared only inside the first action, so it is the first_button case that
    // tests the thread rule.
    std::atomic<bool> off_caller_thread = true;
    const auto caller = std::this_thread::get_id();
    auto shown = runtime::block_on(show_notification(
        params_of("t", "a", "b", "x", "y"),
        [&] {
            ++first;
            if (std::this_thread::get_id() == caller) off_caller_thread = false;
        },
        [&] { ++other; }));
    ASSERT_TRUE(shown && *shown);
    ASSERT_TRUE(toasts->activate(0, c.action));
    // Read directly after activate() without waiting, so the action must have finished by the time
    // activate() returns.
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(other, c.other);
    EXPECT_TRUE(off_caller_thread);
}

INSTANTIATE_TEST_SUITE_P(Cases, ToastRouting,
                         ::testing::Values(RouteCase{"first_button", "1", 1, 0}, RouteCase{"second_button", "2", 0, 1},
                                           RouteCase{"body_click", "default", 0, 1},
                                           RouteCase{"empty_argument", "", 0, 1},
                                           RouteCase{"longer_than_one", "10", 0, 1},
                                           RouteCase{"trailing_blank", "1 ", 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The actions of toast a add 1 and those of toast b add 10, so the totals tell whose actions ran.
// Toasts are addressed by the order in which they were shown: a is 0, b is 1.
TEST(ToastRouting, ClosedToastRunsNothingAndActionsOutliveTheCall) {
    FakeToastsScope toasts;
    std::atomic<int> first = 0, other = 0;
    auto a = runtime::block_on(show_notification(params_of("a", "", "", "", ""), [&] { ++first; }, [&] { ++other; }));
    auto b = runtime::block_on(show_notification(params_of("b", "", "", "", ""), [&] { first += 10; },
                                                 [&] { other += 10; }));
    ASSERT_TRUE(a && *a && b && *b);
    toasts->close(0);
    EXPECT_FALSE(toasts->activate(0, "1"));
    // The second toast keeps its own actions, long after its call returned.
    EXPECT_TRUE(toasts->activate(1, "2"));
    // A second activation of the same toast still works: running one action does not use up the
    // other.
    EXPECT_TRUE(toasts->activate(1, "1"));
    // Exactly 10 means b's action ran once and a's not at all; a run from the closed toast would
    // give 11.
    EXPECT_EQ(first, 10);
    EXPECT_EQ(other, 10);
}

// A service that refuses still answers, so answer stays true there; false means that no reply
// comes at all.
struct FailureCase {
    const char* name;
    bool answer;
    std::optional<std::string> failure;
    std::string logged;
};
std::ostream& operator<<(std::ostream& os, const FailureCase& c) { return os << c.name; }

class ToastFailure : public ::testing::TestWithParam<FailureCase> {};

// Both kinds of failure end as a successful task holding false, with the cause left to the log.
TEST_P(ToastFailure, FalseWithOneErrorRecord) {
    const auto& c = GetParam();
    FakeToastsScope toasts;
    if (c.failure) toasts->fail_with(*c.failure);
    if (!c.answer) toasts->never_answer();
    log::Capture capture;
    NotificationOptions options;
    // The no_answer case waits this long before giving up, so the value is kept short.
    options.answer_timeout = std::chrono::milliseconds(200);
    auto shown = runtime::block_on(show_notification(params_of("t", "a", "b", "x", "y"), [] {}, [] {}, options));
    ASSERT_TRUE(shown);
    EXPECT_FALSE(*shown);
    // Collects error records only; ElementsAre below then demands exactly one, so a cause logged
    // twice fails as well.
    std::vector<std::string> errors;
    for (const auto& r : capture.records("Plovin::services::notification")) {
        if (r.level != log::Level::error) continue;
        errors.push_back(r.field("msg").value_or("?"));
        // Guards back(), which must not be called on an empty list. The innermost span must be the
        // call itself, with the parameters as its single field.
        ASSERT_FALSE(r.spans.empty());
        EXPECT_EQ(r.spans.back().name, "show_notification");
        ASSERT_EQ(r.spans.back().fields.size(), 1U);
        EXPECT_EQ(r.spans.back().fields[0].name, "params");
        EXPECT_THAT(r.spans.back().fields[0].value, ::testing::StartsWith("NotificationParams { title: \"t\""));
    }
    EXPECT_THAT(errors, ElementsAre(c.logged));
}

INSTANTIATE_TEST_SUITE_P(Cases, ToastFailure,
                         ::testing::Values(FailureCase{"refused", true, "GDBus.Error: refused", "GDBus.Error: refused"},
                                           FailureCase{"no_answer", false, std::nullopt, "通知服务无应答"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The process's own service (libnotify) against the stand-in server.
class ShowNotificationLibnotify : public ::testing::Test {
protected:
    plovin::testing::TempFolder folder{"plovin-toast-"};
    // Replaces the service for the whole process, which is why TearDown takes it away again.
    void SetUp() override { set_toast_service(platform::make_libnotify_toast_service()); }
    void TearDown() override { set_toast_service(nullptr); }
};

TEST_F(ShowNotificationLibnotify, ServerActionsRunTheCallersActions) {
    plovin::testing::NotifyBus bus(folder.path);
    ASSERT_TRUE(bus.ready());
    // Must be in place before the first toast, so that libnotify connects to the test's own bus
    // and not to the desktop's.
    plovin::testing::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
    // One entry per toast, in order: the first is answered with a click on the body, the second
    // with button "1". So a adds 1 to other and b adds 10 to first.
    const plovin::testing::Json script = {{"notify", {{{{"action", "default"}}}, {{{"action", "1"}}}}}};
    auto notifyd = bus.start_notifyd({}, script);
    ASSERT_TRUE(notifyd);
    std::atomic<int> first = 0, other = 0;
    auto a = runtime::block_on(show_notification(params_of("a", "x", "y", "b1", "b2"), [&] { first += 1; },
                                                 [&] { other += 1; }));
    auto b = runtime::block_on(show_notification(params_of("b", "x", "y", "b1", "b2"), [&] { first += 10; },
                                                 [&] { other += 10; }));
    ASSERT_TRUE(a && *a && b && *b);
    // The clicks arrive over the bus at some time after the calls return, so the totals are polled
    // instead of read once.
    EXPECT_TRUE(plovin::testing::wait_until([&] { return first == 10 && other == 1; }, std::chrono::seconds(60)));
    EXPECT_EQ(notifyd->events("Notify").size(), 2U);
}

TEST_F(ShowNotificationLibnotify, NoDaemonGivesFalseAndOneError) {
    // Points to a socket that nobody has created, so connecting to the bus fails. The result must
    // be false with one error record, as for a refusal.
    plovin::testing::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder.path / "none").string());
    log::Capture capture;
    auto shown = runtime::block_on(show_notification(params_of("t", "a", "b", "x", "y"), [] {}, [] {}));
    ASSERT_TRUE(shown);
    EXPECT_FALSE(*shown);
    int errors = 0;
    for (const auto& r : capture.records("Plovin::services::notification"))
        if (r.level == log::Level::error) ++errors;
    EXPECT_EQ(errors, 1);
}

}  // namespace
}  // namespace plovin::services::notification
