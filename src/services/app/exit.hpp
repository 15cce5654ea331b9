// The program's single exit routine.
#pragma once

#include "platform/process.hpp"
#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

// Processes that end with the program, whichever way it ends (the cloud-game
// browsers it started): each still running is ended (SIGKILL) by
// end_processes_on_exit().
void end_on_exit(std::weak_ptr<platform::Process> process);
void end_processes_on_exit();

// The program's bound on its own end, counted from begin_exit(): none until
// the program sets one (tests keep none).
void set_exit_deadline(std::optional<std::chrono::milliseconds> limit);

// The end has begun (app_exit after its dialog, an exit signal, the last
// window closed): no page call is answered from now on, and once the
// deadline has passed the process is ended whatever still runs, after the
// ended processes, the part files of running downloads and the log.
void begin_exit();

// The wind-down once the event loop has ended, whatever ended it: the
// processes above ended, every transfer stopped (its part file removed),
// the runtime stopped. Whatever is still running at the deadline is left
// and the process ends at once.
void finish_exit();

// Marks the program as exiting, stops the cloud-game browser, logs the reason, shows the blocking dialog
// for abnormal reasons (owned by "main" when it exists) and ends the
// application. Returns once the shell has been told to exit; callers do
// nothing more after it.
runtime::Async<void> app_exit(AppHandle app, AppExitReason reason);

}  // namespace plovin::services::app
