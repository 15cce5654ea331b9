/*
 * Gets the cloud-save plugin installed, configured, started and serving its request pipe.
 * cloud_save_plugin_prepare passes the job to cloud_save_plugin_prepare_run, which takes the steps
 * in a fixed order and holds the state's lock from the recheck test to its return. The operations
 * come in through PrepareSteps, so each can be replaced; those that block are kept off the async
 * workers. A failed run leaves last_check_time as it was, so the next call checks again.
 */
#include "services/cloud_save/prepare.hpp"

#include "platform/pipe.hpp"
#include "runtime/log.hpp"
#include "runtime/shared_run.hpp"
#include "services/bridge/pipe.hpp"
#include "services/plugins/plugin_files.hpp"
#include "static_config/app.hpp"
#include "tools/path.hpp"

#include <fmt/format.h>

#include <filesystem>

namespace plovin::services::cloud_save {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view target = "Plovin::services::cloud_save";

std::string parent_folder(const std::string& path) { return fs::path(path).parent_path().string(); }

// Waits until the pipe is served, polling every `poll`, at most `limit`.
// Each probe opens the pipe: it runs on the blocking pool.
runtime::Async<bool> wait_pipe_served(const PrepareSteps& steps, const std::string& pipe, std::chrono::milliseconds limit,
                                      std::chrono::milliseconds poll) {
    // A steady clock keeps changes of the system time from shortening or stretching the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto probe = runtime::spawn_blocking([served = steps.pipe_served, pipe] { return served(pipe); });
        const bool served = co_await std::move(probe);
        if (served) co_return true;
        // Tested after the probe, so the pipe is probed at least once even with a limit of 0. With
        // 10000 ms and a poll of 50 ms that makes about 200 probes at most.
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        co_await runtime::sleep_for(poll);
    }
}

runtime::Async<std::expected<void, std::string>> cloud_save_plugin_prepare_run(
    app::AppHandle app, shell::Managed<CloudSavePluginsState> plugins_state, PrepareOptions options);

}  // namespace

// Steps that return Async are awaited directly. The plain functions may block: the preparation
// calls them off the async workers, so a replacement has to be callable from another thread.
PrepareSteps default_prepare_steps() {
    return {
        .fetch_record = [](std::string mod_id) { return plugins::get_cur_core_info_by_url(std::move(mod_id)); },
        .package_differs = [](const std::string& path, const std::string& md5) { return plugins::file_md5_differs(path, md5); },
        .download = [](std::string path, plugins::CoreInfo info) {
            return plugins::download_plugins(std::move(path), std::move(info));
        },
        .end_processes = [](std::string_view name, std::chrono::milliseconds wait) {
            return tools::kill_process_by_name(name, wait);
        },
        .run_setup = [](std::string package_path, std::chrono::milliseconds limit) {
            return run_plugin_setup(std::move(package_path), limit);
        },
        .plugin_running = [](std::string_view name) { return tools::find_user_process_id(name) != 0; },
        .start_exec = [](std::string exec_path) { return start_plugin_exec(std::move(exec_path)); },
        .pipe_served = [](std::string_view pipe) { return platform::pipe_is_served(pipe); },
    };
}

bool wait_setup_exit(const tools::EasyProcessInfo& process, std::chrono::milliseconds limit) {
    // Without a valid handle there is nothing to wait for, which counts as ended.
    if (!process.h_process || !process.h_process->valid()) return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Waits in slices of 100 ms and looks at the deadline between them. The answer can
        // therefore come about 100 ms after the limit, and a limit of 0 still grants one slice.
        if (process.h_process->wait_exit(std::chrono::milliseconds(100))) {
            tools::print_tool_line("进程已退出", "");
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}

runtime::Async<std::expected<void, std::string>> run_plugin_setup(std::string package_path,
                                                                  std::chrono::milliseconds limit) {
    std::error_code ec;
    // Failure is not reported from here: `ec` only keeps the call from throwing, and the start
    // below is tried either way.
    fs::permissions(package_path, fs::perms::owner_exec, fs::perm_options::add, ec);
    // The quotes keep a path with spaces together as one argument.
    const std::string cmd_line = fmt::format("\"{}\"  /prod PL", package_path);
    auto create = tools::easy_create_process(cmd_line, parent_folder(package_path), false);
    auto started = co_await std::move(create);
    if (!started) co_return std::expected<void, std::string>{};
    auto process = *started;
    // The closure gets its own copy of `process`, so the handle stays usable on the blocking pool.
    auto wait = runtime::spawn_blocking([process, limit] { return wait_setup_exit(process, limit); });
    const bool ended = co_await std::move(wait);
    if (!ended) {
        // wait_setup_exit returns false only after it has found a valid handle, so h_process needs
        // no test here.
        process.h_process->kill();
        // Gives the killed installer up to five seconds to go. The outcome is ignored, as the
        // timeout is reported in both cases.
        auto reap = runtime::spawn_blocking([process] { return process.h_process->wait_exit(std::chrono::milliseconds(5000)); });
        (void)co_await std::move(reap);
        LOG_ERROR_F(target, (log::Fields{{"limit_ms", limit.count()}}), "安装超时");
        co_return std::unexpected(std::string(plugin_setup_timed_out));
    }
    co_return std::expected<void, std::string>{};
}

// True means only that the process was created. Whether the plugin is ready is settled later by
// wait_pipe_served.
runtime::Async<bool> start_plugin_exec(std::string exec_path) {
    tools::print_tool_line("plugins_cloud_save_core_full_exec_path: ", exec_path);
    auto create = tools::easy_create_process(fmt::format("\"{}\"", exec_path), parent_folder(exec_path), false);
    auto started = co_await std::move(create);
    co_return started.has_value();
}

runtime::Async<std::expected<void, std::string>> cloud_save_plugin_prepare(
    app::AppHandle app, shell::Managed<CloudSavePluginsState> plugins_state, PrepareOptions options) {
    // Static, so calls from anywhere in the program go through the same object.
    static runtime::SharedRuns<std::expected<void, std::string>> runs;
    // The lambda copies its captures, so the run does not depend on the caller's arguments.
    auto run = runtime::run_shared(runs, plugins_state, [app, plugins_state, options] {
        return cloud_save_plugin_prepare_run(app, plugins_state, options);
    });
    auto prepared = co_await std::move(run);
    co_return prepared;
}

namespace {

runtime::Async<std::expected<void, std::string>> cloud_save_plugin_prepare_run(
    app::AppHandle app, shell::Managed<CloudSavePluginsState> plugins_state, PrepareOptions options) {
    using Result = std::expected<void, std::string>;
    const auto now = options.now ? options.now : std::function<std::int64_t()>(plugins::unix_seconds_now);
    // `options` is a parameter held in the coroutine frame, so this reference stays valid across
    // the awaits.
    const auto& steps = options.steps;
    const std::string request_pipe = options.request_pipe_name.empty()
                                         ? std::string(bridge::cloud_save_request_pipe_name)
                                         : options.request_pipe_name;

    LOG_INFO(target, "开始检测");
    // Taken before waiting for the lock, so the time stored at the end is when the check began.
    const std::int64_t t0 = now();
    // Held until the coroutine returns, through download, setup and the wait for the pipe.
    // last_check_time and launched cannot change in between, and anything else that locks this
    // state waits as long.
    auto state = co_await plugins_state->lock();

    // With last_check_time at 1000, a call at 1600 still returns here and one at 1601 goes on. The
    // initial 0 lies far more than 600 seconds back, so the first call runs the whole check.
    if (now() - state->last_check_time <= plugin_recheck_seconds) {
        LOG_INFO(target, "距离上次检测没有超过十分钟 不用检测");
        co_return Result{};
    }

    auto fetch = steps.fetch_record(std::string(plugin_record_key));
    auto record = co_await std::move(fetch);
    if (!record) {
        // 0 means that no check has completed since the state was made, so there is no known
        // plugin to fall back on and the failure is reported. Otherwise the call succeeds but
        // leaves the time alone, and the next call asks for the record again.
        if (state->last_check_time != 0) co_return Result{};
        LOG_ERROR(target, "获取core_info失败，并且之前都没有安装过");
        co_return std::unexpected(std::string(plugin_info_failed));
    }

    auto paths = plugins::plugin_zip_and_exec_path(*state, tools::plugins_dir(static_config::app_paths()));
    if (!paths) co_return std::unexpected(paths.error());
    const std::string package_path = paths->first;
    const std::string exec_path = paths->second;
    const std::string folder = parent_folder(exec_path);

    auto differs = plugins::package_differs_off_workers(steps.package_differs, package_path, record->md5);
    const bool need_update = co_await std::move(differs);
    LOG_INFO_F(target, (log::Fields{{"need_update", need_update}}), "");

    if (need_update) {
        // The running plugin is ended only for a package that is here and verified.
        auto download = plugins::download_verified(steps.download, steps.package_differs, package_path, *record);
        const bool verified = co_await std::move(download);
        if (!verified) {
            // Same rule as for the record: a failed download matters only before the first
            // completed check.
            if (state->last_check_time != 0) co_return Result{};
            LOG_ERROR(target, "下载失败，并且之前都没有安装过");
            co_return std::unexpected(std::string(plugins::download_failed));
        }
        // Also a plugin left over from an earlier run of the program.
        if (state->launched) LOG_INFO(target, "core正在运行");
        // Goes by image name whatever `launched` says; the flag affects only the log line above.
        // The installer runs only once this has succeeded.
        auto end = plugins::end_processes_off_workers(steps.end_processes, options.image_name, options.kill_wait);
        auto ended = co_await std::move(end);
        if (!ended) {
            LOG_ERROR(target, "core正在运行, 关闭失败");
            co_return std::unexpected(std::string(plugin_kill_failed));
        }
        auto setup = steps.run_setup(package_path, options.setup_limit);
        auto installed = co_await std::move(setup);
        if (!installed) co_return std::unexpected(installed.error());
    }

    // Written on each full check, not just after an update, and before the start below, so that a
    // newly started plugin finds both files in place.
    auto version = plugins::plugin_version_write((fs::path(folder) / "ver.ini").string());
    co_await std::move(version);
    auto config = plugins::plugin_config_write((fs::path(folder) / "config.ini").string(), app);
    co_await std::move(config);

    // A second plugin would compete for the request pipe.
    auto scan = runtime::spawn_blocking([running = steps.plugin_running, name = options.image_name] { return running(name); });
    const bool plugin_running = co_await std::move(scan);
    // After an update the old plugin has just been ended, so a new one normally starts here.
    // Without an update a running plugin is kept as it is.
    if (!plugin_running) {
        auto start = steps.start_exec(exec_path);
        const bool started = co_await std::move(start);
        if (!started) {
            LOG_ERROR_F(target, (log::Fields{{"exec_path", exec_path}}), "拉起失败");
            co_return std::unexpected(std::string(plugin_start_failed));
        }
        state->launched = true;
    } else {
        LOG_INFO(target, "插件已在运行");
        // Set for a plugin that was found running as well, so the flag does not tell who started
        // it.
        state->launched = true;
    }

    // Also awaited for a plugin that was already running, since a live process does not prove that
    // its pipe is served.
    auto serving = wait_pipe_served(steps, request_pipe, options.launch_wait, options.launch_poll);
    const bool served = co_await std::move(serving);
    if (!served) {
        LOG_ERROR_F(target, (log::Fields{{"request_pipe", request_pipe}}), "拉起超时");
        // A plugin that runs without serving would be waited for at every
        // call: it is ended, so that the next call starts one afresh.
        auto end = plugins::end_processes_off_workers(steps.end_processes, options.image_name, options.kill_wait);
        auto ended = co_await std::move(end);
        if (ended) {
            LOG_INFO_F(target, (log::Fields{{"image", options.image_name}}), "插件没有服务请求管道, 已结束");
        } else {
            LOG_ERROR_F(target, (log::Fields{{"image", options.image_name}, {"reason", ended.error()}}),
                        "插件没有服务请求管道, 结束失败");
        }
        // The timeout is the result whether or not ending the plugin worked; a failure to end it
        // shows only in the log.
        co_return std::unexpected(std::string(plugin_launch_timed_out));
    }
    // The one place that moves the check time. With t0 at 1000 and the run ending at 1090, calls
    // return at once until 1600, which is 510 seconds after the end.
    state->last_check_time = t0;
    co_return Result{};
}

}  // namespace

}  // namespace plovin::services::cloud_save
