// The program's single exit routine.
#pragma once

#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"

#include <cstdint>
#include <functional>
#include <string_view>

namespace plovin::services::app {

enum class AppExitReason : std::int32_t {
    NormalExit = 0,
    TrayQuit = 1,
    PageRequest = 2,
    ConfigInitFailed = 1001,
    UpdateDownloadFailed = 1002,
};

std::int32_t exit_reason_code(AppExitReason reason);
std::string_view exit_reason_text(AppExitReason reason);

// The dialog shown for an abnormal exit (code above 1000).
inline constexpr std::string_view abnormal_exit_title = "程序异常退出";
std::string abnormal_exit_text(AppExitReason reason);

// Stops the cloud-game browser when its state holds one; installed by the
// cloud-game feature when it registers `cloudGamePluginsState`.
using CloudGameStop = std::function<runtime::Async<void>()>;
void set_cloud_game_stop(CloudGameStop stop);

// The last step: ends the application through the shell with exit code 0.
// Tests replace it to observe the exit; an empty function restores the default.
using FinalExit = std::function<void(shell::Shell& shell, int code)>;
void set_final_exit(FinalExit exit);

// True once app_exit has begun; from then on no page call is answered.
bool app_exiting();
// Tests: forgets that an exit began.
void app_exit_reset();

// Marks the program as exiting, stops the cloud-game browser, logs the reason, shows the blocking dialog
// for abnormal reasons (owned by "main" when it exists) and ends the
// application. Returns once the shell has been told to exit; callers do
// nothing more after it.
runtime::Async<void> app_exit(AppHandle app, AppExitReason reason);

}  // namespace plovin::services::app
