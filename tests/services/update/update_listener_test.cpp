/*
 * Runs the update listener as a background task against a test HTTP service and a recording shell,
 * then judges it by the requests served and the events that reached each page. A test registers a
 * reply for the version path, or points the store at a dead port, starts the task with a short
 * interval and polls until enough has happened. The task handle belongs to the fixture, so a
 * listener left running by a test is still stopped before the base fixture is torn down. The last
 * two tests need no server and cover the interval setting and the single start per process.
 */
#include "services/update/update_listener.hpp"

#include "platform/network.hpp"
#include "runtime/log.hpp"
#include "services/update/update_fixture.hpp"
#include "support/scoped_env.hpp"

#include <atomic>
#include <thread>

namespace plovin::services::update {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using devkit::RecordedRequest;
using devkit::Reply;

class UpdateListenerTest : public testing::UpdateFixture {
protected:
    void TearDown() override {
        // A test that never called start leaves the handle invalid. For the rest, abort only asks
        // the task to stop; the join is what makes sure that no check is still under way when the
        // base fixture is torn down.
        if (task_.valid()) {
            task_.abort();
            (void)task_.join_blocking();
        }
        UpdateFixture::TearDown();
    }

    void start(std::chrono::milliseconds interval, std::chrono::milliseconds request_timeout = 10s) {
        UpdateListenerOptions options;
        options.interval = interval;
        options.check.request_timeout = request_timeout;
        task_ = runtime::spawn(listen_update(app::AppHandle{"main"}, options));
    }

    // Waits until the service has answered `n` checks.
    bool wait_checks(std::size_t n) const {
        // The limit only turns a hang into a failure: three checks at 50 ms take well under a
        // second, so a healthy listener never comes near 60 s.
        const auto deadline = Clock::now() + 60s;
        while (server_->request_count("/anon/build/version/get") < n) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    runtime::JoinHandle<void> task_;
};

// Offers an update at every check, force_update alternating true, false, ...
struct AlternatingOffer {
    // The call operator is const and the handler may be copied when it is registered; the shared
    // pointer lets it count all the same, with one count for all copies.
    std::shared_ptr<std::atomic<int>> served = std::make_shared<std::atomic<int>>(0);
    Reply operator()(const RecordedRequest&) const {
        // fetch_add gives the count before the addition, so the replies see 0, 1, 2 and
        // force_update goes true, false, true. The test relies on this when it expects i % 2 == 0
        // for event i.
        const bool force = served->fetch_add(1) % 2 == 0;
        const Json blockurl = Json::array({Json{{"url", "https://cdn.test/p.exe"}, {"md5", "0"}}});
        return Reply::json(
            200, Json{{"success", true}, {"result", {{"version", "3.0"}, {"force_update", force}, {"blockurl", blockurl}}}}
                     .dump());
    }
};

TEST_F(UpdateListenerTest, TellsTheMainPageOncePerCycleWhileAnUpdateIsOffered) {
    server_->on("/anon/build/version/get", AlternatingOffer{});
    start(100ms);
    ASSERT_TRUE(shell_->wait_events("main", 3, 60s));
    task_.abort();
    (void)task_.join_blocking();

    const auto events = shell_->events("main");
    // Read after the join, so the task can no longer add to either count. Equal counts mean one
    // event for each check, with none doubled and none dropped.
    EXPECT_EQ(events.size(), server_->request_count("/anon/build/version/get"));
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].event, "app_need_update");
        // The comparison is exact: the version and blockurl of the offer must not show up in the
        // payload.
        EXPECT_EQ(events[i].payload, (Json{{"force_update", i % 2 == 0}}));
    }
    EXPECT_TRUE(shell_->events("loading").empty());
}

TEST_F(UpdateListenerTest, NothingReachesThePageWithoutAnOffer) {
    struct Case {
        const char* name;
        Reply reply;
    };
    const Case cases[] = {
        {"no update", Reply::json(200, R"({"success":true,"result":{"version":""}})")},
        {"service error", Reply::json(200, R"({"success":false})")},
        {"unreadable reply", Reply::json(200, R"({"success":"true"})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is set up and torn down around each case because wait_checks reads a running
        // count: requests left over from an earlier case would satisfy it at once.
        SetUp();
        server_->on("/anon/build/version/get", [reply = c.reply](const RecordedRequest&) { return reply; });
        start(50ms);
        // Getting to a third check also shows that an error or an unreadable reply does not end
        // the listener's loop.
        ASSERT_TRUE(wait_checks(3));
        task_.abort();
        (void)task_.join_blocking();
        EXPECT_TRUE(shell_->events("main").empty());
        TearDown();
    }
}

TEST_F(UpdateListenerTest, UnreachableServiceRetriesEachCycleAndStaysQuiet) {
    // A port nobody listens on: every request is refused at once.
    const auto port = platform::find_free_port();
    ASSERT_TRUE(port);
    fill_store("127.0.0.1:" + std::to_string(*port));
    log::Capture capture;
    start(50ms, 1s);
    // Counts the records that announce the third retry. One cycle gets there once, so a count of
    // two means that the listener gave up on one cycle and came back for another.
    auto retries = [&] {
        std::size_t n = 0;
        for (const auto& r : capture.records("Plovin::services::update"))
            n += r.field("msg") == std::optional<std::string>("开始第3次重试");
        return n;
    };
    const auto deadline = Clock::now() + 60s;
    while (retries() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_GE(retries(), 2U);
    EXPECT_TRUE(shell_->events("main").empty());
}

TEST_F(UpdateListenerTest, FirstCheckWaitsOneInterval) {
    // Zero means that no request has come yet. The exchange succeeds only against zero, so later
    // checks can't overwrite the first time. The handler shares ownership because the listener may
    // still send a request after the test body has ended.
    auto first = std::make_shared<std::atomic<Clock::rep>>(0);
    server_->on("/anon/build/version/get", [first](const RecordedRequest&) {
        Clock::rep none = 0;
        first->compare_exchange_strong(none, Clock::now().time_since_epoch().count());
        return Reply::json(200, R"({"success":true,"result":{"version":""}})");
    });
    // Taken before the task is spawned, so a slow machine can only lengthen the measured span and
    // never push it below the interval.
    const auto started = Clock::now();
    start(500ms);
    ASSERT_TRUE(wait_checks(1));
    EXPECT_GE(Clock::time_point(Clock::duration(first->load())) - started, 500ms);
}

TEST(UpdateListener, IntervalSettingInWholeSecondsElseThreeHundred) {
    struct Case {
        const char* value;
        std::chrono::milliseconds interval;
    };
    // Accepted values run from 1 to 86400. A value outside is not clamped: 86401 gives 300 s, not
    // 86400 s. The text must be a number as a whole, so a leading space, a unit, a fraction or too
    // many digits also give 300 s.
    const Case cases[] = {
        {"", 300s},    {"1", 1s},     {"86400", 86400s}, {"86401", 300s}, {"0", 300s},
        {"-5", 300s},  {"2.5", 300s}, {" 7", 300s},      {"7s", 300s},    {"99999999999999999999", 300s},
    };
    for (const auto& c : cases) {
        testing::ScopedEnv env("PLOVIN_UPDATE_CHECK_INTERVAL", c.value);
        EXPECT_EQ(update_listener_settings().interval, c.interval) << "\"" << c.value << "\"";
    }
}

TEST(UpdateListener, StartsOncePerProcess) {
    UpdateListenerOptions quiet;
    // A listener waits one interval before its first check, so with 24 hours it sends nothing
    // while the tests run. The first result is ignored since an earlier call may already have
    // taken the single start; the second must be false either way.
    quiet.interval = std::chrono::hours(24);
    (void)start_listen_update(app::AppHandle{"main"}, quiet);  // the first call of this process, or not
    EXPECT_FALSE(start_listen_update(app::AppHandle{"main"}, quiet));
}

}  // namespace
}  // namespace plovin::services::update
