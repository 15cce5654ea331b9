#include "controller/cloud_save/cloud_save.hpp"

#include "runtime/log.hpp"
#include "runtime/retry.hpp"

namespace plovin::controller::cloud_save {

namespace {

constexpr std::string_view target = "Plovin::controller::cloud_save";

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

    auto bridge = co_await bridge_pipe->lock();
    auto send = services::bridge::send(*bridge, std::move(params));
    auto bounded = runtime::with_timeout(options.send_limit, std::move(send));
    auto sent = co_await std::move(bounded);
    if (!sent) {
        LOG_WARN_F(target, (log::Fields{{"reason", sent.error()}}), "发送失败");
        co_return std::unexpected(std::string(send_failed));
    }
    co_return tools::InvokeResult::ok(Json{{"status", 1u}}, "成功");
}

}  // namespace plovin::controller::cloud_save
