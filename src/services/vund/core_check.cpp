/*
 * Brings an external core process up to date and running, and reports success or one fixed failure
 * text. Callers at the same moment share one run, which reads the pipe name from the bridge, then
 * takes the state lock and keeps it until it returns. A run first looks for reasons to stop early,
 * then fetches the record, compares the package, replaces it if needed and launches the core. The
 * outcome lives in two state fields, core_launched and last_check_time, which later runs read to
 * decide how much work to do. The system operations come from options.steps, so a caller can put
 * others in their place.
 */
#include "services/vund/core_check.hpp"

#include "runtime/log.hpp"
#include "runtime/retry.hpp"
#include "runtime/shared_run.hpp"
#include "services/plugins/unpack.hpp"
#include "services/vund/core_bridge.hpp"
#include "services/vund/trainer_options.hpp"
#include "static_config/app.hpp"
#include "tools/path.hpp"
#include "tools/process.hpp"

#include <chrono>

namespace plovin::services::vund {

namespace {

constexpr std::string_view target = "Plovin::services::vund::mod";

using Result = std::expected<void, std::string>;

// Ends every core of the name on the blocking pool; fails with
// "core正在运行, 关闭失败".
runtime::Async<Result> end_cores(const CoreCheckSteps& steps, std::string name, std::chrono::milliseconds wait) {
    // The kill runs on the blocking pool because it may wait as long as the limit for processes to
    // go. Its own error text is dropped, and callers get the fixed core_kill_failed instead.
    auto job = plugins::end_processes_off_workers(steps.end_processes, std::move(name), wait);
    auto ended = co_await std::move(job);
    if (!ended) {
        LOG_ERROR(target, "core正在运行, 关闭失败");
        co_return std::unexpected(std::string(core_kill_failed));
    }
    co_return Result{};
}

// Declared here because the public function calls it before its definition further down.
runtime::Async<std::expected<void, std::string>> check_or_launch_core_run(app::AppHandle,
                                                                          shell::Managed<bridge::BridgePipe> xgq_bridge_pipe,
                                                                          shell::Managed<VundPluginsState> vund_plugins_state,
                                                                          CoreCheckOptions options);

}  // namespace

// The lambdas capture nothing, so a set of steps can be copied freely along with the options.
// fetch_record, download and launch are coroutines and are awaited directly; the other five are
// plain blocking calls, which the check hands to helpers that run them off the workers.
CoreCheckSteps default_core_check_steps() {
    return {
        .fetch_record = [](std::string mod_id) { return plugins::get_cur_core_info_by_url(std::move(mod_id)); },
        .package_differs = [](const std::string& path, const std::string& md5) { return plugins::file_md5_differs(path, md5); },
        .end_processes = [](std::string_view name, std::chrono::milliseconds wait) {
            return tools::kill_process_by_name(name, wait);
        },
        .download = [](std::string path, plugins::CoreInfo info) {
            return plugins::download_plugins(std::move(path), std::move(info));
        },
        .unpack = [](const std::string& zip_path) { return plugins::unpack_plugin_package(zip_path); },
        .remove_leftovers = [](const std::string& zip_path) { plugins::remove_unpack_leftovers(zip_path); },
        .launch = [](std::string exec_path, shell::Managed<bridge::BridgePipe> bridge) {
            return core_bridge_task(std::move(exec_path), std::move(bridge));
        },
        .core_gone = [](const std::string& image_name, const std::string& request_pipe) {
            return core_is_gone(image_name, request_pipe);
        },
    };
}

// The run table is a function-local static, so calls from anywhere in the process meet in it. A
// caller that joins a run in progress gets that run's result, and its own options have no effect
// on it.
runtime::Async<std::expected<void, std::string>> check_or_launch_core(app::AppHandle app_handle,
                                                                      shell::Managed<bridge::BridgePipe> xgq_bridge_pipe,
                                                                      shell::Managed<VundPluginsState> vund_plugins_state,
                                                                      CoreCheckOptions options) {
    static runtime::SharedRuns<std::expected<void, std::string>> runs;
    // Everything is captured by value, so the run works on its own handles and options and does
    // not refer to this caller's parameters.
    auto run = runtime::run_shared(runs, vund_plugins_state, [app_handle, xgq_bridge_pipe, vund_plugins_state, options] {
        return check_or_launch_core_run(app_handle, xgq_bridge_pipe, vund_plugins_state, options);
    });
    auto checked = co_await std::move(run);
    co_return checked;
}

namespace {

// One full check. The state lock is held across the download and the launch too, so other users of
// the state wait until the outcome is recorded. Whenever a core is found gone or is ended,
// core_launched is lowered at once; a later failure then leaves a state from which the next call
// goes on to launch.
runtime::Async<std::expected<void, std::string>> check_or_launch_core_run(app::AppHandle,
                                                                          shell::Managed<bridge::BridgePipe> xgq_bridge_pipe,
                                                                          shell::Managed<VundPluginsState> vund_plugins_state,
                                                                          CoreCheckOptions options) {
    // An empty function tests false, which selects the system clock.
    const auto now = options.now ? options.now : std::function<std::int64_t()>(plugins::unix_seconds_now);
    const auto& steps = options.steps;

    LOG_INFO(target, "开始检测");
    std::string request_pipe;
    {
        // The bridge lock is released at the end of this block, before the state lock is taken, so
        // this function never holds both. Only the pipe name is needed later, for the probe.
        auto bridge = co_await xgq_bridge_pipe->lock();
        request_pipe = bridge->request_pipe_name;
    }
    // Read before waiting for the state lock and stored on success, so the recheck window counts
    // from the start of a check and not from its end.
    const std::int64_t t0 = now();
    auto state = co_await vund_plugins_state->lock();

    // A running trainer settles the matter: neither the core nor the package is looked at, and
    // last_check_time stays as it was.
    if (state->vund_running) {
        LOG_INFO(target, "插件正在运行中");
        co_return Result{};
    }
    if (state->core_launched) {
        // Asked only when the flag says a core was launched, since the process may have ended
        // without anything here lowering the flag. Lowering it makes the test below fail, so the
        // run continues to a launch.
        auto probe = core_gone_off_workers(steps.core_gone, core_image_of(*state), request_pipe);
        const bool gone = co_await std::move(probe);
        if (gone) {
            LOG_INFO(target, "core 不在, 重新检测");
            state->core_launched = false;
        }
    }
    const std::int64_t t1 = now();
    // Both conditions must hold. With last_check_time 1000, a call at 1600 still returns here (600
    // <= 600), while one at 1601 goes on to fetch the record.
    if (t1 - state->last_check_time <= core_recheck_seconds && state->core_launched) {
        LOG_INFO(target, "距离上次检测没有超过十分钟 并且程序已经拉起了");
        co_return Result{};
    }

    auto fetch = steps.fetch_record(std::string(core_record_key));
    auto record = co_await std::move(fetch);
    // Without a record the package cannot be compared. A core that is already launched is good
    // enough after an earlier successful check; that success leaves last_check_time alone, so once
    // the window has passed each call asks for the record again.
    if (!record) {
        if (state->last_check_time == 0) {
            LOG_ERROR(target, "获取core_info失败，并且之前都没有安装过");
            co_return std::unexpected(std::string(core_info_failed));
        }
        // A core of ours keeps serving; without one there is nothing to serve.
        if (state->core_launched) co_return Result{};
        LOG_ERROR(target, "获取core_info失败");
        co_return std::unexpected(std::string(core_info_failed));
    }

    auto paths = plugins::plugin_zip_and_exec_path(*state, tools::plugins_dir(static_config::app_paths()));
    if (!paths) co_return std::unexpected(paths.error());
    const std::string zip_path = paths->first;
    const std::string exec_path = paths->second;
    // Done before the digest and the unpack. An empty function skips the clean-up.
    if (steps.remove_leftovers) {
        auto clean = plugins::remove_leftovers_off_workers(steps.remove_leftovers, zip_path);
        co_await std::move(clean);
    }

    // Without a launched core, one may still be running: from an earlier
    // run of the program, or a launch of this run that timed out. It is
    // ended before anything is unpacked or started, so that the start-up
    // message awaited next can only come from the core started then.
    bool leftover_to_end = true;

    auto differs = plugins::package_differs_off_workers(steps.package_differs, zip_path, record->md5);
    const bool need_update = co_await std::move(differs);
    LOG_INFO_F(target, (log::Fields{{"need_update", need_update}}), "");

    // The order differs by whose core runs. A core launched by this program is ended before the
    // download, while a possible leftover is ended only after the download succeeded, so a failed
    // download leaves the leftover untouched.
    if (need_update) {
        if (state->core_launched) {
            LOG_INFO(target, "core正在运行");
            auto end = end_cores(steps, options.image_name, options.kill_wait);
            auto ended = co_await std::move(end);
            if (!ended) co_return ended;
            // Lowered before the download, because a failure there returns with no core running,
            // and the next call must not take the early exit.
            state->core_launched = false;
            leftover_to_end = false;
        }
        auto download = steps.download(zip_path, *record);
        auto downloaded = co_await std::move(download);
        if (!downloaded) {
            // The earlier check time changes only the log line; the caller gets the same error
            // either way.
            if (state->last_check_time == 0) {
                LOG_ERROR(target, "下载失败，并且之前都没有安装过");
            } else {
                LOG_ERROR(target, "下载失败");
            }
            co_return std::unexpected(std::string(plugins::download_failed));
        }
        // Still true only if no core was ended above, which avoids a second kill of the same name.
        if (leftover_to_end) {
            leftover_to_end = false;
            auto end = end_cores(steps, options.image_name, options.kill_wait);
            auto ended = co_await std::move(end);
            if (!ended) co_return ended;
        }
        auto unpack = plugins::unpack_off_workers(steps.unpack, zip_path);
        const bool unpacked = co_await std::move(unpack);
        if (!unpacked) {
            LOG_ERROR(target, "zip 解压失败");
            co_return std::unexpected(std::string(core_unzip_failed));
        }
        LOG_INFO(target, "zip 解压成功");
    }

    // Reached with a launched core only when the package already matched, since the update branch
    // lowers the flag. Storing t0 opens a new recheck window.
    if (state->core_launched) {
        state->last_check_time = t0;
        co_return Result{};
    }

    // Still true only when no update was needed, because the update branch has ended any leftover
    // by now.
    if (leftover_to_end) {
        auto end = end_cores(steps, options.image_name, options.kill_wait);
        auto ended = co_await std::move(end);
        if (!ended) co_return ended;
    }
    // On a timeout core_launched stays false, so the next call treats a core that came up late as
    // a leftover, ends it and launches a new one.
    auto launch = steps.launch(exec_path, xgq_bridge_pipe);
    auto bounded = runtime::with_timeout(options.launch_wait, std::move(launch));
    auto launched = co_await std::move(bounded);
    if (!launched) {
        LOG_INFO(target, "拉起超时");
        co_return std::unexpected(std::string(core_launch_timed_out));
    }
    LOG_INFO(target, "拉起成功");
    // Set together under the state lock and only after the launch, so a failed run never opens a
    // recheck window.
    state->core_launched = true;
    state->last_check_time = t0;
    co_return Result{};
}

}  // namespace

}  // namespace plovin::services::vund
