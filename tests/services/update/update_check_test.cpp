/*
 * Tests the update check in three steps: reading a service reply into an UpdateConfig, building
 * the request address, and running the whole check against a local server. The first two call
 * plain functions and need no fixture. The last goes through `check`, which uses the store, the
 * folders and the server that UpdateFixture prepares. Captured log records are compared too, so
 * the wording and number of log lines are part of what is fixed here.
 */
#include "services/update/update_check.hpp"

#include "platform/network.hpp"
#include "runtime/log.hpp"
#include "services/update/update_fixture.hpp"

#include <atomic>

namespace plovin::services::update {
namespace {

using namespace std::chrono_literals;
using devkit::RecordedRequest;
using devkit::Reply;
using tools::UpdateConfig;

class UpdateCheckTest : public testing::UpdateFixture {
protected:
    // Blocks until the asynchronous check has finished. `value()` takes off the outer layer that
    // `block_on` adds, so what is left is the check's own answer: a config, or the error text.
    std::expected<UpdateConfig, std::string> check(UpdateCheckOptions options = {}) {
        return runtime::block_on(get_update_config(app::AppHandle{"loading"}, options)).value();
    }
};

// Wraps `result` in a reply whose `success` is a real boolean true, so a case built with it can
// only differ in what the result holds.
Json offer(Json result) { return Json{{"success", true}, {"code", 0}, {"msg", ""}, {"result", std::move(result)}}; }

// The two entries differ in both url and md5, so a test sees which one was taken. The first digest
// mixes upper and lower case to show that it is passed on unchanged.
Json two_entries() {
    return Json::array({Json{{"url", "https://cdn.test/first.exe"}, {"md5", "ABCDEF0123456789abcdef0123456789"}},
                        Json{{"url", "https://cdn.test/second.exe"}, {"md5", "00000000000000000000000000000000"}}});
}

// There are three outcomes. A `success` that is not a boolean, or a reply that is not an object,
// is an error. An offer lacking something needed, or with a wrong type in it, counts as no update.
// Only a complete offer gives a filled config.
TEST(UpdateReply, RecordForEachKindOfReply) {
    const std::string folder = "/data/update";
    const UpdateConfig offered{true, "https://cdn.test/first.exe", "ABCDEF0123456789abcdef0123456789", true,
                               "plovin_update@2.0.1.exe", "/data/update/plovin_update@2.0.1.exe"};
    // A default UpdateConfig means "no update". It is a success value, not an error.
    const UpdateConfig none{};
    const std::string invalid = update_reply_invalid;
    struct Case {
        const char* name;
        Json reply;
        std::expected<UpdateConfig, std::string> want;
    };
    // The version becomes part of a path, hence the cases with slashes and dots: "../../x" would
    // give "/data/update/plovin_update@../../x.exe". Types are not converted, so a force_update of
    // 1 does not count as true. A first entry without md5 drops the offer even though the second
    // entry is complete.
    const Case cases[] = {
        {"offer with two entries takes the first",
         offer({{"version", "2.0.1"}, {"force_update", true}, {"blockurl", two_entries()}}), offered},
        {"optional update",
         offer({{"version", "2.0.1"}, {"force_update", false}, {"blockurl", two_entries()}}),
         UpdateConfig{false, offered.url, offered.md5, true, offered.update_file_name, offered.update_full_path}},
        {"success false", Json{{"success", false}, {"result", {{"version", "2.0.1"}}}}, none},
        {"success as text", Json{{"success", "true"}, {"result", {{"version", "2.0.1"}}}}, std::unexpected(invalid)},
        {"success as number", Json{{"success", 1}}, std::unexpected(invalid)},
        {"success missing", Json{{"result", {{"version", "2.0.1"}}}}, std::unexpected(invalid)},
        {"reply not an object", Json::array({true}), std::unexpected(invalid)},
        {"empty version", offer({{"version", ""}, {"force_update", true}, {"blockurl", two_entries()}}), none},
        {"missing version", offer({{"force_update", true}, {"blockurl", two_entries()}}), none},
        {"version not text", offer({{"version", 2}, {"force_update", true}, {"blockurl", two_entries()}}), none},
        {"missing result", Json{{"success", true}}, none},
        {"blockurl as an object",
         offer({{"version", "2.0.1"}, {"force_update", true}, {"blockurl", two_entries()[0]}}), none},
        {"blockurl empty", offer({{"version", "2.0.1"}, {"force_update", true}, {"blockurl", Json::array()}}), none},
        {"first entry without md5",
         offer({{"version", "2.0.1"}, {"force_update", true},
                {"blockurl", Json::array({Json{{"url", "https://cdn.test/a.exe"}}, two_entries()[1]})}}),
         none},
        {"force_update as 1", offer({{"version", "2.0.1"}, {"force_update", 1}, {"blockurl", two_entries()}}), none},
        {"force_update missing", offer({{"version", "2.0.1"}, {"blockurl", two_entries()}}), none},
        {"version climbing out of the folder",
         offer({{"version", "../../x"}, {"force_update", true}, {"blockurl", two_entries()}}), none},
        {"version with a slash", offer({{"version", "2.0/1"}, {"force_update", true}, {"blockurl", two_entries()}}),
         none},
        {"version with a blank", offer({{"version", "2.0 1"}, {"force_update", true}, {"blockurl", two_entries()}}),
         none},
        {"version ..", offer({{"version", ".."}, {"force_update", true}, {"blockurl", two_entries()}}), none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(update_config_from_reply(c.reply, folder), c.want);
    }
}

TEST(UpdateReply, UsableVersions) {
    for (const char* v : {"2.0.1", "1.0.0.559", "2.0.1-beta_3", "A.b"}) EXPECT_TRUE(update_version_usable(v)) << v;
    // These are refused for separators, for being empty or dots alone, or for characters outside
    // ASCII letters, digits, dot, dash and underscore. "2.0.1\n" is there because a pattern ending
    // in `$` can let a final newline through.
    for (const char* v : {"", ".", "..", "../x", "a\\b", "2.0.1\n", "版本", "a:b", "x%2f"})
        EXPECT_FALSE(update_version_usable(v)) << v;
}

TEST(UpdateReply, OnlySuccessFalseLogsAnError) {
    // The capture has to exist before the calls, whose return values do not matter here. The empty
    // version and the textual `success` must leave no record, so the single one comes from the
    // first call.
    log::Capture capture;
    (void)update_config_from_reply(Json{{"success", false}}, "/u");
    (void)update_config_from_reply(offer({{"version", ""}}), "/u");
    (void)update_config_from_reply(Json{{"success", "no"}}, "/u");
    const auto records = capture.records("Plovin::services::update");
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].level, log::Level::error);
    EXPECT_EQ(records[0].field("msg"), "更新配置返回错误");
}

TEST(UpdateRequest, QueryValues) {
    struct Case {
        UpdateQuery query;
        std::string want;
    };
    // The stored version {0, 0, 559} is written with a leading 1, as 1.0.0.559. An empty type
    // becomes 2, and a path already on the host, such as /api, is kept in front of the request
    // path.
    const Case cases[] = {
        {{"https://web.test", "qztdefault", "Plovin", {0, 0, 559}, ""},
         "https://web.test/anon/build/version/get?channel=update_qztdefault&product=Plovin&ver=1.0.0.559&type=2"},
        {{"http://web.test/api", "c1", "P", {3, 12, 7}, "5"},
         "http://web.test/api/anon/build/version/get?channel=update_c1&product=P&ver=1.3.12.7&type=5"},
        // A value cannot add keys to the query.
        {{"https://web.test", "a&type=9", "P#x", {0, 0, 1}, "2 3"},
         "https://web.test/anon/build/version/get?channel=update_a%26type%3D9&product=P%23x&ver=1.0.0.1&type=2%203"},
    };
    for (const auto& c : cases) EXPECT_EQ(update_request_url(c.query), c.want);
}

TEST_F(UpdateCheckTest, AsksTheWebHostWithTheStoredValuesAndTheConfiguredType) {
    server_->on("/anon/build/version/get", [](const RecordedRequest&) {
        return Reply::json(200, offer({{"version", "2.0.1"}, {"force_update", true}, {"blockurl", two_entries()}}).dump());
    });
    struct Case {
        std::optional<std::string> ini;
        std::string type;
    };
    // The type is read from `update_type` in the [app] section. It falls back to 2 when the file,
    // the key or the value is absent. In the last case the 7 under [static] must not win over the
    // 4.
    const Case cases[] = {
        {std::nullopt, "2"},
        {"[app]\r\nother=1\r\n", "2"},
        {"[app]\r\nupdate_type=\r\n", "2"},
        {"[static]\r\nupdate_type=7\r\n[app]\r\nupdate_type=4\r\n", "4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // Clears the file of the round before, so a case without `ini` really runs without one.
        // Removing a file that does not exist is no error.
        std::filesystem::remove(config_ini());
        if (c.ini) testing::spit(config_ini(), *c.ini);
        // A fresh capture for each round, or the count of one `update_uri` record below would
        // include earlier rounds.
        log::Capture capture;
        const auto got = check();
        ASSERT_TRUE(got) << got.error();
        const std::string file = (update_dir() / "plovin_update@2.0.1.exe").string();
        EXPECT_EQ(*got, (UpdateConfig{true, "https://cdn.test/first.exe", "ABCDEF0123456789abcdef0123456789", true,
                                      "plovin_update@2.0.1.exe", file}));
        EXPECT_TRUE(std::filesystem::is_directory(update_dir()));

        const auto requests = server_->requests();
        // `back()` on an empty list is undefined, so this must stop the test. The last request is
        // the one this round made.
        ASSERT_FALSE(requests.empty());
        const std::string want_target =
            "/anon/build/version/get?channel=update_qztdefault&product=Plovin&ver=1.0.0.559&type=" + c.type;
        EXPECT_EQ(requests.back().target, want_target);
        EXPECT_EQ(requests.back().header("user-agent"), "plovin-client");
        // The check logs the address it asks, once, at info, inside its span.
        std::vector<log::Record> uri_records;
        for (const auto& r : capture.records("Plovin::services::update"))
            if (r.field("update_uri")) uri_records.push_back(r);
        ASSERT_EQ(uri_records.size(), 1U);
        const auto& logged = uri_records[0];
        EXPECT_EQ(logged.level, log::Level::info);
        EXPECT_EQ(logged.target, "Plovin::services::update");
        EXPECT_EQ(logged.message, "");
        EXPECT_EQ(logged.field("update_uri"), server_->url(want_target));
        ASSERT_FALSE(logged.spans.empty());
        EXPECT_EQ(logged.spans.back().name, "get_update_config");
    }
}

// Replies in turn from `script`: "json" answers the no-update reply, "text"
// a body that is no JSON, "wait" answers only after a long delay.
struct Scripted {
    std::vector<std::string> script;
    // Shared by all copies of the handler, so the test can read the count from its own copy after
    // passing the handler to the server. It is atomic because requests may be served on another
    // thread.
    std::shared_ptr<std::atomic<std::size_t>> served = std::make_shared<std::atomic<std::size_t>>(0);

    Reply operator()(const RecordedRequest&) const {
        const auto n = served->fetch_add(1);
        // Past its end the script repeats its last entry: {"text"} answers all four requests with
        // "text". The script must not be empty, since `size() - 1` would wrap around.
        const std::string& what = script[std::min(n, script.size() - 1)];
        if (what == "json") return Reply::json(200, offer({{"version", ""}}).dump());
        if (what == "wait") {
            Reply r = Reply::json(200, offer({{"version", ""}}).dump());
            // Far longer than the 500 ms request timeout used below, so the client gives up first.
            r.head_delay = 20s;
            return r;
        }
        return Reply::text(502, "<html>bad gateway</html>", "text/html");
    }
};

TEST_F(UpdateCheckTest, RetriesOnlyRequestsThatFailUpToThreeTimes) {
    struct Case {
        std::vector<std::string> script;
        std::expected<UpdateConfig, std::string> want;
        std::size_t requests;
        std::vector<std::string> retry_lines;
    };
    const std::vector<std::string> three = {"开始第1次重试", "开始第2次重试", "开始第3次重试"};
    // Four requests are the first one plus three retries. With "text", "text", "json" the third
    // request succeeds, so two retry lines are logged. A readable reply without an update is an
    // answer and is not retried.
    const Case cases[] = {
        {{"json"}, UpdateConfig{}, 1, {}},
        {{"text", "text", "json"}, UpdateConfig{}, 3, {"开始第1次重试", "开始第2次重试"}},
        {{"text"}, std::unexpected(std::string("接口异常")), 4, three},
        // Each request is bounded, so an unanswered service cannot hold start-up.
        {{"wait"}, std::unexpected(std::string("接口异常")), 4, three},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script.front() + " x" + std::to_string(c.requests));
        Scripted handler{c.script};
        server_->on("/anon/build/version/get", handler);
        log::Capture capture;
        // Short limits keep the "wait" case quick: four timeouts of 500 ms and three pauses of 100
        // ms come to about 2.3 s.
        EXPECT_EQ(check({.request_timeout = 500ms, .retry_pause = 100ms}), c.want);
        EXPECT_EQ(handler.served->load(), c.requests);
        std::vector<std::string> lines;
        for (const auto& r : capture.records("Plovin::services::update"))
            if (auto msg = r.field("msg"); msg && msg->starts_with("开始第")) lines.push_back(*msg);
        EXPECT_EQ(lines, c.retry_lines);
    }
}

TEST_F(UpdateCheckTest, UnreachableServiceFailsAfterFourRequests) {
    // A port nobody listens on: every request is refused at once.
    const auto port = platform::find_free_port();
    ASSERT_TRUE(port);
    // Refills the whole store, replacing the test server's address with the unused port.
    fill_store("127.0.0.1:" + std::to_string(*port));
    EXPECT_EQ(check({.request_timeout = 1s, .retry_pause = 100ms}), std::unexpected(std::string("接口异常")));
}

}  // namespace
}  // namespace plovin::services::update
