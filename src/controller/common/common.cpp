#include "controller/common/common.hpp"

#include "platform/shell_open.hpp"
#include "runtime/log.hpp"
#include "services/app/exit.hpp"
#include "services/app/start_instant.hpp"
#include "store/config_store.hpp"

#include <filesystem>
#include <system_error>

namespace plovin::controller::common {

namespace {

constexpr const char* log_target = "Plovin::controller::common";

runtime::Async<void> real_sleep(std::chrono::steady_clock::duration d) { co_await runtime::sleep_for(d); }

}  // namespace

InvokeResult success(Json data) { return InvokeResult{true, "成功", std::move(data)}; }

LoadClock real_load_clock() {
    return LoadClock{[] { return std::chrono::steady_clock::now(); }, &real_sleep};
}

runtime::Async<InvokeResult> common_ui_load_complete(services::app::AppHandle app, LoadClock clock) {
    {
        auto started = co_await services::app::start_instant().lock();
        // Without a start instant there is nothing to wait for.
        if (started->has_value()) {
            const auto elapsed = clock.now() - **started;
            if (elapsed < minimum_loading_time) {
                const auto remaining = std::chrono::steady_clock::duration(minimum_loading_time) - elapsed;
                const double seconds = std::chrono::duration<double>(remaining).count();
                LOG_INFO_F(log_target, (log::Fields{{"main_ui_load_diff", fmt::format("{:.3f}s", seconds)}}), "");
                co_await clock.sleep(remaining);
            }
        }
    }
    shell::Shell& ui = app.shell();
    (void)ui.close("loading");
    (void)ui.show("main");
    (void)ui.focus("main");
    LOG_INFO(log_target, "main window open success");
    co_return success();
}

runtime::Async<InvokeResult> common_app_exit(services::app::AppHandle app) {
    co_await services::app::app_exit(std::move(app), services::app::AppExitReason::PageRequest);
    co_return success();
}

runtime::Async<InvokeResult> common_app_relaunch(services::app::AppHandle) { co_return success(); }
runtime::Async<InvokeResult> common_repair_network(services::app::AppHandle) { co_return success(); }
runtime::Async<InvokeResult> common_repair_dns(services::app::AppHandle) { co_return success(); }

runtime::Async<InvokeResult> common_get_client_config() {
    Json copy;
    {
        auto store = co_await store::config_store().lock();
        copy = *store;
    }
    co_return success(std::move(copy));
}

runtime::Async<BodyResult> common_explorer_local_file(Json params) {
    if (!params.is_object() || !params.contains("path") || !params["path"].is_string()) {
        co_return std::unexpected(std::string("path不能为空"));
    }
    const std::string text = params["path"].get<std::string>();
    const std::filesystem::path path(text);
    std::error_code ec;
    // A bare name, a relative or URL-like path, a root alone or an embedded NUL has no folder to show.
    if (text.find('\0') != std::string::npos || !path.is_absolute() || !path.has_relative_path() ||
        !std::filesystem::is_directory(path.parent_path(), ec)) {
        co_return std::unexpected(std::string("目录不存在"));
    }
    const std::string folder = path.parent_path().string();
    auto open = [folder] { return platform::open_in_explorer(folder); };
    auto task = runtime::spawn_blocking(std::move(open));
    auto opened = co_await std::move(task);
    if (!opened) co_return std::unexpected(std::string("打开失败"));
    co_return success();
}

}  // namespace plovin::controller::common
