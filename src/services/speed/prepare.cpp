/*
 * Keeps the accelerator library current and loaded: speed_prepare answers at once when nothing is
 * due, and otherwise starts or joins a shared run. The run holds the lock of SpeedPluginsState
 * from its checks to its end while it fetches the record, replaces the package if the digest
 * differs and hands over to launch_speed_core. That function loads the library, runs the system
 * update step and then writes sdk, loaded and last_check_time together. Library loads, shutdowns
 * and releases go through on_library_thread, so that the coroutine awaits them instead of
 * blocking. The start-up task takes the same path with default options.
 */
#include "services/speed/prepare.hpp"

#include "runtime/log.hpp"
#include "runtime/shared_run.hpp"
#include "services/plugins/unpack.hpp"
#include "static_config/app.hpp"
#include "tools/path.hpp"

#include <chrono>

namespace plovin::services::speed {

namespace {

constexpr std::string_view target = "Plovin::services::speed";

// Shuts the loaded library down and releases it; under the state's lock.
runtime::Async<void> unload_speed_core(SpeedPluginsState& state) {
    LOG_INFO(target, "core正在运行");
    if (state.sdk) {
        // Emptying the slot before the await means the state no longer points at a library that is
        // being shut down. The job owns the reference and drops it itself, after the shutdown
        // call, which needs the module still mapped.
        auto sdk = std::exchange(state.sdk, nullptr);
        auto unload = on_library_thread([sdk = std::move(sdk)]() mutable {
            (void)speed_sdk_uninit(sdk);
            sdk.reset();  // the last reference: the library is unmapped here
        });
        co_await std::move(unload);
    }
    // Cleared even when the slot was empty, because the caller also comes here with `loaded` set
    // and no library.
    state.loaded = false;
    tools::print_tool_line("core正在运行， 关闭成功", "");
}

runtime::Async<std::expected<void, std::string>> speed_prepare_run(app::AppHandle app,
                                                                   shell::Managed<SpeedPluginsState> speed_plugins_state,
                                                                   SpeedPrepareOptions options);

// The age checks and the stamp must read the same clock, since last_check_time is subtracted from
// this one's value.
std::function<std::int64_t()> now_or_clock(const SpeedPrepareOptions& options) {
    return options.now ? options.now : std::function<std::int64_t()>(plugins::unix_seconds_now);
}

// Why a preparation did nothing: an acceleration runs, or the last one is recent.
void log_skip(bool running) {
    if (running) {
        LOG_INFO(target, "插件正在运行中");
    } else {
        LOG_INFO(target, "距离上次检测没有超过十分钟 并且程序已经拉起了");
    }
}

}  // namespace

runtime::Async<std::expected<void, std::string>> launch_speed_core(app::AppHandle app, SpeedPluginsState& state,
                                                                   std::string exec_path, std::int64_t started,
                                                                   const SpeedPrepareOptions& options) {
    tools::print_tool_line("speed 开始拉起core", "");
    const SpeedSdkSlot& current = state.sdk;
    // Both captures are references into objects that outlive the job: exec_path lives in this
    // coroutine's frame, and the slot belongs to the locked state. Capturing the slot by value
    // would add a reference to the library.
    auto load = on_library_thread([&exec_path, &current] { return speed_sdk_load(exec_path, current); });
    auto loaded = co_await std::move(load);
    if (!loaded) co_return std::unexpected(loaded.error());

    std::expected<void, std::string> patched;
    if (options.win7_patch) {
        auto patch = options.win7_patch(app);
        patched = co_await std::move(patch);
    } else {
        auto patch = prepare_win7x64_patch(app, default_win7_patch_tools());
        patched = co_await std::move(patch);
    }
    if (!patched) {
        // Equal pointers mean speed_sdk_load handed back the library already in use, which must
        // stay. A different one was loaded just now and belongs to nobody else, so it is released
        // on the pool. Either way the state keeps its old sdk, loaded flag and stamp when the
        // update step fails.
        if (*loaded != current) {
            auto fresh = std::move(*loaded);
            auto release = on_library_thread([fresh = std::move(fresh)]() mutable { fresh.reset(); });
            co_await std::move(release);
        }
        co_return std::unexpected(patched.error());
    }
    tools::print_tool_line("speed core拉起完成", "");

    // This applies when a different module was loaded while the old one was still in the slot.
    // After an update the slot is already empty, and after a repeated load the pointers are equal,
    // so both cases pass by.
    if (state.sdk && state.sdk != *loaded) {
        auto old = std::exchange(state.sdk, nullptr);
        auto release = on_library_thread([old = std::move(old)]() mutable { old.reset(); });
        co_await std::move(release);
    }
    state.sdk = std::move(*loaded);
    state.loaded = true;
    // The stamp is the start of the run, so time spent waiting for the lock or downloading counts
    // towards the recheck interval. It is written after the last step that can fail, which lets 0
    // mean that no run has completed.
    state.last_check_time = started;
    co_return std::expected<void, std::string>{};
}

runtime::Async<std::expected<void, std::string>> speed_prepare(app::AppHandle app,
                                                               shell::Managed<SpeedPluginsState> speed_plugins_state,
                                                               SpeedPrepareOptions options) {
    // Nothing to prepare (the skips of a run's first steps): answered here,
    // without a run, when the lock is free. A run under way holds it, and
    // then this call shares that run.
    if (auto held = speed_plugins_state->try_lock()) {
        const SpeedPluginsState& state = **held;
        const bool running = state.running;
        // The limit is inclusive: with a stamp of 1000, a call at 1600 is still recent and one at
        // 1601 is not. An unloaded library is not recent, whatever its stamp.
        const bool recent =
            !running && state.loaded && now_or_clock(options)() - state.last_check_time <= speed_recheck_seconds;
        if (running || recent) {
            LOG_INFO(target, "开始检测");
            log_skip(running);
            co_return std::expected<void, std::string>{};
        }
    }
    static runtime::SharedRuns<std::expected<void, std::string>> runs;
    // The quick check's guard has gone out of scope here, which matters because the run takes the
    // same lock. The closure holds copies, so it does not depend on this caller's frame.
    auto run = runtime::run_shared(runs, speed_plugins_state, [app, speed_plugins_state, options] {
        return speed_prepare_run(app, speed_plugins_state, options);
    });
    auto prepared = co_await std::move(run);
    co_return prepared;
}

namespace {

runtime::Async<std::expected<void, std::string>> speed_prepare_run(app::AppHandle app,
                                                                   shell::Managed<SpeedPluginsState> speed_plugins_state,
                                                                   SpeedPrepareOptions options) {
    using Result = std::expected<void, std::string>;
    const auto now = now_or_clock(options);

    LOG_INFO(target, "开始检测");
    const std::int64_t started = now();
    // Held until the function returns, across every await below, so no start or stop can use the
    // library while it is being replaced.
    auto state = co_await speed_plugins_state->lock();

    // Both skips are checked again because the state can change between the quick check's release
    // of the lock and this point.
    if (state->running) {
        log_skip(true);
        co_return Result{};
    }
    if (state->loaded && now() - state->last_check_time <= speed_recheck_seconds) {
        log_skip(false);
        co_return Result{};
    }

    auto fetch = plugins::get_cur_core_info_by_url(std::string(speed_record_key), options.fetch);
    auto record = co_await std::move(fetch);
    if (!record) {
        // A zero stamp means there is no earlier completed run to fall back on, so the missing
        // record becomes an error.
        if (state->last_check_time == 0) {
            LOG_ERROR(target, "获取core_info失败，并且之前都没有安装过");
            co_return std::unexpected(std::string(speed_core_info_failed));
        }
        co_return Result{};
    }

    auto paths = plugins::plugin_zip_and_exec_path(*state, tools::plugins_dir(static_config::app_paths()));
    if (!paths) co_return std::unexpected(paths.error());
    const std::string zip_path = paths->first;
    const std::string exec_path = paths->second;
    // Leftovers are cleared before the digest check, so this also happens in runs that need no
    // update.
    auto clean = plugins::remove_leftovers_off_workers(&plugins::remove_unpack_leftovers, zip_path);
    co_await std::move(clean);

    auto differs = plugins::package_differs_off_workers(
        [](const std::string& path, const std::string& md5) { return plugins::file_md5_differs(path, md5); }, zip_path,
        record->md5);
    const bool need_update = co_await std::move(differs);
    LOG_INFO_F(target, (log::Fields{{"need_update", need_update}}), "");

    if (need_update) {
        // The new package is in place and checked before the working
        // library is touched; a failed download leaves it serving.
        auto download = plugins::download_plugins(zip_path, *record, options.fetch);
        auto downloaded = co_await std::move(download);
        if (!downloaded) {
            if (state->last_check_time == 0) {
                LOG_ERROR(target, "下载失败，并且之前都没有安装过");
                co_return std::unexpected(std::string(plugins::download_failed));
            }
            LOG_ERROR(target, "下载失败");
            co_return Result{};
        }
        // The library is shut down before its file is replaced (by rename:
        // a mapping that outlives the unload keeps the old file).
        if (state->loaded || state->sdk) {
            co_await unload_speed_core(*state);
        }
        auto unpack = runtime::spawn_blocking([zip_path] { return plugins::unpack_plugin_package(zip_path); });
        const bool unpacked = co_await std::move(unpack);
        // The old library is already gone here and `loaded` is false, so the recheck interval does
        // not hold back the next call.
        if (!unpacked) {
            LOG_ERROR(target, "zip 解压失败");
            co_return std::unexpected(std::string(speed_unzip_failed));
        }
        LOG_INFO(target, "zip 解压成功");
    }

    // Runs without an update come here too. If the library is already loaded, the load returns the
    // same slot, and the update step and the new stamp still follow.
    auto launch = launch_speed_core(app, *state, exec_path, started, options);
    auto launched = co_await std::move(launch);
    co_return launched;
}

}  // namespace

runtime::Async<void> speed_prepare_task(app::AppHandle app) {
    auto state = shell::managed_states().get<SpeedPluginsState>("speedPluginsState");
    // Without a registered state there is nothing to prepare, and the task ends quietly.
    if (!state) co_return;
    auto prepare = speed_prepare(std::move(app), std::move(state));
    (void)co_await std::move(prepare);
}

void start_speed_prepare_task(app::AppHandle app) { runtime::spawn(speed_prepare_task(std::move(app))); }

}  // namespace plovin::services::speed
