// The share-game session commands' bodies with their preparations already
// done (both plugins checked moments ago): the login's wait and command,
// the stop of the game and of the service.
#include "controller/share_game/sessions.hpp"

#include "platform/network.hpp"
#include "platform/process.hpp"
#include "services/bridge/socket/server.hpp"
#include "services/share_game/login.hpp"
#include "services/share_game/messages.hpp"
#include "services/share_game/stop.hpp"
#include "services/bridge/bridge_client.hpp"
#include "services/share_game/share_game_fixture.hpp"
#include "support/fake_process.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace plovin::controller::share_game {
namespace {

namespace fs = std::filesystem;
namespace sg = services::share_game;
using namespace std::chrono_literals;
using plovin::testing::eventually;
using plovin::testing::ScopedEnv;
using plovin::testing::ScratchDir;

// Whole seconds, the unit of the states' last-check times. SetUp stores this value so that the
// plugin checks count as just done.
std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Asks by process id because the game's children are not children of this test, which therefore
// has no handle to wait on. A process whose name can't be read counts as gone.
bool gone(std::uint32_t pid) { return !platform::process_name(pid).has_value(); }

// The stand-in game: the fake process under a name of this test's own,
// with two children.
struct StandInGame {
    // The tag and this test's process id keep the name unique. The stop command looks games up by
    // name, so a shared name could hit the game of another test run.
    std::string name;
    platform::Process process;
    std::vector<std::uint32_t> children;

    StandInGame() = default;
    // The destructor below suppresses the implicit move constructor, and start() needs one to
    // return its local object. Declaring it also rules out copies, so two objects never both end
    // the same processes.
    StandInGame(StandInGame&&) = default;
    static StandInGame start(const fs::path& dir, const std::string& tag) {
        StandInGame game;
        game.name = "game-" + tag + "-" + std::to_string(::getpid()) + ".exe";
        const fs::path exe = dir / game.name;
        // The process takes its name from the file it is run from, so the helper is copied under
        // the wanted name instead of being started in place.
        fs::copy_file(plovin::testing::fake_helper_path(), exe, fs::copy_options::overwrite_existing);
        const fs::path report = dir / (tag + ".report");
        platform::SpawnOptions spawn;
        spawn.argv = {exe.string(), "--children=2", "--report=" + report.string()};
        auto started = platform::spawn_process(spawn);
        EXPECT_TRUE(started.has_value());
        if (started) game.process = std::move(*started);
        // The helper writes its children's ids into the report. Waiting for it here means the
        // children are known when start() returns, both to all_gone() and to the destructor.
        auto facts = plovin::testing::await_report(report);
        EXPECT_TRUE(facts.has_value());
        if (facts)
            for (const auto& child : facts->all("child")) game.children.push_back(static_cast<std::uint32_t>(std::stoul(child)));
        return game;
    }
    // Cleans up after a test that failed halfway or never ended the game. The game is killed and
    // waited for first, then the children by id; one that has already gone can't be opened and is
    // skipped.
    ~StandInGame() {
        if (process.valid()) {
            (void)process.kill();
            (void)process.wait_exit(10s);
        }
        for (auto child : children)
            if (auto p = platform::open_process(child)) (void)p->kill();
    }
    // The game gets up to 30 s to exit through its handle, then each child up to 30 s by polling
    // its id. False means something outlived the stop.
    bool all_gone() {
        if (!process.wait_exit(30s)) return false;
        for (auto child : children)
            if (!eventually([&] { return gone(child); }, 30s)) return false;
        return true;
    }
    bool runs() { return !process.has_exited(); }
};

class SessionsTest : public plovin::testing::ShareGameShellTest {
protected:
    void SetUp() override {
        ShareGameShellTest::SetUp();
        auto port = platform::find_free_port();
        ASSERT_TRUE(port);
        // Only the port is chosen here and nothing listens yet. Tests that need a server call
        // start_server(), and others use the port while it is still unserved.
        socket_ = shell::make_managed<services::bridge::BridgeSocket>(services::bridge::bridge_socket_new(*port));
        share_state_ = sg::share_game_plugins_state_init();
        cloud_state_ = services::cloud_save::cloud_save_plugins_state_init();
        // A check made just now lets the commands skip the cloud-save preparation. A test that
        // wants it to run sets this time back to 0.
        cloud_state_->lock_blocking()->last_check_time = unix_now();
        {
            auto s = share_state_->lock_blocking();
            s->last_check = unix_now();
            // Makes the service count as already started, so the first stop of a test doesn't call
            // start_exec.
            s->exec_started = true;
        }
        options_.waits = plovin::testing::scaled_waits();
        options_.identity_path = dir_.path() / "identity" / "identity.pfx";
        options_.watch.service_running = [] { return true; };
        // The lambda holds its own share of the counter, so copies of options_ all count into the
        // number the test reads through starts_.
        auto starts = starts_;
        options_.steps.start_exec = [starts](std::string, std::string) -> runtime::Async<std::optional<tools::EasyProcessInfo>> {
            ++*starts;
            // A service that stays until it is ended.
            auto start = tools::easy_create_process("\"" + plovin::testing::fake_helper_path() + "\"", "/", false);
            auto started = co_await std::move(start);
            co_return started;
        };
    }
    // The server is stopped before the base class takes the shell down. This also runs after tests
    // that never started one, so the result is ignored.
    void TearDown() override {
        (void)runtime::block_on(stop_server());
        ShareGameShellTest::TearDown();
    }
    runtime::Async<void> stop_server() {
        // The lock is a local of the coroutine, so it is held until the connections have been
        // stopped, and nobody else can use the socket in between.
        auto locked = co_await socket_->lock();
        auto stop = services::bridge::stop_bridge_connections(*locked);
        co_await std::move(stop);
    }
    // Returns an error text, and an empty one means the server is listening. The receiving end
    // goes into rx_, so it lives as long as the fixture.
    std::string start_server() {
        return plovin::testing::start_bridge(*socket_->lock_blocking(), options_.identity_path, rx_);
    }
    // Takes the socket's lock for a moment. Don't call it while a login is waiting for its
    // connection, because that login holds the same lock.
    std::uint16_t port() { return socket_->lock_blocking()->port; }

    // Runs the whole command to its end and folds a failure of the run into the error text, so
    // tests compare one result.
    std::expected<tools::InvokeResult, std::string> stop(Json params) {
        auto r = runtime::block_on(
            share_game_stop_game(std::move(params), services::app::AppHandle{"main"}, socket_, share_state_, cloud_state_, options_));
        if (!r) return std::unexpected(r.error());
        return *r;
    }
    // Calls the service step directly, without the command's parameter checks and plugin
    // preparation. Values the command might refuse can therefore be passed in as they are.
    std::expected<void, std::string> start_game(std::string order, std::int64_t game, std::int64_t platform) {
        auto r = runtime::block_on(
            sg::start_game(services::app::AppHandle{"main"}, socket_, std::move(order), game, platform, options_));
        if (!r) return std::unexpected(r.error());
        return *r;
    }
    std::size_t popups() { return payloads(sg::kNoCloudPopupEvent).size(); }

    ScratchDir dir_;
    // Built after dir_, whose path it uses, so the order of these two members matters.
    ScopedEnv appdata_{"PLOVIN_APPDATA", (dir_.path() / "appdata").string()};
    shell::Managed<services::bridge::BridgeSocket> socket_;
    shell::Managed<sg::ShareGamePluginsState> share_state_;
    shell::Managed<services::cloud_save::CloudSavePluginsState> cloud_state_;
    ShareGameOptions options_;
    std::shared_ptr<std::atomic<int>> starts_ = std::make_shared<std::atomic<int>>(0);
    runtime::Receiver<services::bridge::BridgeIncoming> rx_;
};

// The stop command gives this same answer whether it ended a game or left it alone. The tests must
// therefore look at the processes and the popup events to tell the cases apart.
const Json success_reply = Json{{"success", true}, {"msg", "成功"}, {"data", {{"status", 1}}}};

TEST_F(SessionsTest, StopEndsTheGameOnlyForWaitCloudSaveOneAndAName) {
    // The first stop clears the started mark, so later ones start the service again and then wait
    // for it to leave. The helper never leaves by itself, so the full wait is spent each time.
    options_.waits.service_wait = 100ms;  // each stop ends the service it started
    ASSERT_EQ(start_server(), "");
    auto game = StandInGame::start(dir_.path(), "stop");
    ASSERT_EQ(game.children.size(), 2u);
    struct Case {
        const char* name;
        Json params;
    };
    // None of these touch the game or tell the page anything.
    const std::vector<Case> untouched{
        {"waitCloudSave 0", Json{{"waitCloudSave", 0}, {"processName", game.name}}},
        {"waitCloudSave missing", Json{{"processName", game.name}}},
        {"waitCloudSave \"1\"", Json{{"waitCloudSave", "1"}, {"processName", game.name}}},
        {"waitCloudSave 1.0", Json{{"waitCloudSave", 1.0}, {"processName", game.name}}},
        {"processName missing", Json{{"waitCloudSave", 1}}},
        {"processName empty", Json{{"waitCloudSave", 1}, {"processName", ""}}},
        {"processName a number", Json{{"waitCloudSave", 1}, {"processName", 7}}},
        {"params not an object", Json::array({1, game.name})},
    };
    for (const auto& c : untouched) {
        SCOPED_TRACE(c.name);
        auto r = stop(c.params);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(tools::invoke_result_writer(*r).dump(), success_reply.dump());
        EXPECT_TRUE(game.runs());
        EXPECT_EQ(popups(), 0u);
    }
    // The name in other letter case still finds it; children and game end, no event.
    std::string upper = game.name;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto r = stop(Json{{"waitCloudSave", 1}, {"processName", upper}});
    ASSERT_TRUE(r) << r.error();
    // Checks the children as well as the game, since ending only the parent would leave them
    // running.
    EXPECT_TRUE(game.all_gone());
    EXPECT_EQ(popups(), 0u);
    // Not running any more: the page is told at once.
    r = stop(Json{{"waitCloudSave", 1}, {"processName", game.name}});
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(popups(), 1u);
    EXPECT_EQ(payloads(sg::kNoCloudPopupEvent)[0], Json(""));
}

TEST_F(SessionsTest, ServiceLeavingInTimeSurvivesAHangingOneIsEnded) {
    struct Case {
        const char* name;
        std::string cmd;
        int status;
    };
    // The exit status shows how the process ended. Status 3 is the helper's own, so it wasn't
    // killed; 128 + 9 = 137 stands for an end by signal 9, SIGKILL.
    const std::vector<Case> cases{
        {"leaves by itself", "\"" + plovin::testing::fake_helper_path() + "\" --exit=3", 3},
        {"hangs", "\"" + plovin::testing::fake_helper_path() + "\"", 128 + 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = runtime::block_on(tools::easy_create_process(c.cmd, "/", false));
        ASSERT_TRUE(started && *started);
        // Keeps a handle of the test's own, because the stop clears service_process in the session
        // and the exit status is read after that.
        auto process = (**started).h_process;
        {
            auto s = sg::share_game_session().lock_blocking();
            s->service_process = **started;
            s->login_state = 3;
            s->order_no = "A1";
            s->platform_type = 2;
        }
        share_state_->lock_blocking()->exec_started = true;
        // value() throws if the run itself failed, which ends the test instead of letting the
        // checks below read a half-finished state.
        runtime::block_on(sg::stop_share_game_service(share_state_, socket_, options_.waits)).value();
        ASSERT_TRUE(process->wait_exit(30s));
        EXPECT_EQ(process->exit_status(), c.status);
        auto s = sg::share_game_session().lock_blocking();
        EXPECT_FALSE(s->service_process.has_value());
        EXPECT_EQ(s->login_state, 0);
        EXPECT_EQ(s->order_no, "");
        EXPECT_EQ(s->platform_type, 0);
        EXPECT_FALSE(share_state_->lock_blocking()->exec_started);
    }
    // No handle: nothing to wait for.
    runtime::block_on(sg::stop_share_game_service(share_state_, socket_, options_.waits)).value();
}

TEST_F(SessionsTest, StopEndsTheConnectionsOnlyWhenThereAreAny) {
    ASSERT_EQ(start_server(), "");
    runtime::block_on(sg::stop_share_game_service(share_state_, socket_, options_.waits)).value();
    // With no client connected the server must stay up, so a service that connects later still
    // finds it.
    EXPECT_TRUE(*socket_->lock_blocking()->running->lock_blocking());

    plovin::testing::BridgeClient client;
    // open() returns an error, so false means the client is connected.
    ASSERT_FALSE(client.open(port()));
    // The server registers a connection a little after the client's open() returns. Without this
    // wait the stop could still find none and leave the server running.
    ASSERT_TRUE(eventually([&] {
        return runtime::block_on(services::bridge::bridge_socket_has_connections(*socket_->lock_blocking())).value();
    }));
    runtime::block_on(sg::stop_share_game_service(share_state_, socket_, options_.waits)).value();
    auto locked = socket_->lock_blocking();
    // With a client present the stop ends everything: the server no longer runs, and neither a
    // connection nor a thread is left in the lists.
    EXPECT_FALSE(*locked->running->lock_blocking());
    EXPECT_TRUE(locked->connections->lock_blocking()->empty());
    EXPECT_TRUE(locked->threads->lock_blocking()->empty());
}

TEST_F(SessionsTest, DoubleStopStartsTheServiceAgainAndEndsIt) {
    ASSERT_EQ(start_server(), "");
    // Empty parameters name no game, yet the stop still goes on to end the service. It also clears
    // exec_started, so the second call has to start a service, which raises the counter from 0 to
    // 1, before ending it.
    ASSERT_TRUE(stop(Json::object()));
    EXPECT_EQ(*starts_, 0);  // the service counted as started
    ASSERT_TRUE(stop(Json::object()));
    EXPECT_EQ(*starts_, 1);
    EXPECT_FALSE(sg::share_game_session().lock_blocking()->service_process.has_value());
    EXPECT_FALSE(share_state_->lock_blocking()->exec_started);
}

TEST_F(SessionsTest, FailedCloudSavePreparationStopsNothing) {
    // A last check at time 0 is long out of date, so the preparation really runs and reaches the
    // failing fetch_record below.
    cloud_state_->lock_blocking()->last_check_time = 0;
    options_.cloud_save.steps.fetch_record = [](std::string) -> runtime::Async<std::expected<services::plugins::CoreInfo, std::string>> {
        co_return std::unexpected(std::string("接口请求失败"));
    };
    set_session(3);
    // The caller sees the command's own error text, not the one from the fetch. The session and
    // the started mark stay as they were, because the preparation comes before anything is
    // stopped.
    EXPECT_EQ(stop(Json{{"waitCloudSave", 1}, {"processName", "x"}}), std::unexpected(std::string("获取core_info失败")));
    EXPECT_EQ(login_state(), 3);
    EXPECT_TRUE(share_state_->lock_blocking()->exec_started);
}

TEST_F(SessionsTest, BadLoginParametersLeaveTheRunningSession) {
    // Sets up a running login whose values differ from those in the cases, so any overwriting
    // would show in the checks at the end.
    set_session(3, "X9", 4);
    struct Case {
        Json params;
        std::string want;
    };
    const std::vector<Case> cases{
        {Json{{"gameID", 1}, {"platform", 1}}, "orderNo 参数错误"},
        {Json{{"orderNo", "A"}, {"gameID", -1.5}, {"platform", 1}}, "gameID 参数错误"},
        {Json{{"orderNo", "A"}, {"gameID", 1}, {"platform", "2"}}, "platform 参数错误"},
    };
    for (const auto& c : cases) {
        auto r = runtime::block_on(share_game_login_game(c.params, services::app::AppHandle{"main"}, socket_, share_state_,
                                                         cloud_state_, options_));
        // The outer result says the command ran; the inner one is its answer. A bad parameter
        // belongs to the inner one.
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, std::unexpected(c.want));
    }
    auto s = sg::share_game_session().lock_blocking();
    EXPECT_EQ(s->login_state, 3);
    EXPECT_EQ(s->order_no, "X9");
}

TEST_F(SessionsTest, LoginWithoutServerOrServiceFailsAtOnce) {
    // The server cannot listen: its port is taken.
    boost::asio::io_context io;
    // Binding and listening happen in this constructor, so from here on the bridge server can't
    // have the port. Closing the acceptor further down frees it for the second login.
    boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("127.0.0.1"), port()});
    const Json params{{"orderNo", "A1"}, {"gameID", 300}, {"platform", 2}};
    // Captures by reference, so the second call sees the start_exec that was replaced in between.
    auto login = [&] {
        return runtime::block_on(share_game_login_game(params, services::app::AppHandle{"main"}, socket_, share_state_,
                                                       cloud_state_, options_))
            .value();
    };
    EXPECT_EQ(login(), std::unexpected(std::string("socket拉起失败")));
    holder.close();
    // The server starts; the service does not.
    options_.steps.start_exec = [](std::string, std::string) -> runtime::Async<std::optional<tools::EasyProcessInfo>> {
        co_return std::nullopt;
    };
    EXPECT_EQ(login(), std::unexpected(std::string("GameService 启动失败")));
    // Neither failed login may leave a session behind, or the page would take the game for logged
    // in.
    EXPECT_EQ(login_state(), 0);
}

TEST_F(SessionsTest, StartGameWaitsForTheServiceAndSendsTheLogin) {
    ASSERT_EQ(start_server(), "");
    // Nobody connects: every check is made.
    EXPECT_EQ(start_game("A1B2", 300, 2), std::unexpected(std::string("GameService 连接失败")));
    EXPECT_EQ(login_state(), 0);

    // The service connects while the login waits (long enough for a loaded machine).
    options_.waits.connect_checks = 3000;
    options_.waits.connect_pause = 20ms;
    const auto server_port = port();  // the login holds the socket's lock while it waits
    // Started in the background, because the login blocks until a connection exists and the client
    // is opened only after this line.
    auto login = runtime::spawn(sg::start_game(services::app::AppHandle{"main"}, socket_, "A1B2", 300, 2, options_));
    plovin::testing::BridgeClient client;
    ASSERT_FALSE(client.open(server_port));
    // Reading before the join proves that the command went over the wire. The expected bytes come
    // from the same builder the login uses, so this tests delivery and not the format.
    auto message = client.read();
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, tools::WsMessage::binary(sg::share_game_login_command("A1B2", 300)));
    auto done = login.join_blocking();
    ASSERT_TRUE(done && *done);
    {
        auto s = sg::share_game_session().lock_blocking();
        // State 1 is set once the login has been sent, together with the order and platform it was
        // for.
        EXPECT_EQ(s->login_state, 1);
        EXPECT_EQ(s->order_no, "A1B2");
        EXPECT_EQ(s->platform_type, 2);
    }

    // Two clients (from two addresses): each gets its own copy.
    plovin::testing::BridgeClient second("127.0.0.2");
    ASSERT_FALSE(second.open(server_port));
    // Both clients must be registered before the next login, or it would reach only the first.
    ASSERT_TRUE(eventually([&] { return socket_->lock_blocking()->connections->lock_blocking()->size() == 2; }));
    // An order number outside ASCII and negative ids go through unchanged: this step does no range
    // checks, and -5 is stored in the session as it is.
    ASSERT_TRUE(start_game("订单", -1, -5));
    const auto want = tools::WsMessage::binary(sg::share_game_login_command("订单", -1));
    EXPECT_EQ(client.read(), want);
    EXPECT_EQ(second.read(), want);
    EXPECT_EQ(sg::share_game_session().lock_blocking()->platform_type, -5);
}

TEST_F(SessionsTest, LoginThatReachesNoOpenConnectionFails) {
    auto [tx, rx] = runtime::make_channel<tools::WsMessage>(4);
    { auto dropped = std::move(rx); }
    runtime::block_on(services::bridge::bridge_socket_register_connection(socket_->lock_blocking()->connections,
                                                                          "127.0.0.1", tx))
        .value();
    // A registered connection is enough to end the wait, but the send reaches no one. The login
    // must then fail with the same text as if nobody had connected, and must not record the
    // session.
    EXPECT_EQ(start_game("A1", 1, 1), std::unexpected(std::string("GameService 连接失败")));
    auto s = sg::share_game_session().lock_blocking();
    EXPECT_EQ(s->login_state, 0);
    EXPECT_EQ(s->order_no, "");
}

TEST_F(SessionsTest, CheckEnvAlwaysSucceeds) {
    auto r = runtime::block_on(share_game_check_login_game_env(services::app::AppHandle{"main"},
                                                              services::cloud_game::cloud_game_plugin_descriptor(0)));
    // Checks both layers: that the command ran, and that its own answer is a success. The reply is
    // the same record a stop gives.
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(tools::invoke_result_writer(**r).dump(), success_reply.dump());
}

}  // namespace
}  // namespace plovin::controller::share_game
