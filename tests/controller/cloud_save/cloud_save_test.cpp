// The command body against the stand-in plugin, started by the test and
// serving the request pipe in the test's own pipe folder.
#include "controller/cloud_save/cloud_save.hpp"

#include "platform/process.hpp"
#include "services/cloud_save/bridge.hpp"
#include "shell/headless.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/standin_cloud_save.hpp"

#include <gtest/gtest.h>

#include <set>

namespace plovin::controller::cloud_save {
namespace {

using namespace std::chrono_literals;
using plovin::testing::cloud_save_requests;
using plovin::testing::ScopedEnv;
using plovin::testing::ScratchDir;
namespace fs = std::filesystem;
using Result = std::expected<tools::InvokeResult, std::string>;

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Runs the bridge's async init inside a coroutine so that block_on can drive it to its end in
// SetUp. The result is wrapped in a Managed, the lockable handle that the commands take and that a
// test can lock itself.
runtime::Async<shell::Managed<services::bridge::BridgePipe>> managed_bridge() {
    auto init = services::cloud_save::cloud_save_bridge_init(services::app::AppHandle{"main"});
    co_return shell::make_managed<services::bridge::BridgePipe>(co_await std::move(init));
}

// Gives each test its own scratch folder for app data, pipe and plugin, and one state and one
// bridge that are handed to every command of the test. No plugin runs until a test calls
// start_plugin, so a test can also try a call that nobody serves.
class CloudSaveCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both variables are set before the shell, the state and the bridge are made, so whatever
        // these read from the environment already points into the scratch folder.
        appdata_.emplace("PLOVIN_APPDATA", (scratch_.path() / "app").string());
        pipes_.emplace("PLOVIN_PIPE_DIR", (scratch_.path() / "pipe").string());
        shell_ = std::make_shared<shell::HeadlessShell>();
        shell::install_shell(shell_);
        shell::WindowOptions main;
        main.label = "main";
        main.page.url = "https://page.test/main";
        ASSERT_TRUE(shell_->open_window(main).has_value());

        // A plugin checked a moment ago: the preparation returns at once.
        state_ = services::cloud_save::cloud_save_plugins_state_init();
        *state_->lock_blocking() = {.last_check_time = now_seconds(), .launched = true};
        bridge_ = runtime::block_on(managed_bridge()).value();
    }
    // Ends the plugins by their folder, so no process handle has to be kept, and it also runs when
    // a test stopped early at a failed assertion.
    void TearDown() override { plovin::testing::end_cloud_save_plugins(folder()); }

    fs::path folder() const { return scratch_.path() / "plugin"; }

    void start_plugin(const nlohmann::ordered_json& knobs = nlohmann::ordered_json::object()) {
        const auto image = folder() / plovin::testing::unique_cloud_save_name("cmd");
        fs::create_directories(folder());
        fs::copy_file(plovin::testing::standin_cloud_save_setup(), image);
        plovin::testing::write_cloud_save_knobs(folder(), knobs);
        auto started = platform::spawn_process({.argv = {image.string()}, .working_dir = folder().string()});
        ASSERT_TRUE(started) << started.error().text;
        ASSERT_TRUE(plovin::testing::wait_for(
            [&] { return !plovin::testing::cloud_save_events(folder(), "serving").empty(); }));
    }

    // Runs one command to its end on the test's thread. The value() unwraps only what block_on
    // adds; the command's own answer or error text stays in the Result for the test to compare.
    Result run(Json params, std::string_view command = "cloud_save_get_local_archives_list",
               CloudSaveCommandOptions options = {}) {
        auto task = cloud_save_command(command, std::move(params), services::app::AppHandle{"main"}, state_, bridge_,
                                       std::move(options));
        return runtime::block_on(std::move(task)).value();
    }

    // Members are destroyed in reverse order, so the scratch folder goes last, after the bridge
    // and the environment overrides that hold its paths.
    ScratchDir scratch_;
    std::optional<ScopedEnv> appdata_, pipes_;
    std::shared_ptr<shell::HeadlessShell> shell_;
    shell::Managed<services::cloud_save::CloudSavePluginsState> state_;
    shell::Managed<services::bridge::BridgePipe> bridge_;
};

// The answer to a call whose text was sent. It carries nothing from the plugin, which answers
// through events: a silent plugin gives the same reply.
const tools::InvokeResult success = tools::InvokeResult::ok(Json{{"status", 1u}}, "成功");

TEST_F(CloudSaveCommandTest, ParamsOfEveryKindArriveAsTheirCompactText) {
    start_plugin();
    struct Case {
        const char* name;
        Json params;
        std::string text;
    };
    // In the last case "z" stands before "a", so a dump that sorted its keys would fail, and so
    // would one that escaped the Chinese text.
    const Case cases[] = {
        {"null", nullptr, "null"},
        {"number", 42, "42"},
        {"negative number", -7, "-7"},
        {"string", "存档", "\"存档\""},
        {"array", Json::array({1, "a", nullptr}), R"([1,"a",null])"},
        {"object in the page's order, Chinese raw", Json::parse(R"({"z":"云存档","a":{"x":[true]},"q":"\"\\"})"),
         R"({"z":"云存档","a":{"x":[true]},"q":"\"\\"})"},
    };
    std::vector<std::string> sent;
    std::vector<Json> echoed;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(run(c.params), Result(success));
        sent.push_back(c.text);
        echoed.push_back(Json{{"echo", c.params}});
        // The reply can come before the plugin's echo. Waiting for as many events as calls so far,
        // such as three after the third case, means the plugin has read the text before its record
        // is compared.
        ASSERT_TRUE(shell_->wait_events("main", echoed.size(), 30s));
        EXPECT_EQ(cloud_save_requests(folder()), sent);
    }
    std::vector<Json> events;
    for (const auto& e : shell_->events("main")) {
        EXPECT_EQ(e.event, "cloudsave_to_js");
        events.push_back(e.payload);
    }
    // Whole lists are compared, so a lost, doubled or reordered event fails as well as a changed
    // one.
    EXPECT_EQ(events, echoed);
}

TEST_F(CloudSaveCommandTest, OverlappingCallsWriteWholeTextsOnSeparateConnections) {
    start_plugin(Json{{"silent", true}});
    std::vector<runtime::JoinHandle<Result>> calls;
    std::set<std::string> want;
    for (int i = 0; i < 16; ++i) {
        // Each text has its own length, from 100000 to 100015 filler bytes, and its own letter,
        // from 'a' to 'p'. Pieces of two calls mixed together would therefore match no entry of
        // the wanted set.
        Json params{{"i", i}, {"fill", std::string(100000 + i, static_cast<char>('a' + i))}};
        want.insert(params.dump());
        calls.push_back(runtime::spawn(
            cloud_save_command("cloud_save_upload_cloud_archives", params, services::app::AppHandle{"main"}, state_, bridge_)));
    }
    for (auto& call : calls) EXPECT_EQ(call.join_blocking().value(), Result(success));
    // Success only tells that a text was sent, so the plugin's record needs its own wait.
    ASSERT_TRUE(plovin::testing::wait_for([&] { return cloud_save_requests(folder()).size() >= 16; }));
    const auto got = cloud_save_requests(folder());
    // Overlapping calls may arrive in any order, hence the sets. A set hides duplicates, so the
    // count of 16 is checked apart.
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
    EXPECT_EQ(got.size(), 16u);
}

// A writer that holds the pipe (a peer that does not read, a long message)
// keeps no call past its bound: the wait for the pipe counts in it. Once
// the pipe is free again the call goes through.
TEST_F(CloudSaveCommandTest, AHeldPipeKeepsNoCallBeyondItsBound) {
    start_plugin(Json{{"silent", true}});
    CloudSaveCommandOptions options;
    options.send_limit = 300ms;
    {
        // Takes the lock that the command needs for its write, so this call spends its whole 300
        // ms waiting. The guard ends with the block; the next call, with the same limit, then
        // finds the pipe free.
        auto held = bridge_->lock_blocking();
        EXPECT_EQ(run(Json{{"n", 1}}, "cloud_save_archives_rename", options),
                  Result(std::unexpected(std::string(send_failed))));
    }
    EXPECT_EQ(run(Json{{"n", 2}}, "cloud_save_archives_rename", options), Result(success));
    ASSERT_TRUE(plovin::testing::wait_for([&] { return !cloud_save_requests(folder()).empty(); }));
    // Only the second text is there: the call that ran out of time left nothing behind to be
    // written once the lock was free.
    EXPECT_EQ(cloud_save_requests(folder()), std::vector<std::string>{R"({"n":2})"});
}

TEST_F(CloudSaveCommandTest, FailuresRejectTheCall) {
    // No plugin serves the request pipe.
    EXPECT_EQ(run(Json{{"a", 1}}), Result(std::unexpected(std::string(send_failed))));

    // A failed preparation: its text, and nothing written.
    start_plugin();
    *state_->lock_blocking() = {};
    CloudSaveCommandOptions options;
    // The reset state no longer counts as just checked, so the preparation goes through its steps
    // and reaches this replacement, which fails without asking any service.
    options.prepare.steps.fetch_record = [](std::string) -> runtime::Async<std::expected<services::plugins::CoreInfo, std::string>> {
        co_return std::unexpected(std::string("接口请求失败"));
    };
    EXPECT_EQ(run(Json{{"a", 1}}, "cloud_save_archives_rename", std::move(options)),
              Result(std::unexpected(std::string(services::cloud_save::plugin_info_failed))));
    // A plugin is serving at this point, so the empty record comes from the failed preparation and
    // not from a missing reader.
    EXPECT_TRUE(cloud_save_requests(folder()).empty());
}

}  // namespace
}  // namespace plovin::controller::cloud_save
