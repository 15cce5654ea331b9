// Shared pieces of the share-game session tests: a headless shell with
// window "main", a request pipe served in this process standing for the
// cloud-save plugin's, scaled waits and the session record reset.
#pragma once

#include "platform/pipe.hpp"
#include "runtime/runtime.hpp"
#include "services/bridge/pipe.hpp"
#include "services/share_game/options.hpp"
#include "services/share_game/session.hpp"
#include "shell/headless.hpp"
#include "shell/managed_state.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plovin::testing {

using namespace std::chrono_literals;

// Polls on the calling thread, so done must not block: the limit is looked at between calls. The
// condition is tested before the deadline, which gives it at least one try, and one more after the
// last sleep. The long default costs time just when a test fails.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Waits short enough for tests, in the same proportions where order matters.
inline services::share_game::ShareGameWaits scaled_waits() {
    // Returned by value, so a test can change single fields for itself. As set here,
    // login_success_delay (25 ms) ends before connect_step_delay (100 ms), and watcher_limit (30
    // s) outlasts both.
    services::share_game::ShareGameWaits w;
    w.connect_checks = 50;
    w.connect_pause = 10ms;
    w.connect_step_delay = 100ms;
    w.watcher_poll = 2ms;
    w.watcher_limit = 30s;
    w.login_success_delay = 25ms;
    w.game_stop_wait = 150ms;
    w.service_wait = 1500ms;
    w.stop_settle = 5ms;
    return w;
}

// A request pipe served in this process: every text written to it.
class RequestPipePeer {
public:
    // EXPECT is used because ASSERT cannot return from a constructor. If the pipe cannot be
    // created, the test fails and task_ stays unset, which the destructor checks for.
    explicit RequestPipePeer(std::string name) : name_(std::move(name)) {
        auto server = platform::PipeServer::create(name_);
        EXPECT_TRUE(server.has_value());
        if (server) task_ = runtime::spawn(serve(std::move(*server), texts_));
    }
    // serve loops forever, so abort is what ends it; the join then waits until the task is gone.
    ~RequestPipePeer() {
        if (!task_.valid()) return;
        task_.abort();
        (void)task_.join_blocking();
    }
    // Hands out a copy made under the lock, because serve may append while a test is looking.
    std::vector<std::string> texts() const {
        std::lock_guard lock(texts_->mutex);
        return texts_->items;
    }
    const std::string& name() const { return name_; }

private:
    struct Texts {
        mutable std::mutex mutex;
        std::vector<std::string> items;
    };
    // Static, with server and list passed by value, so the coroutine does not depend on the peer
    // object. Connections are read one after another, and one connection gives one text.
    static runtime::Async<void> serve(platform::PipeServer server, std::shared_ptr<Texts> texts) {
        for (;;) {
            auto connection = co_await server.accept();
            if (!connection) continue;
            std::string text;
            char buffer[1024];
            for (;;) {
                auto n = co_await connection->read_some(buffer);
                // The end of the stream or a read error closes the text, and what arrived until
                // then is kept. Longer texts are gathered in pieces: 2500 bytes need at least
                // three reads of 1024.
                if (!n || *n == 0) break;
                text.append(buffer, *n);
            }
            // Held to the end of this pass and never across a co_await.
            std::lock_guard lock(texts->mutex);
            texts->items.push_back(std::move(text));
        }
    }

    std::string name_;
    std::shared_ptr<Texts> texts_ = std::make_shared<Texts>();
    runtime::JoinHandle<void> task_;
};

// A headless shell with a visible "main" and a fresh session record.
class ShareGameShellTest : public ::testing::Test {
public:
    // A failed ASSERT here leaves this function alone; a derived SetUp that called it goes on.
    void SetUp() override {
        shell_ = std::make_shared<shell::HeadlessShell>();
        shell::install_shell(shell_);
        shell::WindowOptions options;
        options.label = "main";
        options.page.url = "https://page.test/main";
        ASSERT_TRUE(shell_->open_window(options).has_value());
        reset_session();
    }
    void TearDown() override { reset_session(); }

    // The session record is shared by the tests of a process, so it is reset both before and after
    // each one.
    static void reset_session() {
        *services::share_game::share_game_session().lock_blocking() = services::share_game::ShareGameSession{};
    }
    // Writes the three fields under one lock, so running steps cannot see a new state with an old
    // order number. Tests use state 0 with an empty order to play a stop.
    static void set_session(std::uint8_t state, std::string order_no = "A1", std::int64_t platform = 2) {
        auto s = services::share_game::share_game_session().lock_blocking();
        s->login_state = state;
        s->order_no = std::move(order_no);
        s->platform_type = platform;
    }
    static std::uint8_t login_state() { return services::share_game::share_game_session().lock_blocking()->login_state; }

    std::vector<shell::EmittedEvent> events() const { return shell_->events("main"); }
    // Keeps the order in which the events were recorded.
    std::vector<nlohmann::ordered_json> payloads(const std::string& event) const {
        std::vector<nlohmann::ordered_json> out;
        for (const auto& e : events())
            if (e.event == event) out.push_back(e.payload);
        return out;
    }

    std::shared_ptr<shell::HeadlessShell> shell_;
};

// A pipe name of this test process alone.
inline std::string own_pipe_name(const std::string& tag) {
    // Process 4711 gets "sg_request_4711" for the tag "request". The same tag gives the same name
    // again within a process.
    return "sg_" + tag + "_" + std::to_string(::getpid());
}

}  // namespace plovin::testing
