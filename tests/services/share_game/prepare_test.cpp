/*
 * Runs share_game_plugin_prepare against a real bridge socket, while record, digest, download,
 * kill, unzip and start are replaced by steps that answer from one Outside object and count their
 * calls. A preparation brings up the socket server, checks the package if that is due, writes
 * ver.ini and config.ini and starts the service unless it is already started. Tests set flags,
 * clock and state, call prepare(), then compare counters, state and log. Store and session outlive
 * a test, so the fixture resets them on both sides.
 */
#include "services/share_game/prepare.hpp"

#include "platform/network.hpp"
#include "runtime/log.hpp"
#include "services/bridge/socket/server.hpp"
#include "services/share_game/share_game_fixture.hpp"
#include "static_config/app.hpp"
#include "store/config_store.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "tools/path.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <filesystem>

namespace plovin::services::share_game {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using plovin::testing::ScopedEnv;
using plovin::testing::ScratchDir;

// What the preparation asked of the outside, and what it is told.
struct Outside {
    // Steps can run for two preparations at once. Tests read the fields without the lock, but only
    // while no preparation is running.
    std::mutex mutex;
    bool record_ok = true;
    bool download_ok = true;
    bool unzip_ok = true;
    bool kill_ok = true;
    bool spawn_ok = true;
    bool package_current = false;  // the package on disk has the record's digest
    // The counts run on through a test, so cases in a loop compare with the value noted before
    // their own run.
    int fetches = 0, digests = 0, downloads = 0, kills = 0, unzips = 0;
    std::vector<std::pair<std::string, std::string>> starts;  // command line, folder
};

class ShareGamePrepareTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The session is shared by the process, so a service recorded by an earlier test would
        // otherwise make has_service() true.
        plovin::testing::ShareGameShellTest::reset_session();
        *store::config_store().lock_blocking() =
            Json{{"channel", "ch"}, {"client_version", {{"major", 2}, {"minor", 7}, {"patch", 31}}}};
        auto port = platform::find_free_port();
        ASSERT_TRUE(port);
        socket_ = shell::make_managed<bridge::BridgeSocket>(bridge::bridge_socket_new(*port));
        state_ = share_game_plugins_state_init();
        options_.waits = plovin::testing::scaled_waits();
        // The time comes from clock_, so the interval between checks can be tested without
        // waiting. The function refers to the fixture and must not be called after it is gone.
        options_.now = [this] { return clock_.load(); };
        options_.identity_path = dir_.path() / "identity" / "identity.pfx";
        // The steps hold their own share of the object through this local copy, rather than
        // reaching it through the fixture.
        auto outside = outside_;
        // This lambda is a coroutine, and its captures live in the lambda object, not in the
        // coroutine's frame. The stored step therefore has to outlive each call it has started.
        options_.steps.fetch_record = [outside](std::string mod_id) -> runtime::Async<std::expected<plugins::CoreInfo, std::string>> {
            std::lock_guard lock(outside->mutex);
            ++outside->fetches;
            EXPECT_EQ(mod_id, "plovin_share_game_plugins_detail");
            // This text doesn't reach the caller: the tests expect the preparation to report its
            // own message for a missing record.
            if (!outside->record_ok) co_return std::unexpected(std::string("接口请求失败"));
            co_return plugins::CoreInfo{{"https://localhost/p.zip"}, "0123456789abcdef0123456789abcdef"};
        };
        options_.steps.package_differs = [outside](const std::string&, const std::string&) {
            std::lock_guard lock(outside->mutex);
            ++outside->digests;
            // The question is whether the package differs, so the flag is negated.
            return !outside->package_current;
        };
        options_.steps.download = [outside](std::string, plugins::CoreInfo) -> runtime::Async<std::expected<std::string, std::string>> {
            std::lock_guard lock(outside->mutex);
            ++outside->downloads;
            if (!outside->download_ok) co_return std::unexpected(std::string("下载失败"));
            // From here on the digest matches, and a later check needs no second download.
            outside->package_current = true;
            co_return std::string("下载成功");
        };
        options_.steps.end_service = [outside](const std::string& image) -> std::expected<void, std::string> {
            std::lock_guard lock(outside->mutex);
            ++outside->kills;
            EXPECT_TRUE(image.ends_with("/share_game/PLGameService.exe")) << image;
            if (!outside->kill_ok) return std::unexpected(std::string("进程未退出"));
            return {};
        };
        // exec is computed once, while SetUp runs. PLOVIN_APPDATA is already set by then, as
        // appdata_ is a member with an initializer.
        options_.steps.unzip = [outside, exec = exec_path()](const std::string&) {
            std::lock_guard lock(outside->mutex);
            ++outside->unzips;
            if (!outside->unzip_ok) return false;
            // A successful unzip leaves a file at the service's path, as unpacking a real package
            // would. A failed one leaves none.
            plovin::testing::spit(exec, "service");
            return true;
        };
        options_.steps.start_exec = [outside](std::string cmd, std::string folder)
            -> runtime::Async<std::optional<tools::EasyProcessInfo>> {
            bool ok = false;
            {
                // The lock has its own block so that it is released before the co_await below: a
                // coroutine may resume on another thread, and a std::mutex must be unlocked by the
                // thread that locked it.
                std::lock_guard lock(outside->mutex);
                // Recorded before the outcome is looked at, so starts counts attempts, failed ones
                // included.
                outside->starts.emplace_back(cmd, folder);
                ok = outside->spawn_ok;
            }
            if (!ok) co_return std::nullopt;
            // A real process that ends at once stands for the service.
            auto start = tools::easy_create_process(
                "\"" PLOVIN_BUILD_DIR "/devkit/plugins/fake_process/fake_helper\" --exit=0", "/", false);
            auto started = co_await std::move(start);
            co_return started;
        };
    }
    // The server is stopped first, so that no connection is still at work when store and session
    // are cleared.
    void TearDown() override {
        (void)runtime::block_on(stop_server());
        *store::config_store().lock_blocking() = Json::object();
        plovin::testing::ShareGameShellTest::reset_session();
    }
    runtime::Async<void> stop_server() {
        // The guard lives until the coroutine ends, so the socket stays locked while its
        // connections are being stopped.
        auto locked = co_await socket_->lock();
        auto stop = bridge::stop_bridge_connections(*locked);
        co_await std::move(stop);
    }

    // Joins two levels of result into one: the outer one fails if the run itself did, the inner
    // one is the preparation's own answer. Tests then compare a single value.
    std::expected<void, std::string> prepare() {
        auto r = runtime::block_on(share_game_plugin_prepare(app::AppHandle{"main"}, socket_, state_, options_));
        if (!r) return std::unexpected(r.error());
        return *r;
    }
    std::string share_game_dir() const {
        return (fs::path(tools::plugins_dir(static_config::app_paths())) / "share_game").string();
    }
    std::string exec_path() const { return share_game_dir() + "/PLGameService.exe"; }
    Outside& outside() { return *outside_; }
    // Returns a copy, so the lock is free again before the caller compares a field.
    ShareGamePluginsState state() { return *state_->lock_blocking(); }
    bool running() { return *socket_->lock_blocking()->running->lock_blocking(); }
    bool has_service() { return share_game_session().lock_blocking()->service_process.has_value(); }
    // Puts the state at a chosen point: last_check = 0 stands for a first run, any other value for
    // an earlier start, and started tells whether the service counts as running.
    void set_state(std::int64_t last_check, bool started) {
        auto s = state_->lock_blocking();
        s->last_check = last_check;
        s->exec_started = started;
    }
    void write_use_local(const std::string& line) {
        // This is the application's config.ini, a different file from the one the preparation
        // writes into share_game_dir().
        const auto config = fs::path(tools::config_dir(static_config::app_paths())) / "config.ini";
        plovin::testing::spit(config, "[app]\r\n" + line + "\r\n");
    }

    ScratchDir dir_;
    // Must stay below dir_, whose path its initializer reads. In reverse, it is destroyed before
    // that folder.
    ScopedEnv appdata_{"PLOVIN_APPDATA", (dir_.path() / "appdata").string()};
    std::shared_ptr<Outside> outside_ = std::make_shared<Outside>();
    // Starts far above 600, so a state with last_check = 0 is due for a check at once.
    std::atomic<std::int64_t> clock_{100000};
    shell::Managed<bridge::BridgeSocket> socket_;
    shell::Managed<ShareGamePluginsState> state_;
    ShareGameOptions options_;
};

TEST_F(ShareGamePrepareTest, FirstRunStartsServerAndServiceThenLaterRunsOnlyRewriteTheFiles) {
    log::Capture capture;
    ASSERT_TRUE(prepare());
    EXPECT_TRUE(capture.contains(log::Level::info, "Plovin::services::share_game", "socket没有运行，拉起socket"));
    EXPECT_TRUE(capture.contains(log::Level::info, "Plovin::services::share_game", "socket拉起成功"));
    EXPECT_TRUE(running());
    EXPECT_EQ(outside().fetches, 1);
    EXPECT_EQ(outside().downloads, 1);
    EXPECT_EQ(outside().kills, 1);
    EXPECT_EQ(outside().unzips, 1);
    ASSERT_EQ(outside().starts.size(), 1u);
    const auto port = socket_->lock_blocking()->port;
    // The command line is the quoted path, two spaces and the port of the bridge socket, which
    // tells the service where to connect.
    EXPECT_EQ(outside().starts[0].first, "\"" + exec_path() + "\"  " + std::to_string(port));
    EXPECT_EQ(outside().starts[0].second, share_game_dir());
    EXPECT_EQ(plovin::testing::slurp(share_game_dir() + "/ver.ini"), "[basic]\r\nver=1.2.7.31\r\n");
    EXPECT_TRUE(fs::exists(share_game_dir() + "/config.ini"));
    // The stamp is the clock's value at the successful start; the test of a failed spawn shows
    // that it stays 0 otherwise.
    EXPECT_EQ(state().last_check, 100000);
    EXPECT_TRUE(state().exec_started);
    EXPECT_TRUE(has_service());

    // 10 s later: the server runs, no check, the files again, nothing started.
    fs::remove(share_game_dir() + "/ver.ini");
    // With both files removed, finding them again proves that this run wrote them and not the
    // first one.
    fs::remove(share_game_dir() + "/config.ini");
    clock_ = 100010;
    ASSERT_TRUE(prepare());
    EXPECT_TRUE(capture.contains(log::Level::info, "Plovin::services::share_game", "socket正在运行中"));
    EXPECT_EQ(outside().fetches, 1);
    EXPECT_EQ(outside().starts.size(), 1u);
    EXPECT_TRUE(fs::exists(share_game_dir() + "/ver.ini"));
    EXPECT_TRUE(fs::exists(share_game_dir() + "/config.ini"));

    // After a stop: started again without a check, the stamp moved.
    state_->lock_blocking()->exec_started = false;
    clock_ = 100020;
    ASSERT_TRUE(prepare());
    EXPECT_EQ(outside().fetches, 1);
    EXPECT_EQ(outside().starts.size(), 2u);
    // Starting the service moves the stamp even though no record was fetched, so the next check is
    // counted from 100020.
    EXPECT_EQ(state().last_check, 100020);

    // 600 s after the stamp no check is due; 601 s after it one is.
    state_->lock_blocking()->exec_started = false;
    // 100620 - 100020 = 600, which isn't yet more than the interval. The start in this run moves
    // the stamp on to 100620.
    clock_ = 100620;
    ASSERT_TRUE(prepare());
    EXPECT_EQ(outside().fetches, 1);
    state_->lock_blocking()->exec_started = false;
    // Counted from the stamp that the previous start just set, not from the last real check.
    clock_ = 100620 + 601;
    ASSERT_TRUE(prepare());
    EXPECT_EQ(outside().fetches, 2);
    EXPECT_EQ(outside().downloads, 1);  // the package is current now
}

TEST_F(ShareGamePrepareTest, UseLocalSkipsDigestAndDownload) {
    struct Case {
        std::string line;
        bool local;
    };
    // Spaces around the value are ignored, and what remains is compared as text with "1". So 01
    // doesn't count, although it is the same number, and neither do true, an empty value or a
    // missing key.
    const std::vector<Case> cases{{"share_game_plugins_use_local=1", true},
                                  {"share_game_plugins_use_local= 1", true},
                                  {"share_game_plugins_use_local=01", false},
                                  {"share_game_plugins_use_local=true", false},
                                  {"share_game_plugins_use_local=", false},
                                  {"other=1", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Makes a check due and the service unstarted, so each case goes through the whole path
        // and ends in one start.
        set_state(0, false);
        // The cases that aren't local then stop after the digest, which keeps the download count
        // at 0 to the end of the loop.
        outside().package_current = true;
        write_use_local(c.line);
        const int digests = outside().digests;
        const auto starts = outside().starts.size();
        ASSERT_TRUE(prepare());
        EXPECT_EQ(outside().digests - digests, c.local ? 0 : 1);
        EXPECT_EQ(outside().starts.size(), starts + 1);
    }
    EXPECT_EQ(outside().downloads, 0);
    // The record is still asked for, and its failure still fails a first run.
    write_use_local("share_game_plugins_use_local=1");
    // A stamp of 0 makes this a first run again, the case in which a missing record is an error.
    set_state(0, false);
    outside().record_ok = false;
    EXPECT_EQ(prepare(), std::unexpected(std::string("获取core_info失败")));
}

TEST_F(ShareGamePrepareTest, CurrentPackageIsNotDownloaded) {
    outside().package_current = true;
    ASSERT_TRUE(prepare());
    EXPECT_EQ(outside().downloads, 0);
    // With a matching digest there is nothing to replace, so no service is ended and no package
    // unpacked before the start.
    EXPECT_EQ(outside().kills, 0);
    EXPECT_EQ(outside().unzips, 0);
    EXPECT_EQ(outside().starts.size(), 1u);
    // With the service started, a due check with a current package starts nothing.
    clock_ += 1000;
    ASSERT_TRUE(prepare());
    // 1000 s are more than the interval, so the record is fetched again. The digest still matches
    // and the service counts as started, which leaves nothing to do.
    EXPECT_EQ(outside().fetches, 2);
    EXPECT_EQ(outside().starts.size(), 1u);
}

// A failure counts only on a first run. After an earlier start the preparation succeeds regardless
// and falls back to the installed service, which it starts if the file is there and otherwise
// leaves alone.
TEST_F(ShareGamePrepareTest, FailedRecordOrDownload) {
    struct Case {
        const char* name;
        bool record_ok;
        bool download_ok;
        // The value 500 is as overdue as 0 at clock 100000, so both lead to a check. They differ
        // only in whether a start was recorded before.
        std::int64_t stamp;
        bool exec_exists;
        std::expected<void, std::string> want;
        bool starts;
    };
    const std::vector<Case> cases{
        {"record, first run", false, true, 0, true, std::unexpected(std::string("获取core_info失败")), false},
        {"download, first run", true, false, 0, true, std::unexpected(std::string("下载失败")), false},
        {"record, after a start", false, true, 500, true, {}, true},
        {"download, after a start", true, false, 500, true, {}, true},
        {"record, after a start, no service installed", false, true, 500, false, {}, false},
        {"download, after a start, no service installed", true, false, 500, false, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_state(c.stamp, false);
        outside().record_ok = c.record_ok;
        outside().download_ok = c.download_ok;
        // Forces the download step in the cases where the record arrives.
        outside().package_current = false;
        std::error_code ec;
        // An earlier case may have left the file, and its presence decides whether the fallback
        // starts something.
        fs::remove(exec_path(), ec);
        if (c.exec_exists) plovin::testing::spit(exec_path(), "service");
        const auto starts = outside().starts.size();
        const int kills = outside().kills;
        EXPECT_EQ(prepare(), c.want);
        EXPECT_EQ(outside().starts.size(), starts + (c.starts ? 1 : 0));
        EXPECT_EQ(outside().kills, kills);  // nothing verified, nothing ended
        // The flag follows what really happened: a preparation that succeeded without starting
        // anything leaves it false.
        EXPECT_EQ(state().exec_started, c.starts);
    }
}

TEST_F(ShareGamePrepareTest, FailedSpawnIsLoggedAndLeavesTheServiceUnstarted) {
    log::Capture capture;
    outside().spawn_ok = false;
    // A spawn that fails doesn't fail the preparation. It shows in the log, the state and the
    // session instead.
    ASSERT_TRUE(prepare());
    EXPECT_TRUE(capture.contains(log::Level::error, "Plovin::services::share_game", "GameService 启动失败"));
    EXPECT_FALSE(state().exec_started);
    // Because the stamp stays 0, the next run counts as due at the same clock time, which is why a
    // second fetch is expected below.
    EXPECT_EQ(state().last_check, 0);
    EXPECT_FALSE(has_service());
    // The next preparation checks again and tries again.
    outside().spawn_ok = true;
    ASSERT_TRUE(prepare());
    EXPECT_EQ(outside().fetches, 2);
    EXPECT_TRUE(state().exec_started);
}

TEST_F(ShareGamePrepareTest, UnzipOrKillFailureFails) {
    outside().unzip_ok = false;
    EXPECT_EQ(prepare(), std::unexpected(std::string("zip 解压失败")));
    EXPECT_TRUE(outside().starts.empty());
    outside().unzip_ok = true;
    // The first attempt got as far as a successful download, which set this flag. Without the
    // reset the digest would match and the second attempt would never come to the kill step.
    outside().package_current = false;
    outside().kill_ok = false;
    // A zero stamp makes the check due although the service counts as started, so the new package
    // requires ending it first.
    set_state(0, true);
    EXPECT_EQ(prepare(), std::unexpected(std::string("core正在运行, 关闭失败")));
    EXPECT_TRUE(outside().starts.empty());
}

// Both preparations find the server down and the service unstarted if they overlap. Whichever
// comes second must see the first one's work, so one listener and one start remain.
TEST_F(ShareGamePrepareTest, ConcurrentPreparationsOpenOneListener) {
    auto a = runtime::spawn(share_game_plugin_prepare(app::AppHandle{"main"}, socket_, state_, options_));
    auto b = runtime::spawn(share_game_plugin_prepare(app::AppHandle{"main"}, socket_, state_, options_));
    auto ra = a.join_blocking();
    auto rb = b.join_blocking();
    // The first test is for the task having ended properly, the second for the preparation's own
    // result.
    ASSERT_TRUE(ra && *ra);
    ASSERT_TRUE(rb && *rb);
    // The bridge keeps its threads in this list, and a second listener would add an entry.
    EXPECT_EQ(socket_->lock_blocking()->threads->lock_blocking()->size(), 1u);
    EXPECT_EQ(outside().starts.size(), 1u);
}

TEST_F(ShareGamePrepareTest, ServerThatCannotListenLeavesRunningFalse) {
    log::Capture capture;
    // The port is taken by another listener.
    auto taken = platform::find_free_port();
    ASSERT_TRUE(taken);
    boost::asio::io_context io;
    // This constructor opens, binds and listens at once, so the port stays taken until holder goes
    // out of scope at the end of the test.
    boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("127.0.0.1"), *taken});
    // Replaces the fixture's socket, which hasn't been started yet and needs no stop. TearDown
    // then works on this one.
    socket_ = shell::make_managed<bridge::BridgeSocket>(bridge::bridge_socket_new(*taken));
    // A server that can't listen doesn't fail the preparation. Callers learn of it only from the
    // running flag and the log.
    ASSERT_TRUE(prepare());
    EXPECT_FALSE(running());
    EXPECT_TRUE(capture.contains(log::Level::error, "Plovin::services::share_game", "socket拉起失败"));
}

}  // namespace
}  // namespace plovin::services::share_game
