#include "services/app/exit.hpp"

#include "runtime/log.hpp"
#include "shell/managed_state.hpp"

#include <atomic>
#include <mutex>
#include <optional>

namespace plovin::services::app {

namespace {

constexpr const char* log_target = "Plovin::services::app::exit";

std::atomic<bool> exiting{false};
std::mutex hooks_mutex;
CloudGameStop cloud_game_stop;
FinalExit final_exit;

}  // namespace

std::int32_t exit_reason_code(AppExitReason reason) { return static_cast<std::int32_t>(reason); }

std::string_view exit_reason_text(AppExitReason reason) {
    switch (reason) {
        case AppExitReason::NormalExit: return "正常退出";
        case AppExitReason::TrayQuit: return "任务栏图标退出";
        case AppExitReason::PageRequest: return "内嵌页请求退出";
        case AppExitReason::ConfigInitFailed: return "配置初始化失败，请联系客服";
        case AppExitReason::UpdateDownloadFailed: return "下载更新异常，请联系客服";
    }
    return "";
}

std::string abnormal_exit_text(AppExitReason reason) {
    return fmt::format("错误原因:{}\n错误代码:{}", exit_reason_text(reason), exit_reason_code(reason));
}

void set_cloud_game_stop(CloudGameStop stop) {
    std::lock_guard lock(hooks_mutex);
    cloud_game_stop = std::move(stop);
}

void set_final_exit(FinalExit exit) {
    std::lock_guard lock(hooks_mutex);
    final_exit = std::move(exit);
}

bool app_exiting() { return exiting.load(std::memory_order_acquire); }

void app_exit_reset() { exiting.store(false, std::memory_order_release); }

runtime::Async<void> app_exit(AppHandle app, AppExitReason reason) {
    exiting.store(true, std::memory_order_release);
    CloudGameStop stop;
    FinalExit finish;
    {
        std::lock_guard lock(hooks_mutex);
        stop = cloud_game_stop;
        finish = final_exit;
    }

    // Before start-up has registered the cloud-game state there is nothing to stop.
    if (stop && shell::managed_states().contains("cloudGamePluginsState")) {
        co_await stop();
    }

    const auto code = exit_reason_code(reason);
    LOG_INFO_F(log_target,
               (log::Fields{{"msg", "程序退出"}, {"code", code},
                            {"reason", std::string(exit_reason_text(reason))}}),
               "");

    shell::Shell& ui = app.shell();
    if (code > 1000) {
        std::optional<std::string> owner;
        if (ui.has_window("main")) owner = "main";
        std::string text = abnormal_exit_text(reason);
        // The dialog blocks until closed: keep it off the runtime's workers.
        auto show = [&ui, text = std::move(text), owner = std::move(owner)] {
            ui.message_dialog(std::string(abnormal_exit_title), text, shell::DialogKind::error, owner);
        };
        auto task = runtime::spawn_blocking(std::move(show));
        co_await std::move(task);
    }

    if (finish) {
        finish(ui, 0);
    } else {
        ui.exit(0);
    }
}

}  // namespace plovin::services::app
