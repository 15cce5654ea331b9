// The bridge server, the watchdog and the stand-in share-game service together.
#include "platform/network.hpp"
#include "platform/process.hpp"
#include "services/bridge/bridge_client.hpp"
#include "runtime/retry.hpp"
#include "services/bridge/socket/identity.hpp"
#include "services/bridge/socket/server.hpp"
#include "services/share_game/session.hpp"
#include "services/share_game/status.hpp"
#include "services/share_game/watchdog.hpp"
#include "shell/headless.hpp"
#include "support/scratch_dir.hpp"
#include "tools/process.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

namespace plovin::services::bridge {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// PLOVIN_BUILD_DIR has to be a string literal from the build, since it is joined with the path at
// compile time.
std::string standin_program() { return PLOVIN_BUILD_DIR "/devkit/plugins/share_game_service/PLGameService.exe"; }

// The condition is checked before the clock, so a result that is already there is accepted even
// when the limit has run out.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The status text of a MessagePack triple (number, kind, text).
std::string triple_text(const std::string& payload) {
    // Finds value boundaries by trial: the slice grows until a strict, non-throwing parse accepts
    // it. For 01 01 a7 "connect" the first two values end at 1 and 2; the third is discarded for
    // ends 3 to 9 and accepted at 10. If a value never completes, offset stays put and the result
    // is empty.
    std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
    std::size_t offset = 0;
    std::string text;
    for (int i = 0; i < 3; ++i) {
        // Each value is decoded from its own start; a value's length is that of its encoding.
        for (std::size_t end = offset + 1; end <= bytes.size(); ++end) {
            auto value = Json::from_msgpack(std::vector<std::uint8_t>(bytes.begin() + offset, bytes.begin() + end), true,
                                            false);
            if (value.is_discarded()) continue;
            if (i == 2) text = value.get<std::string>();
            offset = end;
            break;
        }
    }
    return text;
}

// plugins/share_game/PLGameService.exe beside plugins/app/extends/cert/identity.pfx.
class StandInServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        service_dir_ = scratch_.path() / "plugins" / "share_game";
        fs::create_directories(service_dir_);
        image_ = service_dir_ / "PLGameService.exe";
        // The copy in the scratch directory gives the program an image path of its own, so looking
        // up or killing processes by image finds this test's process. Its script and record files
        // lie beside it.
        fs::copy_file(standin_program(), image_);
        identity_ = scratch_.path() / "plugins" / "app" / "extends" / "cert" / "identity.pfx";
        socket_ = bridge_socket_new(platform::find_free_port().value_or(0));
        // The server is already running, with its identity file written, when a test body begins.
        ASSERT_EQ(testing::start_bridge(socket_, identity_, incoming_), "");
    }
    void TearDown() override {
        (void)runtime::block_on(runtime::with_timeout(30s, stop_bridge_connections(socket_)));
        // A test that never launched has no valid process. Otherwise the process is ended and
        // waited for, so it does not outlive the test.
        if (process_.valid()) {
            process_.kill();
            process_.wait_exit(10s);
        }
    }

    // Must be called before launch(); a test that skips it gets the program's default script. The
    // temporary stream closes at the end of the statement, so the file is complete by then.
    void script(const Json& steps) { std::ofstream(service_dir_ / "standin_script.json") << Json{{"steps", steps}}.dump(); }
    // The program learns the server's port from its one argument and runs in the folder that holds
    // its script.
    void launch() {
        auto started = platform::spawn_process({.argv = {image_.string(), std::to_string(socket_.port)},
                                                .working_dir = service_dir_.string(),
                                                .new_session = true,
                                                .inherit_handles = false,
                                                .null_stdio = true});
        ASSERT_TRUE(started.has_value()) << started.error().text;
        process_ = std::move(*started);
    }
    std::vector<Json> record() const {
        std::vector<Json> lines;
        std::ifstream in(service_dir_ / "standin_record.jsonl");
        // Parsing without exceptions turns a line that is still half written into a discarded
        // value instead of a throw. A missing file gives an empty list.
        for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line, nullptr, false));
        return lines;
    }
    // True if some line has the wanted keys with equal values; further keys in the line are
    // ignored. Nested objects must also match in key order, because ordered_json compares them as
    // sequences.
    bool recorded(const Json& wanted) const {
        for (const auto& line : record()) {
            bool all = true;
            // contains() has to come first: reading a missing key from a const object is
            // undefined. It is also false for a discarded line.
            for (const auto& [key, value] : wanted.items()) all = all && line.contains(key) && line[key] == value;
            if (all) return true;
        }
        return false;
    }
    std::optional<BridgeIncoming> next() {
        auto got = runtime::block_on(runtime::with_timeout(30s, incoming_.recv()));
        if (!got || !*got) return std::nullopt;
        return std::move(**got);
    }
    bool registered() { return runtime::block_on(bridge_socket_has_connections(socket_)).value_or(false); }

    testing::ScratchDir scratch_;
    fs::path service_dir_, image_, identity_;
    BridgeSocket socket_;
    runtime::Receiver<BridgeIncoming> incoming_;
    platform::Process process_;
};

TEST_F(StandInServiceTest, DefaultScriptReportsTheLoginAndEndsOnClose) {
    launch();
    ASSERT_TRUE(wait_until([&] { return registered(); }));
    const auto packed = Json::to_msgpack(Json{{"cmd", "login"}, {"orderNo", "A1"}});
    // WsMessage carries its bytes in a string, so the packed vector is copied into one.
    const std::string login(packed.begin(), packed.end());
    std::vector<runtime::Sender<WsMessage>> senders;
    for (auto& [ip, s] : *socket_.connections->lock_blocking()) senders.push_back(s);
    for (auto& s : senders) ASSERT_TRUE(runtime::block_on(s.send(WsMessage::binary(login))).value_or(false));

    std::vector<std::int32_t> codes;
    for (int i = 0; i < 3; ++i) {
        auto item = next();
        ASSERT_TRUE(item);
        ASSERT_EQ(item->message.kind, WsMessage::Kind::binary);
        codes.push_back(share_game::share_game_status_code(triple_text(item->message.data)));
    }
    EXPECT_EQ(codes, (std::vector<std::int32_t>{1000, 40, 41}));
    EXPECT_TRUE(recorded(Json{{"kind", "binary"}, {"msgpack", Json{{"cmd", "login"}, {"orderNo", "A1"}}}}));

    // Asked while the process is still alive, because the stop that follows ends it.
    EXPECT_EQ(tools::find_process_by_image(image_.string()), process_.pid());
    (void)runtime::block_on(stop_bridge_connections(socket_));
    // Stopping the server closes the connection; the program has to take that as its end and exit
    // by itself with 0.
    EXPECT_TRUE(process_.wait_exit(30s));
    EXPECT_EQ(process_.exit_status(), 0);
}

TEST_F(StandInServiceTest, AnotherIdentityFailsThePin) {
    // The stand-in pins the identity in its own plugins folder; the server
    // presents another one.
    const auto other = scratch_.path() / "other" / "identity.pfx";
    ASSERT_TRUE(ensure_bridge_identity(other).has_value());
    // The server made its identity in SetUp, so the file exists and must be overwritten. Swapping
    // it after the start changes what the program pins but not what the server presents. The
    // password file goes along because it belongs to the same identity.
    fs::copy_file(other, identity_, fs::copy_options::overwrite_existing);
    fs::copy_file(identity_password_path(other), identity_password_path(identity_), fs::copy_options::overwrite_existing);
    script(Json::array({Json{{"op", "connect"}}, Json{{"op", "exit"}, {"code", 0}}}));
    launch();
    EXPECT_TRUE(process_.wait_exit(30s));
    // Read after the exit, when the record is complete.
    EXPECT_TRUE(recorded(Json{{"event", "tls_failed"}}));
    EXPECT_FALSE(registered());
}

TEST_F(StandInServiceTest, WatchdogReportsTheServiceGone) {
    auto shell = std::make_shared<shell::HeadlessShell>();
    // The shell and its main window must be in place before the watchdog starts, as the event is
    // looked for there.
    shell::install_shell(shell);
    shell::WindowOptions window;
    window.label = "main";
    window.page.url = "https://page.test/main";
    ASSERT_TRUE(shell->open_window(window).has_value());

    // The hang step keeps the process alive after its message, so it ends by being killed and not
    // by itself.
    script(Json::array({Json{{"op", "text"}, {"text", "connect"}}, Json{{"op", "hang"}}}));
    launch();
    // Waits for the program's first message, which proves that it is up and connected before the
    // watchdog looks for it.
    ASSERT_TRUE(next());
    std::uint64_t generation = 0;
    {
        // The inner block releases the session lock before the watchdog starts. The raised
        // generation is passed to the watchdog, which ties it to this login.
        auto session = share_game::share_game_session().lock_blocking();
        session->login_state = 1;
        generation = ++session->generation;
    }
    share_game::ShareGameWatchOptions options;
    options.poll = 50ms;
    options.confirm = 300ms;
    options.service_image = image_.string();
    auto watchdog = share_game::share_game_runtime_thread(app::AppHandle{"main"}, generation, options);
    ASSERT_TRUE(tools::kill_processes_by_image(image_.string()).has_value());
    EXPECT_TRUE(shell->wait_events("main", 1, 30s));
    // The session is not part of the fixture, so the login state set above is put back here.
    share_game::share_game_session().lock_blocking()->login_state = 0;
    // The join has a timeout, so a watchdog that does not end fails the test instead of blocking
    // it.
    EXPECT_TRUE(runtime::block_on(runtime::with_timeout(30s, watchdog.join())).has_value());
    EXPECT_EQ(shell->events("main").at(0).event, "share_game_exit");
}

}  // namespace
}  // namespace plovin::services::bridge
