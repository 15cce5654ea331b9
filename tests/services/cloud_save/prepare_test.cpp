#include "services/cloud_save/prepare.hpp"

#include "platform/process.hpp"
#include "runtime/log.hpp"
#include "store/config_store.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/stand_in_service.hpp"
#include "support/standin_cloud_save.hpp"
#include "tools/crypto.hpp"
#include "tools/process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace plovin::services::cloud_save {
namespace {

using namespace std::chrono_literals;
using plovin::testing::ScopedEnv;
using plovin::testing::ScratchDir;
using plovin::testing::slurp;
using plovin::testing::spit;
using Json = nlohmann::ordered_json;
using Result = std::expected<void, std::string>;
namespace fs = std::filesystem;

// Base of the scripted clock in seconds. The cases are offsets from it, so an expected stamp such
// as T + 596 tells which clock reading was stored.
constexpr std::int64_t T = 1'000'000;
const Result ok{};
Result fails(const char* text) { return std::unexpected(std::string(text)); }

// What each step of the preparation finds.
struct World {
    bool record_ok = true;
    // Answers the comparison made before a download; downloaded_matches answers the one made after
    // it.
    bool package_current = false;
    bool download_ok = true;
    bool downloaded_matches = true;
    bool kill_ok = true;
    bool setup_hangs = false;
    bool plugin_running = false;
    bool start_ok = true;
    int served_after = 0;  // pipe polls before the pipe is served; -1: never
};

// The two fields of the plugin state that the table sets before a run and compares after it.
struct State {
    std::int64_t last_check_time;
    bool launched;
};

struct Case {
    const char* name;
    State before;
    std::int64_t t1;  // the clock after the lock; t0 (before it) is t1 - 5
    World world;
    Result want;
    // The complete sequence, in order: a step that is not listed must not have been called.
    std::vector<std::string> calls;
    State after;
    const char* log;  // a line the preparation writes, or ""
};

// Steps that record their calls and answer as the world says.
struct FakeSteps {
    // A working copy, since ending the plugin changes it during the run. The lambdas from steps()
    // hold a pointer to this object, so it has to outlive the preparation.
    World world;
    std::mutex mutex;
    std::vector<std::string> calls;
    int polls = 0;
    int downloads = 0;

    // The lock covers steps called from more than one thread. The tests read the list without it,
    // but only after the preparation has returned.
    void note(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }

    PrepareSteps steps() {
        PrepareSteps s;
        s.fetch_record = [this](std::string) -> runtime::Async<std::expected<plugins::CoreInfo, std::string>> {
            note("fetch");
            if (!world.record_ok) co_return std::unexpected(std::string("接口请求失败"));
            co_return plugins::CoreInfo{{"https://cdn.test/cloud_save_setup.exe"}, "0123456789abcdef0123456789abcdef"};
        };
        s.package_differs = [this](const std::string&, const std::string&) {
            note("differs");
            // The same step is used twice. With no download yet it speaks for the package on disk,
            // afterwards for the file just fetched.
            return downloads == 0 ? !world.package_current : !world.downloaded_matches;
        };
        s.download = [this](std::string, plugins::CoreInfo) -> runtime::Async<std::expected<std::string, std::string>> {
            note("download");
            // Counted before the outcome is known, so a failed attempt counts as well.
            ++downloads;
            if (!world.download_ok) co_return std::unexpected(std::string(plugins::download_failed));
            co_return std::string(plugins::download_succeeded);
        };
        s.end_processes = [this](std::string_view, std::chrono::milliseconds) -> Result {
            note("end");
            if (!world.kill_ok) return std::unexpected(std::string("进程未退出"));
            // A successful end makes the later "running" question answer no. That is why an update
            // with a running plugin still goes on to "start".
            world.plugin_running = false;
            return {};
        };
        s.run_setup = [this](std::string, std::chrono::milliseconds) -> runtime::Async<Result> {
            note("setup");
            // A hang is played by returning the timeout error at once, so the case costs no
            // waiting time.
            if (world.setup_hangs) co_return std::unexpected(std::string(plugin_setup_timed_out));
            co_return Result{};
        };
        s.plugin_running = [this](std::string_view) {
            note("running");
            return world.plugin_running;
        };
        s.start_exec = [this](std::string) -> runtime::Async<bool> {
            note("start");
            co_return world.start_ok;
        };
        s.pipe_served = [this](std::string_view) {
            // Only the first poll is noted, which keeps the expected calls independent of how
            // often the pipe is polled. With served_after 0 the first poll succeeds; with 5, polls
            // one to five fail and the sixth succeeds; with -1 none does.
            if (polls++ == 0) note("served");
            return world.served_after >= 0 && polls > world.served_after;
        };
        return s;
    }
};

class PrepareTest : public ::testing::Test {
protected:
    void SetUp() override { appdata_.emplace("PLOVIN_APPDATA", scratch_.str()); }

    // Runs one preparation to its end on fake steps. The clock vector gives the successive
    // readings and must not be empty.
    Result prepare(shell::Managed<CloudSavePluginsState> state, FakeSteps& fake, std::vector<std::int64_t> clock) {
        PrepareOptions options;
        auto reads = std::make_shared<std::atomic<std::size_t>>(0);
        // Reads go through the vector and then stay on its last value: with two entries, the third
        // read gives the second again. The counter is shared so that copies of the lambda continue
        // one count.
        options.now = [clock, reads] { return clock[std::min(reads->fetch_add(1), clock.size() - 1)]; };
        // Bounds the cases whose pipe is never served to about 300 ms, while the late pipe, ready
        // at the sixth poll, needs only some 25 ms.
        options.launch_wait = 300ms;
        options.launch_poll = 5ms;
        options.steps = fake.steps();
        auto task = cloud_save_plugin_prepare(app::AppHandle{"main"}, std::move(state), std::move(options));
        return runtime::block_on(std::move(task)).value();
    }

    // Declared ahead of appdata_, and so destroyed after it: the folder exists for as long as the
    // variable names it.
    ScratchDir scratch_;
    std::optional<ScopedEnv> appdata_;
};

// Each case starts from its own state and world, so the rows do not depend on their order.
TEST_F(PrepareTest, DecisionTable) {
    auto with = [](auto change) {
        World w;
        change(w);
        return w;
    };
    const World plain{};
    const World current = with([](World& w) { w.package_current = true; });
    // Never checked and never launched. From here a failed record or download is an error, whereas
    // from the state below the same failure returns ok and leaves the state alone.
    const State first{0, false};
    const State done{T, true};
    // The full path of an update. The second "differs" verifies the downloaded file, and "end"
    // follows it, so a plugin is ended only once its replacement has been verified.
    const std::vector<std::string> update{"fetch", "differs", "download", "differs", "end", "setup", "running", "start",
                                          "served"};
    // Takes the list by value, so update itself stays unchanged for the other rows.
    const auto plus = [](std::vector<std::string> calls, std::string call) {
        calls.push_back(std::move(call));
        return calls;
    };

    // Two clock readings matter. The one after the lock decides whether a check is due: at T + 601
    // the first reading is T + 596, which alone would still be within ten minutes. The first
    // reading is what gets stored, hence {T + 596, true}. Failures leave the old stamp, so the
    // next call checks again; a plugin that started but never served does set launched, giving {0,
    // true}.
    const Case cases[] = {
        {"600 s after: skipped, plugin not examined", done, T + 600, plain, ok, {}, done,
         "距离上次检测没有超过十分钟 不用检测"},
        {"clock set back: skipped", done, T - 3600, plain, ok, {}, done, "距离上次检测没有超过十分钟 不用检测"},
        {"601 s after, package current: files and start again", done, T + 601, current, ok,
         {"fetch", "differs", "running", "start", "served"}, {T + 596, true}, ""},
        {"package current, plugin running: no second start", done, T + 601,
         with([](World& w) { w.package_current = true; w.plugin_running = true; }), ok,
         {"fetch", "differs", "running", "served"}, {T + 596, true}, "插件已在运行"},
        {"record down at the first check", first, T, with([](World& w) { w.record_ok = false; }),
         fails(plugin_info_failed), {"fetch"}, first, "获取core_info失败，并且之前都没有安装过"},
        {"record down later: nothing done", done, T + 601, with([](World& w) { w.record_ok = false; }), ok, {"fetch"},
         done, ""},
        {"first check, package missing: download, install, start", first, T, plain, ok, update, {T - 5, true}, ""},
        {"first check, download fails", first, T, with([](World& w) { w.download_ok = false; }),
         fails(plugins::download_failed), {"fetch", "differs", "download"}, first, "下载失败，并且之前都没有安装过"},
        {"first check, downloaded package differs: never run", first, T,
         with([](World& w) { w.downloaded_matches = false; }), fails(plugins::download_failed),
         {"fetch", "differs", "download", "differs"}, first, "下载失败，并且之前都没有安装过"},
        {"download fails later: the running plugin stays", done, T + 601, with([](World& w) { w.download_ok = false; }),
         ok, {"fetch", "differs", "download"}, done, ""},
        {"update with our plugin running: ended after verification", done, T + 601,
         with([](World& w) { w.plugin_running = true; }), ok, update, {T + 596, true}, "core正在运行"},
        {"update with an earlier run's plugin: ended too", first, T, with([](World& w) { w.plugin_running = true; }), ok,
         update, {T - 5, true}, ""},
        {"plugin does not end", done, T + 601, with([](World& w) { w.kill_ok = false; }), fails(plugin_kill_failed),
         {"fetch", "differs", "download", "differs", "end"}, done, "core正在运行, 关闭失败"},
        {"installer hangs: unstamped", first, T, with([](World& w) { w.setup_hangs = true; }),
         fails(plugin_setup_timed_out), {"fetch", "differs", "download", "differs", "end", "setup"}, first, ""},
        {"plugin cannot start", first, T, with([](World& w) { w.start_ok = false; }), fails(plugin_start_failed),
         {"fetch", "differs", "download", "differs", "end", "setup", "running", "start"}, first, "拉起失败"},
        {"pipe served late", first, T, with([](World& w) { w.served_after = 5; }), ok, update, {T - 5, true}, ""},
        {"pipe never served: the plugin is ended, unstamped", first, T, with([](World& w) { w.served_after = -1; }),
         fails(plugin_launch_timed_out), plus(update, "end"), {0, true}, "插件没有服务请求管道, 已结束"},
        {"running plugin that never serves: ended, the next check starts another", done, T + 601,
         with([](World& w) { w.package_current = true; w.plugin_running = true; w.served_after = -1; }),
         fails(plugin_launch_timed_out), {"fetch", "differs", "running", "served", "end"}, done,
         "插件没有服务请求管道, 已结束"},
        {"plugin that never serves and does not end", done, T + 601,
         with([](World& w) { w.package_current = true; w.plugin_running = true; w.served_after = -1; w.kill_ok = false; }),
         fails(plugin_launch_timed_out), {"fetch", "differs", "running", "served", "end"}, done,
         "插件没有服务请求管道, 结束失败"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = cloud_save_plugins_state_init();
        {
            // Held only within this block, because the preparation takes the same lock and would
            // otherwise wait on the test forever.
            auto s = state->lock_blocking();
            s->last_check_time = c.before.last_check_time;
            s->launched = c.before.launched;
        }
        FakeSteps fake;
        fake.world = c.world;
        log::Capture capture;
        // The first reading lies five seconds before the second, as if the call had waited that
        // long for the lock.
        EXPECT_EQ(prepare(state, fake, {c.t1 - 5, c.t1}), c.want);
        EXPECT_EQ(fake.calls, c.calls);
        auto s = state->lock_blocking();
        EXPECT_EQ(s->last_check_time, c.after.last_check_time);
        EXPECT_EQ(s->launched, c.after.launched);
        // An empty text means the row makes no claim about the log; otherwise either level will
        // do.
        if (*c.log) {
            EXPECT_TRUE(capture.contains(log::Level::info, "Plovin::services::cloud_save", c.log) ||
                        capture.contains(log::Level::error, "Plovin::services::cloud_save", c.log))
                << c.log;
        }
        // Holds for the skipped checks too: the line is written before the ten-minute decision
        // ends the run.
        EXPECT_TRUE(capture.contains(log::Level::info, "Plovin::services::cloud_save", "开始检测"));
    }
}

// A missing path is reported only after the record was fetched, and before the package is
// compared, so "fetch" is the single call.
TEST_F(PrepareTest, MissingStatePathsAreReported) {
    struct PathCase {
        std::optional<std::string> exec_path, zip_path;
        const char* want;
    };
    for (const auto& c : {PathCase{std::nullopt, "cloud_save\\cloud_save_setup.exe", plugins::exec_path_missing},
                          PathCase{"cloud_save\\PL_cloudSaveEx.exe", std::nullopt, plugins::zip_path_missing}}) {
        auto state = cloud_save_plugins_state_init();
        {
            auto s = state->lock_blocking();
            s->exec_path = c.exec_path;
            s->zip_path = c.zip_path;
        }
        FakeSteps fake;
        // One clock value serves every read. T is far more than ten minutes past the zero stamp of
        // a new state, so the check is due.
        EXPECT_EQ(prepare(state, fake, {T}), fails(c.want));
        EXPECT_EQ(fake.calls, std::vector<std::string>{"fetch"});
    }
}

// The real steps against the stand-in service, installer and plugin.
class PrepareStandInTest : public ::testing::Test {
protected:
    void SetUp() override {
        appdata_.emplace("PLOVIN_APPDATA", (scratch_.path() / "app").string());
        pipes_.emplace("PLOVIN_PIPE_DIR", (scratch_.path() / "pipe").string());
        // A proxy from the environment could divert the requests meant for the local service.
        for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
            ::unsetenv(v);
        // A name of its own for each test keeps lookups by process name away from plugins that
        // other tests started.
        image_ = plovin::testing::unique_cloud_save_name(
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        state_ = cloud_save_plugins_state_init();
        // Names the same place as folder() / image_, written as the state holds it, with a
        // backslash and relative to the plugins folder.
        state_->lock_blocking()->exec_path = "cloud_save\\" + image_;
        plovin::testing::write_cloud_save_knobs(folder(), Json{{"plugin_name", image_}});
        fs::create_directories(scratch_.path() / "overlay");
        *store::config_store().lock_blocking() =
            Json{{"channel", "ch"}, {"published_state", "1"}, {"client_version", {{"major", 3}, {"minor", 1}, {"patch", 4}}}};
    }
    // A started plugin outlives the preparation, so it is ended here while its folder still
    // exists. The config store is shared by the whole process and is emptied for the next test.
    void TearDown() override {
        plovin::testing::end_cloud_save_plugins(folder());
        *store::config_store().lock_blocking() = Json::object();
    }

    fs::path folder() const { return scratch_.path() / "app" / "com.plovin.client" / "plugins" / "cloud_save"; }
    fs::path overlay() const { return scratch_.path() / "overlay"; }

    // Kept out of SetUp because the installer test needs no service. The host, with a port picked
    // at start, is known only now, so the host map is filled in here.
    void start_service() {
        auto service = plovin::testing::StandInService::start(plovin::testing::StandInService::default_fixtures(), 0,
                                                              overlay());
        ASSERT_TRUE(service) << service.error();
        service_ = std::move(*service);
        ca_.emplace("PLOVIN_CA_FILE", service_->ca_file().string());
        const std::string host = service_->host();
        // Sends every kind of host to the one service, so requests of each kind reach it.
        store::store_set(*store::config_store().lock_blocking(), "host_map",
                         Json{{"web_host", host}, {"api_host", host}, {"page_host", host}, {"msgpipe_host", host},
                              {"paysuccess_host", host}});
    }
    // Matches by prefix, so a target with further query text counts too; an entry without a target
    // counts as empty and does not match.
    std::size_t requests_for(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& r : service_->requests())
            if (r.value("target", std::string()).starts_with(path)) ++n;
        return n;
    }
    PrepareOptions options() const {
        PrepareOptions o;
        o.image_name = image_;
        o.launch_wait = 60s;  // the machine may be loaded
        return o;
    }
    // Uses the real steps unless a test replaced some in the options. The value() call unwraps the
    // task itself, and the Result it carries is what the tests compare.
    Result prepare(PrepareOptions o) {
        return runtime::block_on(cloud_save_plugin_prepare(app::AppHandle{"main"}, state_, std::move(o))).value();
    }

    ScratchDir scratch_;
    // These go after service_ and before scratch_, so the service is destroyed while its
    // certificate file and overlay folder still exist.
    std::optional<ScopedEnv> appdata_, pipes_, ca_;
    std::string image_;
    shell::Managed<CloudSavePluginsState> state_;
    std::unique_ptr<plovin::testing::StandInService> service_;
};

// Two calls share one state. The second gets the lock when the first is done, finds a stamp only
// moments old and returns ok without doing anything, so each request, installer run and start
// appears exactly once.
TEST_F(PrepareStandInTest, FirstChecksAtOnceInstallOnceAndStartOnePlugin) {
    start_service();
    auto a = runtime::spawn(cloud_save_plugin_prepare(app::AppHandle{"main"}, state_, options()));
    auto b = runtime::spawn(cloud_save_plugin_prepare(app::AppHandle{"main"}, state_, options()));
    EXPECT_EQ(a.join_blocking().value(), ok);
    EXPECT_EQ(b.join_blocking().value(), ok);

    EXPECT_EQ(requests_for("/anon/cms/getModDataByModId?modId=plovin_cloud_save_plugins_detail"), 1u);
    EXPECT_EQ(requests_for("/plugins/cloud_save/cloud_save_setup.exe"), 1u);
    const auto setups = plovin::testing::cloud_save_events(folder(), "setup");
    ASSERT_EQ(setups.size(), 1u);
    EXPECT_EQ(setups[0]["args"], Json::array({"/prod", "PL"}));
    // The installer has to run inside the plugin folder.
    EXPECT_EQ(setups[0]["cwd"], folder().string());
    const auto starts = plovin::testing::cloud_save_events(folder(), "start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["args"], Json::array());
    // Built from the config set in SetUp: the published state 1 followed by version 3, 1, 4 gives
    // 1.3.1.4. The CHANNEL line below comes from the same config.
    EXPECT_EQ(starts[0]["ver.ini"], "[basic]\r\nver=1.3.1.4\r\n");
    EXPECT_TRUE(starts[0]["config.ini"].get<std::string>().starts_with("[app]\r\nCHANNEL=ch\r\n")) << starts[0];
    EXPECT_EQ(slurp(folder() / "cloud_save_setup.exe"), slurp(plovin::testing::standin_cloud_save_package()));
    auto s = state_->lock_blocking();
    EXPECT_TRUE(s->launched);
    EXPECT_GT(s->last_check_time, 0);
}

TEST_F(PrepareStandInTest, AnUpdateEndsTheRunningPluginBeforeTheInstaller) {
    // A plugin of an earlier run, and an old package.
    spit(folder() / "cloud_save_setup.exe", "old package");
    fs::copy_file(plovin::testing::standin_cloud_save_setup(), folder() / image_);
    fs::permissions(folder() / image_, fs::perms::owner_all, fs::perm_options::add);
    auto old = platform::spawn_process({.argv = {(folder() / image_).string()}, .working_dir = folder().string()});
    ASSERT_TRUE(old);
    // The earlier plugin must be up before the update begins; otherwise there might be nothing to
    // end yet.
    ASSERT_TRUE(plovin::testing::wait_for([&] { return !plovin::testing::cloud_save_events(folder(), "serving").empty(); }));

    start_service();
    ASSERT_EQ(prepare(options()), ok);
    // Waits on the handle of the earlier process itself, so the new plugin of the same name cannot
    // be mistaken for it.
    EXPECT_TRUE(old->wait_exit(30s)) << "the earlier plugin still runs";
    std::vector<std::string> order;
    for (const auto& e : plovin::testing::cloud_save_record(folder())) {
        const std::string event = e.value("event", std::string());
        if (event == "start" || event == "setup") order.push_back(event);
    }
    // The first start belongs to the earlier plugin, the second to the one started after the
    // installer.
    EXPECT_EQ(order, (std::vector<std::string>{"start", "setup", "start"}));
}

// The digest in the record is compared without regard to case, and it decides both whether to
// download and whether a downloaded package may be run.
TEST_F(PrepareStandInTest, PackageDigestDecidesTheUpdate) {
    const std::string package = slurp(plovin::testing::standin_cloud_save_package());
    std::string upper = tools::md5_hex(package);
    // The cast to unsigned char matters because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        std::string on_disk;  // "" : none
        std::string record_md5;
        Result want;
        std::size_t downloads;
        std::size_t setups;
    };
    const Case cases[] = {
        {"current package, upper-case digest: no download, no installer", package, upper, ok, 0, 0},
        {"tampered package on disk: replaced and installed", package + "x", tools::md5_hex(package), ok, 1, 1},
        {"record digest the service's package does not have: never run", "", std::string(32, 'a'),
         fails(plugins::download_failed), 1, 0},
    };
    start_service();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Plugins of the case before are ended first, so that they cannot write to the record
        // after it is removed. With the record gone, the setup counts below start from zero.
        plovin::testing::end_cloud_save_plugins(folder());
        std::error_code ec;
        fs::remove(folder() / "standin_record.jsonl", ec);
        fs::remove(folder() / "cloud_save_setup.exe", ec);
        // Only the first case carries the upper-case digest, so this picks the row where the
        // installer must not run and the plugin has to be there already.
        if (c.record_md5 == upper) {
            // A current package needs its plugin already installed.
            fs::copy_file(plovin::testing::standin_cloud_save_setup(), folder() / image_,
                          fs::copy_options::overwrite_existing, ec);
        } else {
            // Without this, a plugin left from the case before could be started although this case
            // never installed one.
            fs::remove(folder() / image_, ec);
        }
        if (!c.on_disk.empty()) spit(folder() / "cloud_save_setup.exe", c.on_disk);
        // Puts this case's digest into the record the service hands out. The {{PORT}} mark is left
        // for the service to fill in.
        spit(overlay() / "anon/cms/getModDataByModId/plovin_cloud_save_plugins_detail.json",
             Json{{"success", true},
                  {"result",
                   {{"datas", Json::array({Json{{"properties",
                                                 {{"url", "https://localhost:{{PORT}}/plugins/cloud_save/cloud_save_setup.exe"},
                                                  {"md5", c.record_md5}}}}})}}}}
                 .dump());
        *state_->lock_blocking() = CloudSavePluginsState{};
        // The fresh state makes every case a first check, free of the ten-minute rule, but it also
        // loses the image name, which is set again.
        state_->lock_blocking()->exec_path = "cloud_save\\" + image_;
        // The service remembers requests across the cases, so each case counts only what it adds.
        const std::size_t before = requests_for("/plugins/cloud_save/cloud_save_setup.exe");
        PrepareOptions o = options();
        // No retries here or in the download: a rejected package would otherwise be fetched again,
        // and the expected count of one would not hold.
        o.steps.fetch_record = [](std::string mod_id) {
            plugins::PluginFetchOptions fetch;
            fetch.retries = 0;
            return plugins::get_cur_core_info_by_url(std::move(mod_id), fetch);
        };
        o.steps.download = [](std::string path, plugins::CoreInfo info) {
            plugins::PluginFetchOptions fetch;
            fetch.retries = 0;
            return plugins::download_plugins(std::move(path), std::move(info), fetch);
        };
        EXPECT_EQ(prepare(std::move(o)), c.want);
        EXPECT_EQ(requests_for("/plugins/cloud_save/cloud_save_setup.exe") - before, c.downloads);
        EXPECT_EQ(plovin::testing::cloud_save_events(folder(), "setup").size(), c.setups);
        // A refused package must not lead to a plugin start either.
        if (!c.want) {
            EXPECT_TRUE(plovin::testing::cloud_save_events(folder(), "start").empty());
        }
    }
}

TEST_F(PrepareStandInTest, InstallerRuns) {
    const fs::path setup = folder() / "cloud_save_setup.exe";
    fs::copy_file(plovin::testing::standin_cloud_save_setup(), setup);
    // Takes the right to execute away from everyone, so that the run succeeds only if the code
    // under test restores it.
    fs::permissions(setup, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::remove);

    // Not executable yet: made so, run with "/prod" "PL", its copy left behind.
    EXPECT_EQ(runtime::block_on(run_plugin_setup(setup.string(), 60s)).value(), ok);
    EXPECT_EQ(plovin::testing::cloud_save_events(folder(), "setup").size(), 1u);
    EXPECT_TRUE(fs::exists(folder() / image_));

    // One that cannot start is no failure.
    EXPECT_EQ(runtime::block_on(run_plugin_setup((folder() / "missing_setup.exe").string(), 60s)).value(), ok);

    // One that hangs is ended at its limit (long enough for it to have
    // noted its start on a loaded machine).
    plovin::testing::write_cloud_save_knobs(folder(), Json{{"plugin_name", image_}, {"setup_hang", true}});
    EXPECT_EQ(runtime::block_on(run_plugin_setup(setup.string(), 3s)).value(), fails(plugin_setup_timed_out));
    const auto setups = plovin::testing::cloud_save_events(folder(), "setup");
    // One event from the first run and one from the hanging run; the installer that could not
    // start left none.
    ASSERT_EQ(setups.size(), 2u);
    // Polls until the process id has no name any more, since the process may take a moment to
    // vanish after the call returns.
    EXPECT_TRUE(plovin::testing::wait_for([&] { return !platform::process_name(setups[1]["pid"].get<std::uint32_t>()); }))
        << "the hanging installer still runs";
}

// A plugin that runs without serving its pipe is ended at the launch bound,
// so the next check starts another instead of waiting for it again.
TEST_F(PrepareStandInTest, APluginThatDoesNotServeIsEndedAndTheNextCheckStartsAnother) {
    // Package current and plugin installed: only the start is left.
    fs::copy_file(plovin::testing::standin_cloud_save_package(), folder() / "cloud_save_setup.exe");
    fs::copy_file(plovin::testing::standin_cloud_save_setup(), folder() / image_);
    // 600000 ms is ten minutes, far past the launch wait of 3 s, so the plugin runs but does not
    // serve in time.
    plovin::testing::write_cloud_save_knobs(folder(), Json{{"plugin_name", image_}, {"serve_delay_ms", 600000}});
    start_service();
    PrepareOptions o = options();
    o.launch_wait = 3s;  // long enough for the plugin to note its start on a loaded machine
    EXPECT_EQ(prepare(o), fails(plugin_launch_timed_out));
    auto starts = plovin::testing::cloud_save_events(folder(), "start");
    ASSERT_EQ(starts.size(), 1u);
    const auto first = starts[0]["pid"].get<std::uint32_t>();
    EXPECT_FALSE(platform::process_name(first).has_value()) << "the plugin that did not serve still runs";
    // The zero stamp is what lets the second call below check again at once instead of being
    // skipped for ten minutes.
    EXPECT_EQ(state_->lock_blocking()->last_check_time, 0);

    // Rewrites the knobs without the delay, so the next plugin serves as soon as it is up.
    plovin::testing::write_cloud_save_knobs(folder(), Json{{"plugin_name", image_}});
    o.launch_wait = 60s;
    EXPECT_EQ(prepare(o), ok);
    starts = plovin::testing::cloud_save_events(folder(), "start");
    ASSERT_EQ(starts.size(), 2u);
    // A different process id shows that a new plugin was started and the first was not waited for
    // again.
    EXPECT_NE(starts[1]["pid"].get<std::uint32_t>(), first);
    // One serving event for two starts: the first plugin was ended before it ever served.
    EXPECT_EQ(plovin::testing::cloud_save_events(folder(), "serving").size(), 1u);
}

}  // namespace
}  // namespace plovin::services::cloud_save
