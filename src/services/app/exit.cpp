/*
 * Takes the program from the decision to exit to the end of the process. app_exit runs the
 * cloud-game hook and the dialog, then tells the shell to exit; finish_exit winds down processes,
 * transfers and the runtime. Both go through begin_exit, which raises the exiting flag and starts
 * the deadline thread at most once. The hooks are guarded by hooks_mutex; the process list, limit
 * and deadline by the mutex in EndState.
 */
#include "services/app/exit.hpp"

#include "runtime/log.hpp"
#include "shell/managed_state.hpp"
#include "tools/download.hpp"
#include "tools/http_client.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace plovin::services::app {

namespace {

constexpr const char* log_target = "Plovin::services::app::exit";

std::atomic<bool> exiting{false};
std::mutex hooks_mutex;
CloudGameStop cloud_game_stop;
FinalExit final_exit;

using Clock = std::chrono::steady_clock;

// What the end of the process uses, kept until its very end (the deadline's
// thread may use it while static objects are destroyed).
struct EndState {
    std::mutex mutex;
    // Weak, so registration keeps no process object alive; expired entries are dropped at the next
    // registration.
    std::vector<std::weak_ptr<platform::Process>> processes;
    std::optional<std::chrono::milliseconds> limit;
    // Set once and not cleared, so later calls keep the same instant.
    std::optional<Clock::time_point> deadline;
};

// Allocated once and never deleted, so static destruction cannot take the mutex or the list from
// the deadline's thread.
EndState& end_state() {
    static auto* state = new EndState;
    return *state;
}

// The deadline has passed: what still runs is left to the end of the process.
[[noreturn]] void end_now() {
    LOG_WARN(log_target, "exit not complete by its deadline: ending now");
    end_processes_on_exit();
    tools::remove_partial_downloads();
    (void)log::flush_until(Clock::now() + log::final_flush_wait);
    std::fflush(nullptr);
    // Skips static destructors and atexit handlers, which could block on threads still running;
    // the streams are therefore flushed by hand first.
    std::_Exit(0);
}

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

// Clears the flag alone: a deadline already started keeps running.
void app_exit_reset() { exiting.store(false, std::memory_order_release); }

void end_on_exit(std::weak_ptr<platform::Process> process) {
    auto& state = end_state();
    std::lock_guard lock(state.mutex);
    std::erase_if(state.processes, [](const auto& p) { return p.expired(); });
    state.processes.push_back(std::move(process));
}

void end_processes_on_exit() {
    // References are gathered under the lock and killed after its release, so a slow kill does not
    // hold up end_on_exit. The emptied list lets finish_exit repeat the call after app_exit.
    std::vector<std::shared_ptr<platform::Process>> held;
    {
        auto& state = end_state();
        std::lock_guard lock(state.mutex);
        for (auto& weak : state.processes)
            if (auto p = weak.lock()) held.push_back(std::move(p));
        state.processes.clear();
    }
    for (auto& p : held) (void)p->kill();
}

void set_exit_deadline(std::optional<std::chrono::milliseconds> limit) {
    auto& state = end_state();
    std::lock_guard lock(state.mutex);
    state.limit = limit;
}

void begin_exit() {
    exiting.store(true, std::memory_order_release);
    auto& state = end_state();
    std::lock_guard lock(state.mutex);
    // The first call that finds a limit fixes the deadline: with 5 s, a call at 0 s sets it to 5
    // s, and another at 3 s changes nothing.
    if (state.deadline || !state.limit) return;
    const auto at = Clock::now() + *state.limit;
    state.deadline = at;
    // Nothing stops it: the process ends before it wakes, or it ends the process.
    std::thread([at] {
        std::this_thread::sleep_until(at);
        end_now();
    }).detach();
}

void finish_exit() {
    // Needed when the loop ended by a route that had not called it.
    begin_exit();
    std::optional<Clock::time_point> deadline;
    {
        auto& state = end_state();
        std::lock_guard lock(state.mutex);
        deadline = state.deadline;
    }
    // Without a deadline the waits below have no bound, and end_now is not called.
    const auto until = deadline.value_or(Clock::time_point::max());
    end_processes_on_exit();
    tools::http::close_transfers();
    const bool transfers_ended = tools::http::wait_transfers_ended(until);
    // If the transfers outlast the deadline, the runtime's shutdown is skipped.
    const bool runtime_ended = transfers_ended && runtime::shutdown_global_runtime_until(until);
    if (!runtime_ended && deadline) end_now();
}

runtime::Async<void> app_exit(AppHandle app, AppExitReason reason) {
    // Only the flag: the deadline must not run while the user reads the dialog.
    exiting.store(true, std::memory_order_release);
    CloudGameStop stop;
    FinalExit finish;
    {
        // Copied out so that the mutex is not held across a suspension or while a hook runs.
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
    // Codes 0 to 2 exit without a dialog; 1001 and 1002 show one.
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

    begin_exit();
    end_processes_on_exit();
    // The exit code is 0 even for reason 1001; the reason shows only in the log and the dialog.
    if (finish) {
        finish(ui, 0);
    } else {
        ui.exit(0);
    }
}

}  // namespace plovin::services::app
