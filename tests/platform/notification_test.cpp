#include "platform/notification.hpp"

#include "main/child_process.hpp"
#include "support/notify_bus.hpp"
#include "support/scoped_env.hpp"

#include <boost/url.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>

namespace plovin::platform {
namespace {

using plovin::testing::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct EscapeCase {
    const char* name;
    std::string text, escaped;
};
// Lets a failing case be printed by its name instead of as a dump of the struct.
std::ostream& operator<<(std::ostream& os, const EscapeCase& c) { return os << c.name; }
class ToastMarkupEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(ToastMarkupEscape, FiveEntities) { EXPECT_EQ(toast_markup_escape(GetParam().text), GetParam().escaped); }

// The "entity_text_escaped_again" case shows that input is never taken as already escaped: the &
// of "&amp;" becomes "&amp;" and the rest follows, giving "&amp;amp;". The "tag" case guards the
// order of replacement: if & were handled after <, "<b>" would come out as "&amp;lt;b&amp;gt;".
// The names use only letters and underscores because GoogleTest builds test names from them.
INSTANTIATE_TEST_SUITE_P(Cases, ToastMarkupEscape,
                         ::testing::Values(EscapeCase{"plain", "游戏已就绪\nok", "游戏已就绪\nok"},
                                           EscapeCase{"all_five", "\" & ' < >", "&quot; &amp; &apos; &lt; &gt;"},
                                           EscapeCase{"entity_text_escaped_again", "&amp;", "&amp;amp;"},
                                           EscapeCase{"tag", "<b>x</b>", "&lt;b&gt;x&lt;/b&gt;"},
                                           EscapeCase{"empty", "", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FileUriOf, DecodesBackToThePath) {
    // Each path holds characters with a meaning of their own in a URI. An unescaped ? would start
    // a query, # would start a fragment, and % would be read as the start of an escape, so the
    // path that comes back would differ.
    for (const std::string path : {"/tmp/image/pic.png", "/tmp/a b/#1?.png", "/tmp/图片/100%.png", "/tmp/a&b;c.png"}) {
        const std::string uri = file_uri_of(path);
        EXPECT_TRUE(uri.starts_with("file:///")) << uri;
        auto parsed = boost::urls::parse_uri(uri);
        ASSERT_TRUE(parsed) << uri;
        EXPECT_FALSE(parsed->has_query()) << uri;
        EXPECT_FALSE(parsed->has_fragment()) << uri;
        // `path()` returns the percent-decoded form, so this compares a full round trip.
        EXPECT_EQ(std::string(parsed->path()), path) << uri;
    }
}

// What the service reported for one notification, and its activations.
struct Probe {
    // Guards the three result members below, which the callbacks fill while the test thread waits
    // for them.
    std::mutex mutex;
    std::condition_variable changed;
    // Two layers: an empty optional means that nothing has been reported yet, while the expected
    // inside tells success from an error text.
    std::optional<std::expected<void, std::string>> outcome;
    std::vector<std::string> actions;
    // Both kinds of callback add their thread here, so a test can tell whether they all ran on the
    // same one.
    std::set<std::thread::id> threads;

    // The callback keeps a pointer to this probe, so the probe must stay alive and in place for as
    // long as an activation can arrive.
    ToastActivated activated() {
        return [this](const std::string& action) {
            {
                std::lock_guard lock(mutex);
                actions.push_back(action);
                threads.insert(std::this_thread::get_id());
            }
            // Notified after the lock is released, so the woken thread does not at once block on
            // the mutex.
            changed.notify_all();
        };
    }
    ToastOutcome on_outcome() {
        return [this](std::expected<void, std::string> r) {
            {
                std::lock_guard lock(mutex);
                outcome = std::move(r);
                threads.insert(std::this_thread::get_id());
            }
            changed.notify_all();
        };
    }
    std::optional<std::expected<void, std::string>> wait_outcome() {
        std::unique_lock lock(mutex);
        // The predicate also covers a report that came before the wait began. After 60 seconds
        // without one the result stays nullopt, which fails the caller's first assertion instead
        // of hanging the test.
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return outcome.has_value(); });
        return outcome;
    }
    bool wait_actions(std::size_t n) {
        std::unique_lock lock(mutex);
        // Waits for at least `n`, so surplus activations do not fail here; comparing `seen()` with
        // the exact list finds them.
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return actions.size() >= n; });
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return actions;
    }
};

ToastContent sample(std::string summary = "排队完成") {
    ToastContent c;
    c.app_name = "Plovin";
    c.app_id = "com.plovin.client";
    c.summary = std::move(summary);
    // Holds a line break and all five characters that markup escapes, so the body shows whether
    // escaping took place.
    c.body = "游戏已就绪\n\" & ' < >";
    c.buttons = {{"1", "取消"}, {"2", "进入"}};
    c.sound_name = "message-new-instant";
    return c;
}

class LibnotifyToasts : public ::testing::Test {
protected:
    // The order of these members matters: the bus is built from the folder's path, and destruction
    // runs in reverse, so the environment is restored first, then the bus ends, then the folder
    // goes.
    plovin::testing::TempFolder folder{"plovin-notify-"};
    plovin::testing::NotifyBus bus{folder.path};
    std::optional<plovin::testing::ScopedEnv> env;

    void SetUp() override {
        ASSERT_TRUE(bus.ready());
        // Done here and not in the declaration, because the address is wanted only once the bus is
        // known to be ready. A service must be created after this to find the private bus.
        env.emplace("DBUS_SESSION_BUS_ADDRESS", bus.address());
    }
};

TEST_F(LibnotifyToasts, NotifyCarriesTheContent) {
    struct Case {
        const char* name;
        std::vector<std::string> flags;
        std::optional<std::string> image;
        std::string body;
    };
    const std::string pic = (folder.path / "image" / "a b.png").string();
    // The body is escaped only for a server that offers markup; a plain server would show the
    // entities literally. The two rows also cover a toast with a picture and one without.
    const Case cases[] = {
        {"markup_server_with_picture", {}, pic, "游戏已就绪\n&quot; &amp; &apos; &lt; &gt;"},
        {"plain_server_without_picture", {"--no-markup"}, std::nullopt, "游戏已就绪\n\" & ' < >"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto notifyd = bus.start_notifyd(c.flags);
        ASSERT_TRUE(notifyd);
        auto service = make_libnotify_toast_service();
        Probe probe;
        auto content = sample("\" & ' < >");
        content.image_path = c.image;
        service->show(content, probe.activated(), probe.on_outcome());
        auto outcome = probe.wait_outcome();
        ASSERT_TRUE(outcome);
        ASSERT_TRUE(*outcome) << outcome->error();
        auto calls = notifyd->events("Notify");
        ASSERT_EQ(calls.size(), 1U);
        const Json& n = calls[0];
        EXPECT_EQ(n["app_name"], "Plovin");
        // The summary carries the same special characters as the body, yet arrives unescaped in
        // both cases.
        EXPECT_EQ(n["summary"], "\" & ' < >");
        EXPECT_EQ(n["body"], c.body);
        // The list alternates keys and labels. The two buttons come from the content, while the
        // service adds "default", the action for a click on the body, with a single space as its
        // label.
        EXPECT_EQ(n["actions"], Json::parse(R"(["1","取消","2","进入","default"," "])"));
        // In the notification protocol, -1 leaves the time on screen to the server.
        EXPECT_EQ(n["expire_timeout"], -1);
        EXPECT_EQ(n["hints"]["desktop-entry"], "com.plovin.client");
        EXPECT_EQ(n["hints"]["sound-name"], "message-new-instant");
        if (c.image) {
            EXPECT_EQ(n["hints"]["image-path"], file_uri_of(*c.image));
        } else {
            EXPECT_FALSE(n["hints"].contains("image-path"));
        }
        // The service goes before the server it talks to and before the probe that its callbacks
        // point to. The next round then starts a server with other abilities and a service that
        // has not met the previous one.
        service.reset();
        notifyd.reset();
    }
}

TEST_F(LibnotifyToasts, ScriptedActivationsReachTheirToastOnTheToastThread) {
    // The outer list has one entry per toast, in the order shown, and each entry lists what the
    // server does to that toast. The first is activated twice and then closed, the second is only
    // closed, and the third is activated once.
    const Json script = {{"notify",
                          {{{{"action", "1"}}, {{"action", "default"}}, {{"close", 2}}},  // first toast
                           {{{"close", 1}}},                                              // expired
                           {{{"action", "2"}}}}}};
    auto notifyd = bus.start_notifyd({}, script);
    ASSERT_TRUE(notifyd);
    auto service = make_libnotify_toast_service();
    Probe first, expired, third;
    for (Probe* p : {&first, &expired, &third}) {
        service->show(sample(), p->activated(), p->on_outcome());
        // Waiting for each outcome before the next `show` keeps the toasts in step with the script
        // entries.
        auto outcome = p->wait_outcome();
        ASSERT_TRUE(outcome && *outcome);
    }
    ASSERT_TRUE(first.wait_actions(2));
    // The third toast's activation comes after the second's close: by then
    // that close has been seen, and it ran nothing.
    ASSERT_TRUE(third.wait_actions(1));
    // Closing must add nothing: the first toast reports its two activations and no third entry for
    // the close.
    EXPECT_THAT(first.seen(), ElementsAre("1", "default"));
    EXPECT_TRUE(expired.seen().empty());
    EXPECT_THAT(third.seen(), ElementsAre("2"));
    std::set<std::thread::id> threads;
    for (Probe* p : {&first, &expired, &third}) threads.insert(p->threads.begin(), p->threads.end());
    // One thread for every callback of all three toasts, outcomes and activations alike; the next
    // check shows that it is not the thread that called `show`.
    EXPECT_EQ(threads.size(), 1U);
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

// libnotify refuses empty action labels: the buttons and the body's action
// must all reach the server and answer, whatever the labels and summary.
TEST_F(LibnotifyToasts, EmptyLabelsAndAnEmptySummaryKeepEveryAction) {
    struct Case {
        const char* name;
        std::string summary;
        std::string btn1, btn2;
        Json actions;
    };
    // An empty label is sent as a single space and its key stays in place, so "" and "进入" give
    // "1"," ","2","进入". The empty summary must not change the list either.
    const Case cases[] = {
        {"everything empty", "", "", "", Json::parse(R"(["1"," ","2"," ","default"," "])")},
        {"empty title only", "", "取消", "进入", Json::parse(R"(["1","取消","2","进入","default"," "])")},
        {"empty first label", "排队完成", "", "进入", Json::parse(R"(["1"," ","2","进入","default"," "])")},
        {"empty second label", "排队完成", "取消", "", Json::parse(R"(["1","取消","2"," ","default"," "])")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One toast per action the server can be asked for.
        const Json script = {{"notify", {{{{"action", "1"}}}, {{{"action", "2"}}}, {{{"action", "default"}}}}}};
        auto notifyd = bus.start_notifyd({}, script);
        ASSERT_TRUE(notifyd);
        auto service = make_libnotify_toast_service();
        // One probe per toast, so an activation delivered to the wrong toast shows up as a
        // mismatch.
        Probe probes[3];
        for (auto& p : probes) {
            auto content = sample(c.summary);
            content.buttons = {{"1", c.btn1}, {"2", c.btn2}};
            service->show(content, p.activated(), p.on_outcome());
            auto outcome = p.wait_outcome();
            ASSERT_TRUE(outcome && *outcome);
        }
        const auto calls = notifyd->events("Notify");
        ASSERT_EQ(calls.size(), 3U);
        for (const auto& n : calls) EXPECT_EQ(n["actions"], c.actions) << n.dump();
        const char* expected[] = {"1", "2", "default"};
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(probes[i].wait_actions(1)) << expected[i];
            // The callback gets the key and not the label, so buttons whose labels are both a
            // space can still be told apart.
            EXPECT_THAT(probes[i].seen(), ElementsAre(expected[i]));
        }
        service.reset();
        notifyd.reset();
    }
}

// Lack of action support must not count as a failure: the outcome is a success and exactly one
// Notify call arrives, so there is no second attempt either.
TEST_F(LibnotifyToasts, ServerWithoutActionsStillTakesTheToast) {
    auto notifyd = bus.start_notifyd({"--no-actions"});
    ASSERT_TRUE(notifyd);
    auto service = make_libnotify_toast_service();
    Probe probe;
    service->show(sample(), probe.activated(), probe.on_outcome());
    auto outcome = probe.wait_outcome();
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ(notifyd->events("Notify").size(), 1U);
}

TEST_F(LibnotifyToasts, FailuresReportTheServersText) {
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> notifyd;  // nullopt: nobody owns the name
        std::string text;
    };
    // A refusal must carry the server's own words through to the outcome. With no server, the
    // error has to name the bus name that nobody owns, which tells a reader of the log what is
    // absent.
    const Case cases[] = {
        {"refused_notify", std::vector<std::string>{"--fail-notify", "stand-in refuses"}, "stand-in refuses"},
        {"no_server_on_the_bus", std::nullopt, "org.freedesktop.Notifications"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<plovin::testing::StandInNotifyd> notifyd;
        if (c.notifyd) {
            notifyd = bus.start_notifyd(*c.notifyd);
            ASSERT_TRUE(notifyd);
        }
        auto service = make_libnotify_toast_service();
        Probe probe;
        service->show(sample(), probe.activated(), probe.on_outcome());
        auto outcome = probe.wait_outcome();
        ASSERT_TRUE(outcome);
        ASSERT_FALSE(*outcome);
        // A substring is enough, since the error may wrap the text in wording of its own.
        EXPECT_THAT(outcome->error(), HasSubstr(c.text));
    }
}

TEST(LibnotifyNoBus, UnreachableBusFailsAndTheProcessLivesOn) {
    plovin::testing::TempFolder folder{"plovin-nobus-"};
    // The folder exists but nothing is ever created at this path, so connecting fails at once
    // without any bus being started.
    plovin::testing::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder.path / "none").string());
    auto service = make_libnotify_toast_service();
    Probe probe;
    service->show(sample(), probe.activated(), probe.on_outcome());
    auto outcome = probe.wait_outcome();
    // A failed connection must still reach the outcome callback; silence would leave the caller
    // waiting and fails here.
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(*outcome);
}

TEST(LibnotifyBusLoss, ABusThatGoesAwayDoesNotEndTheProcess) {
    plovin::testing::TempFolder folder{"plovin-busloss-"};
    auto bus = std::make_unique<plovin::testing::NotifyBus>(folder.path);
    ASSERT_TRUE(bus->ready());
    plovin::testing::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus->address());
    auto notifyd = bus->start_notifyd();
    ASSERT_TRUE(notifyd);
    auto service = make_libnotify_toast_service();
    Probe shown;
    // Must succeed first, so that the service holds a working connection when the bus is taken
    // away.
    service->show(sample(), shown.activated(), shown.on_outcome());
    auto first = shown.wait_outcome();
    ASSERT_TRUE(first && *first);
    notifyd.reset();
    // GLib by default ends the process when its shared session bus connection closes. If that
    // default were in force, the test program would die around here and never reach the checks
    // below.
    bus->stop();
    Probe after;
    // Reuses the same service, whose connection is now dead: the toast must end in a reported
    // error, neither a success nor an endless wait.
    service->show(sample(), after.activated(), after.on_outcome());
    auto second = after.wait_outcome();
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
}

}  // namespace
}  // namespace plovin::platform
