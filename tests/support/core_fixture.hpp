// A private pipe folder, the trainer core's bridge in it and a stand-in core
// in the test's own folder, started through core_bridge_task.
#pragma once

#include "runtime/retry.hpp"
#include "services/bridge/core_request.hpp"
#include "services/vund/core_bridge.hpp"
#include "support/pipe_fixture.hpp"
#include "support/standin_core.hpp"

#include <signal.h>

#include <string>

namespace plovin::testing {

class CoreFixture : public PipeFolderTest {
protected:
    using Json = services::bridge::Json;

    void SetUp() override {
        PipeFolderTest::SetUp();
        core_dir_ = root_ / "core";
        exec_ = install_standin_core(core_dir_, "standin-core");
        bridge_ = shell::make_managed<services::bridge::BridgePipe>(services::bridge::bridge_pipe_new(
            std::string(services::bridge::xgq_reply_pipe_name), std::string(services::bridge::xgq_request_pipe_name)));
    }
    void TearDown() override {
        // Picks the processes by this test's own folder, so cores of other tests live on. They are
        // signalled before the bridge and the folder go.
        for (int pid : core_pids(core_dir_)) ::kill(pid, SIGKILL);
        bridge_.reset();
        PipeFolderTest::TearDown();
    }

    // Starts the core (with `script` beside it) and waits for its start message.
    std::expected<void, std::string> launch(const Json& script = Json::object(),
                                            std::chrono::seconds limit = std::chrono::seconds(30)) {
        // Written before the core starts, so it is there when the core looks for it.
        write_core_script(core_dir_, script);
        auto task = services::vund::core_bridge_task(exec_.string(), bridge_);
        auto bounded = runtime::with_timeout(limit, std::move(task));
        // value() opens only the result of block_on; the expected inside goes to the caller for
        // the test to check.
        return runtime::block_on(std::move(bounded)).value();
    }

    static runtime::Async<std::shared_ptr<services::bridge::PendingReply>> send_shared(
        shell::Managed<services::bridge::BridgePipe> bridge, std::string method, Json params,
        services::bridge::ReplyTimeout timeout) {
        auto send = send_on(std::move(bridge), std::move(method), std::move(params), timeout);
        auto pending = co_await std::move(send);
        // The shared pointer makes the result copyable, as block_on needs, without copying the
        // reply itself.
        co_return std::make_shared<services::bridge::PendingReply>(std::move(pending));
    }

public:
    // Takes its arguments by value because the coroutine can outlive the caller's expressions;
    // references could dangle once it suspends.
    static runtime::Async<services::bridge::PendingReply> send_on(shell::Managed<services::bridge::BridgePipe> bridge,
                                                                  std::string method, Json params,
                                                                  services::bridge::ReplyTimeout timeout) {
        // Held until the coroutine ends, so sends take turns. Waiting for the reply happens
        // outside this lock.
        auto locked = co_await bridge->lock();
        auto send = services::bridge::core_send_command(*locked, std::move(method), std::move(params), timeout);
        auto pending = co_await std::move(send);
        co_return pending;
    }

    // The same for a plain thread (task results must be copyable).
    static services::bridge::PendingReply send_blocking(shell::Managed<services::bridge::BridgePipe> bridge,
                                                        std::string method, Json params,
                                                        services::bridge::ReplyTimeout timeout) {
        auto shared = runtime::block_on(send_shared(std::move(bridge), std::move(method), std::move(params), timeout));
        return std::move(*shared.value());
    }

protected:
    // Returns once the request is sent, not answered, so a test can have several replies pending.
    services::bridge::PendingReply send(const std::string& method, Json params,
                                        services::bridge::ReplyTimeout timeout = std::chrono::seconds(30)) {
        return send_blocking(bridge_, method, std::move(params), timeout);
    }
    static std::expected<Json, std::string> await(services::bridge::PendingReply pending) {
        return runtime::block_on(services::bridge::await_core_reply(std::move(pending))).value();
    }
    std::size_t waiter_count() {
        // Takes the bridge's lock before that of the waiters. Both calls block, so use this from a
        // plain thread.
        auto bridge = bridge_->lock_blocking();
        auto waiters = bridge->reply_waiters->lock_blocking();
        return waiters->size();
    }
    // The requests the core received, as sent.
    std::vector<std::string> received() {
        std::vector<std::string> out;
        for (const auto& e : core_record(core_dir_))
            if (e.value("event", std::string()) == "request") out.push_back(e.value("text", std::string()));
        return out;
    }

    std::filesystem::path core_dir_;
    std::filesystem::path exec_;
    shell::Managed<services::bridge::BridgePipe> bridge_;
};

}  // namespace plovin::testing
