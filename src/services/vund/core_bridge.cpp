/*
 * Launches the core program and waits until it reports over the bridge. core_bridge_task first
 * registers a waiter under core_start_message_id, then starts the program and awaits the channel's
 * receiving end. StartWait owns that end, and its destructor closes it and has the waiter removed
 * however the task ends.
 */
#include "services/vund/core_bridge.hpp"
#include "platform/settings.hpp"

#include "platform/process.hpp"
#include "runtime/log.hpp"
#include "services/bridge/core_request.hpp"
#include "tools/process.hpp"

#include <cstdlib>

namespace plovin::services::vund {

namespace {

constexpr std::string_view target = "Plovin::services::vund::mod";

// Removes the id-0 waiter once its receiving end is gone; a waiter that a
// later launch put under the id stays.
runtime::Async<void> start_waiter_forget(bridge::SharedChannelMap waiters) {
    auto forget = bridge::reply_waiter_forget(std::move(waiters), core_start_message_id);
    co_await std::move(forget);
}

// Closes the wait on every way out, the abandoned one included.
class StartWait {
public:
    StartWait(bridge::JsonReceiver receiver, bridge::SharedChannelMap waiters)
        : receiver_(std::move(receiver)), waiters_(std::move(waiters)) {}
    StartWait(const StartWait&) = delete;
    StartWait& operator=(const StartWait&) = delete;
    // The receiver is closed first because the clean-up removes only a waiter whose receiving end
    // is gone. A destructor cannot await, so the removal runs as a separate task that owns the map
    // handle.
    ~StartWait() {
        receiver_.close();
        runtime::spawn(start_waiter_forget(std::move(waiters_)));
    }
    bridge::JsonReceiver& receiver() { return receiver_; }

private:
    bridge::JsonReceiver receiver_;
    bridge::SharedChannelMap waiters_;
};

}  // namespace

std::string core_token() { return platform::setting_or("PLOVIN_CORE_TOKEN", default_core_token); }

std::string core_start_argument(std::uint32_t pid, std::string_view token) {
    return "-pid:" + std::to_string(pid) + " -MAC:" + std::string(token);
}

runtime::Async<std::expected<void, std::string>> core_bridge_task(std::string exec_path,
                                                                  shell::Managed<bridge::BridgePipe> xgq_bridge_pipe) {
    LOG_INFO(target, "开始拉起core文件");
    const std::uint32_t own_pid = platform::current_pid();

    auto channel = runtime::make_channel<bridge::Json>(1);
    bridge::SharedChannelMap waiters;
    {
        // The bridge is locked only while the waiter is added, not during the launch and the long
        // wait.
        auto bridge = co_await xgq_bridge_pipe->lock();
        waiters = bridge->reply_waiters;
        auto add = bridge::bridge_pipe_add_waiter(*bridge, core_start_message_id, std::move(channel.first));
        co_await std::move(add);
    }
    // Created before the launch, so a failed start or a cancelled task also clears the waiter.
    StartWait wait(std::move(channel.second), waiters);

    auto spawn = runtime::spawn_blocking(
        [exec_path, argument = core_start_argument(own_pid, core_token())] { return tools::spawn_detached_pid(exec_path, argument); });
    auto core_pid = co_await std::move(spawn);
    if (!core_pid) {
        // Only the path is logged, since the argument contains the token.
        LOG_ERROR_F(target, (log::Fields{{"path", exec_path}}), "core 启动失败");
        co_return std::unexpected(std::string("core 启动失败"));
    }
    auto receive = bridge::receive_response(std::move(wait.receiver()));
    auto message = co_await std::move(receive);
    // The arrival alone counts as success; a receive error passes its text on unchanged.
    if (!message) co_return std::unexpected(message.error());
    co_return std::expected<void, std::string>{};
}

}  // namespace plovin::services::vund
