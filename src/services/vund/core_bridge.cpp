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

// Removes the start listener once its receiving end is gone; a listener
// that a later launch put under the key stays.
runtime::Async<void> start_listener_forget(bridge::SharedChannelMap listeners) {
    auto map = co_await listeners->lock();
    auto it = map->find(core_start_listener_key);
    if (it != map->end() && (!it->second.valid() || !it->second.receiver_alive())) map->erase(it);
}

// Closes the watch on every way out, the abandoned one included.
class StartWatch {
public:
    StartWatch(bridge::JsonReceiver receiver, bridge::SharedChannelMap listeners)
        : receiver_(std::move(receiver)), listeners_(std::move(listeners)) {}
    StartWatch(const StartWatch&) = delete;
    StartWatch& operator=(const StartWatch&) = delete;
    ~StartWatch() {
        receiver_.close();
        runtime::spawn(start_listener_forget(std::move(listeners_)));
    }
    bridge::JsonReceiver& receiver() { return receiver_; }

private:
    bridge::JsonReceiver receiver_;
    bridge::SharedChannelMap listeners_;
};

}  // namespace

std::string core_token() { return platform::setting_or("PLOVIN_CORE_TOKEN", default_core_token); }

std::string core_start_argument(std::uint32_t pid, std::string_view token) {
    return "-pid:" + std::to_string(pid) + " -MAC:" + std::string(token);
}

bool is_core_start_message(const bridge::Json& message, std::uint32_t core_pid) {
    if (!message.is_object()) return false;
    auto id = message.find("id");
    if (id == message.end() || !id->is_number_integer() || id->get<std::int64_t>() != 0) return false;
    auto params = message.find("params");
    if (params == message.end()) return false;
    bridge::Json value = bridge::reply_value(*params);
    if (!value.is_object()) return false;
    auto pid = value.find("pid");
    return pid != value.end() && pid->is_number_integer() && pid->get<std::int64_t>() == std::int64_t{core_pid};
}

runtime::Async<std::expected<void, std::string>> core_bridge_task(std::string exec_path,
                                                                  shell::Managed<bridge::BridgePipe> xgq_bridge_pipe) {
    LOG_INFO(target, "开始拉起core文件");
    const std::uint32_t own_pid = platform::current_pid();

    auto channel = runtime::make_channel<bridge::Json>(8);
    bridge::SharedChannelMap listeners;
    {
        auto bridge = co_await xgq_bridge_pipe->lock();
        listeners = bridge->message_listeners;
        auto add = bridge::bridge_pipe_add_listener(*bridge, core_start_listener_key, std::move(channel.first));
        co_await std::move(add);
    }
    StartWatch watch(std::move(channel.second), listeners);

    auto core_pid = tools::spawn_detached_pid(exec_path, core_start_argument(own_pid, core_token()));
    if (!core_pid) {
        LOG_ERROR_F(target, (log::Fields{{"path", exec_path}}), "core 启动失败");
        co_return std::unexpected(std::string("core 启动失败"));
    }
    for (;;) {
        auto message = co_await watch.receiver().recv();
        if (!message) co_return std::unexpected(std::string(bridge::reply_lost));
        if (is_core_start_message(*message, *core_pid)) co_return std::expected<void, std::string>{};
        auto id = message->find("id");
        if (id != message->end() && *id == 0) LOG_INFO(target, "忽略其他core的启动消息");
    }
}

}  // namespace plovin::services::vund
