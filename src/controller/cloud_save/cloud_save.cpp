#include "controller/cloud_save/cloud_save.hpp"

#include "runtime/log.hpp"
#include "runtime/retry.hpp"

#include <algorithm>

namespace plovin::controller::cloud_save {

namespace {

constexpr std::string_view target = "Plovin::controller::cloud_save";

// The pipe lock, then the write in what the lock wait left of the time up
// to `deadline`, so the write ends when the command's bound does.
runtime::Async<std::expected<void, std::string>> locked_send(shell::Managed<services::bridge::BridgePipe> bridge_pipe,
                                                             Json params, std::chrono::steady_clock::time_point deadline) {
    auto bridge = co_await bridge_pipe->lock();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto send = services::bridge::send(*bridge, std::move(params), {}, std::max(left, std::chrono::milliseconds(0)));
    auto sent = co_await std::move(send);
    co_return sent;
}

}  // namespace

runtime::Async<std::expected<tools::InvokeResult, std::string>> cloud_save_command(
    std::string_view command, Json params, services::app::AppHandle app,
    shell::Managed<services::cloud_save::CloudSavePluginsState> plugins_state,
    shell::Managed<services::bridge::BridgePipe> bridge_pipe, CloudSaveCommandOptions options) {
    log::Span span(std::string(command), {{"params", log::bounded_argument(params.dump(-1, ' ', false, Json::error_handler_t::replace))}});
    LOG_DEBUG(target, "entry");

    auto prepare = services::cloud_save::cloud_save_plugin_prepare(std::move(app), std::move(plugins_state),
                                                                    std::move(options.prepare));
    auto prepared = co_await std::move(prepare);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));

    // The lock wait is bounded with the write: every holder ends its write
    // at its own deadline, but several may be queued.
    const auto deadline = std::chrono::steady_clock::now() + options.send_limit;
    auto send = locked_send(std::move(bridge_pipe), std::move(params), deadline);
    auto bounded = runtime::with_timeout(options.send_limit, std::move(send));
    auto sent = co_await std::move(bounded);
    if (!sent) {
        LOG_WARN_F(target, (log::Fields{{"reason", sent.error()}}), "发送失败");
        co_return std::unexpected(std::string(send_failed));
    }
    co_return tools::InvokeResult::ok(Json{{"status", 1u}}, "成功");
}

}  // namespace plovin::controller::cloud_save
