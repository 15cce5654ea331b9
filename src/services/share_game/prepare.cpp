/*
 * Brings the share-game service up: makes sure the socket server runs, checks the installed
 * package and replaces it when needed, writes the service's ini files and starts its process.
 * Callers enter through share_game_plugin_prepare, which passes the work to a shared run. The run
 * holds the plugin state's lock from the check to the end, and `last_check` and `exec_started` in
 * that state decide what a later run may skip. Outside work such as download, unpack and process
 * start goes through the steps in the options.
 */
#include "services/share_game/prepare.hpp"

#include "runtime/log.hpp"
#include "runtime/shared_run.hpp"
#include "services/plugins/plugin_files.hpp"
#include "services/plugins/unpack.hpp"
#include "services/share_game/session.hpp"
#include "services/share_game/socket_loop.hpp"
#include "static_config/app.hpp"
#include "tools/ini.hpp"
#include "tools/path.hpp"

#include <fmt/format.h>

#include <filesystem>

namespace plovin::services::share_game {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view target = "Plovin::services::share_game";

// The server step: under the socket's lock, `running` is read again, so of
// two preparations only one starts the server.
runtime::Async<void> ensure_server(app::AppHandle app, shell::Managed<bridge::BridgeSocket> socket,
                                   const ShareGameOptions& options) {
    // This first read only saves work when the server is already up. The lock is released after
    // it, so its answer can be out of date by the time the server would be started.
    bool running = false;
    {
        auto locked = co_await socket->lock();
        auto read = bridge::bridge_socket_is_running(locked->running);
        running = co_await std::move(read);
    }
    if (running) {
        LOG_INFO(target, "socket正在运行中");
        co_return;
    }
    LOG_INFO(target, "socket没有运行，拉起socket");
    auto locked = co_await socket->lock();
    auto read_again = bridge::bridge_socket_is_running(locked->running);
    const bool running_now = co_await std::move(read_again);
    if (!running_now) {
        const std::string identity =
            options.identity_path.empty() ? share_game_identity_path() : options.identity_path.string();
        auto start = bridge::bridge_socket_start(*locked, identity, options.socket);
        auto started = co_await std::move(start);
        // A server that does not start is logged and not reported to the caller, so the
        // preparation goes on with its other steps.
        if (!started) {
            LOG_ERROR_F(target, (log::Fields{{"reason", started.error()}}), "socket拉起失败");
            co_return;
        }
        RunStepOptions steps{options.waits, options.cloud_save_bridge_state};
        // Spawned, not awaited: the loop runs on after the preparation ends, which is why it gets
        // its own copy of the app handle and takes over the started server and the options.
        runtime::spawn(share_game_socket_loop(app, std::move(*started), std::move(steps)));
    }
    LOG_INFO(target, "socket拉起成功");
}

// Declared ahead because share_game_plugin_prepare uses it before its definition. The unnamed
// namespaces of one source file are the same namespace, so both places mean one function.
runtime::Async<std::expected<void, std::string>> share_game_plugin_prepare_run(
    app::AppHandle app, shell::Managed<bridge::BridgeSocket> socket, shell::Managed<ShareGamePluginsState> plugins_state,
    ShareGameOptions options);

}  // namespace

ShareGamePrepareSteps default_share_game_prepare_steps() {
    // The lambdas fit functions to the step signatures by settling the extra arguments, such as
    // the unpack limits, which stay at their defaults.
    return {
        .fetch_record = [](std::string mod_id) { return plugins::get_cur_core_info_by_url(std::move(mod_id)); },
        .package_differs = [](const std::string& path, const std::string& md5) { return plugins::file_md5_differs(path, md5); },
        .download = [](std::string path, plugins::CoreInfo info) {
            return plugins::download_plugins(std::move(path), std::move(info));
        },
        .end_service = [](const std::string& image) { return tools::kill_processes_by_image(image); },
        .unzip = [](const std::string& archive) { return plugins::unpack_plugin_package(archive); },
        .start_exec = [](std::string cmd_line, std::string folder) {
            return tools::easy_create_process(std::move(cmd_line), std::move(folder), false);
        },
    };
}

std::string share_game_identity_path() {
    return (fs::path(tools::plugins_dir(static_config::app_paths())) / "app" / "extends" / "cert" / "identity.pfx")
        .string();
}

// The quotes keep a path with spaces together as one argument: `C:\My Games\a.exe` with port 9001
// becomes `"C:\My Games\a.exe"  9001`.
std::string share_game_command_line(const std::string& exec_path, std::uint16_t port) {
    return fmt::format("\"{}\"  {}", exec_path, port);
}

runtime::Async<std::expected<void, std::string>> share_game_plugin_prepare(
    app::AppHandle app, shell::Managed<bridge::BridgeSocket> socket, shell::Managed<ShareGamePluginsState> plugins_state,
    ShareGameOptions options) {
    // Static, so calls from anywhere in the process use the same table, with the plugin state as
    // the key. The lambda captures copies, so a run does not depend on the arguments of the call
    // that created it.
    static runtime::SharedRuns<std::expected<void, std::string>> runs;
    auto run = runtime::run_shared(runs, plugins_state, [app, socket, plugins_state, options] {
        return share_game_plugin_prepare_run(app, socket, plugins_state, options);
    });
    auto prepared = co_await std::move(run);
    co_return prepared;
}

namespace {

runtime::Async<std::expected<void, std::string>> share_game_plugin_prepare_run(
    app::AppHandle app, shell::Managed<bridge::BridgeSocket> socket, shell::Managed<ShareGamePluginsState> plugins_state,
    ShareGameOptions options) {
    using Result = std::expected<void, std::string>;
    const auto now = options.now ? options.now : std::function<std::int64_t()>(plugins::unix_seconds_now);
    const auto& steps = options.steps;

    LOG_INFO(target, "开始检测");
    // ensure_server takes the options by reference. That holds because it is awaited to its end
    // here, while this coroutine's frame still owns them.
    auto server = ensure_server(app, socket, options);
    co_await std::move(server);
    std::uint16_t port = 0;
    {
        auto locked = co_await socket->lock();
        // Read after the server step and under the socket's lock, which is released before the
        // plugin state is locked, so the two are not held together here.
        port = locked->port;
    }
    // Taken before the check and stored as `last_check` after a start, so the time a download
    // takes counts towards the 600 s. A run begun at 1000 that starts the service at 1090 makes
    // the next check due from 1601.
    const std::int64_t started = now();
    auto state = co_await plugins_state->lock();

    const tools::AppPaths paths_of_app = static_config::app_paths();
    auto paths = plugins::plugin_zip_and_exec_path(*state, tools::plugins_dir(paths_of_app));
    if (!paths) co_return std::unexpected(paths.error());
    const std::string package_path = paths->first;
    const std::string exec_path = paths->second;
    const std::string folder = fs::path(exec_path).parent_path().string();
    // Runs whether or not a check is due, and before the package is compared, so what a killed
    // unpack left is gone by then.
    auto clean = plugins::remove_leftovers_off_workers(&plugins::remove_unpack_leftovers, package_path);
    co_await std::move(clean);
    // After an earlier start in this run, the installed service carries on
    // when a check cannot complete.
    auto keep_installed = [&] { return state->last_check != 0 && tools::path_exists(exec_path); };

    // A `last_check` of 0 makes the check due with any ordinary clock time. The value moves only
    // when a start succeeds, so once 600 s have passed each preparation checks again while the
    // service keeps running.
    const bool due = share_game_check_due(*state, now());
    tools::print_tool_line("need_check_update: ", fmt::format("{}", due));
    if (due) {
        auto fetch = steps.fetch_record(std::string(kPluginRecordKey));
        auto record = co_await std::move(fetch);
        // Cleared when there is no record but the installed service can be used. The rest of the
        // check is then skipped, and the ini files and the start still follow.
        bool go_on = true;
        if (!record) {
            if (state->last_check == 0) {
                LOG_ERROR(target, "获取core_info失败，并且之前都没有安装过");
                co_return std::unexpected(std::string(kCoreInfoFailed));
            }
            // An earlier start is certain here, so what this tests is whether the executable is
            // still there. Without it the run ends with no error and starts nothing.
            if (!keep_installed()) co_return Result{};
            go_on = false;
        }
        std::string use_local;
        if (go_on) {
            // The path is built here and moved into the lambda, so the blocking worker that reads
            // the file uses nothing of this frame.
            auto read = runtime::spawn_blocking([ini = (fs::path(tools::config_dir(paths_of_app)) / "config.ini").string()] {
                return tools::read_ini_value("app", "share_game_plugins_use_local", ini);
            });
            use_local = co_await std::move(read);
            LOG_INFO_F(target, (log::Fields{{"is_use_local", use_local}}), "");
        }
        // A value of "1" keeps the local files without comparing or downloading. `go_on` also
        // guards the record: it is true only when the fetch gave one, so `record->md5` may be read
        // below.
        if (go_on && use_local != "1") {
            auto differs = plugins::package_differs_off_workers(steps.package_differs, package_path, record->md5);
            const bool need_update = co_await std::move(differs);
            LOG_INFO_F(target, (log::Fields{{"need_update", need_update}}), "");
            if (need_update) {
                // The running service is ended only for a package that is here and verified.
                auto download = plugins::download_verified(steps.download, steps.package_differs, package_path, *record);
                const bool verified = co_await std::move(download);
                if (!verified) {
                    // The same choice as for a missing record: an error if there was no earlier
                    // start, a quiet end if the executable is gone, otherwise on with what is
                    // installed.
                    if (state->last_check == 0) {
                        LOG_ERROR(target, "下载失败，并且之前都没有安装过");
                        co_return std::unexpected(std::string(plugins::download_failed));
                    }
                    if (!keep_installed()) co_return Result{};
                } else {
                    if (state->exec_started) LOG_INFO(target, "core正在运行");
                    // Called even when `exec_started` is false, because that flag starts out false
                    // in a new run of the program and says nothing of a service left over from an
                    // earlier one.
                    auto end = runtime::spawn_blocking([end_service = steps.end_service, exec_path] { return end_service(exec_path); });
                    auto ended = co_await std::move(end);
                    if (!ended) {
                        LOG_ERROR(target, "core正在运行, 关闭失败");
                        co_return std::unexpected(std::string(kKillFailed));
                    }
                    // Cleared before the unpack, so that after a failed unpack the state still
                    // tells that the service was ended, and a later preparation that gets as far
                    // as the start does not skip it.
                    state->exec_started = false;
                    auto unpack = plugins::unpack_off_workers(steps.unzip, package_path);
                    const bool unpacked = co_await std::move(unpack);
                    if (!unpacked) {
                        LOG_ERROR(target, "zip 解压失败");
                        co_return std::unexpected(std::string(kUnzipFailed));
                    }
                    LOG_INFO(target, "zip 解压成功");
                }
            }
        }
    }

    // Both files are written on every run that gets this far, also when no check was due or the
    // service is already up, and ahead of a start.
    auto version = plugins::plugin_version_write((fs::path(folder) / "ver.ini").string());
    co_await std::move(version);
    auto config = plugins::plugin_config_write((fs::path(folder) / "config.ini").string(), app);
    co_await std::move(config);

    // The service counts as running, so no second one is started and `last_check` stays as it was.
    if (state->exec_started) co_return Result{};

    std::error_code ec;
    // The error code is not looked at; if the file cannot be run, the start below is where that
    // shows.
    fs::permissions(exec_path, fs::perms::owner_exec, fs::perm_options::add, ec);
    auto start = steps.start_exec(share_game_command_line(exec_path, port), folder);
    auto process = co_await std::move(start);
    // A failed start is logged but not returned as an error. `exec_started` and `last_check` keep
    // their values, so the next preparation tries again.
    if (!process) {
        LOG_ERROR_F(target, (log::Fields{{"exec_path", exec_path}}), "GameService 启动失败");
        co_return Result{};
    }
    {
        // The session now owns the process information. Its lock is taken while the plugin state's
        // is held, so code that needs both should take them in this order.
        auto session = co_await share_game_session().lock();
        session->service_process = std::move(*process);
    }
    state->exec_started = true;
    state->last_check = started;
    co_return Result{};
}

}  // namespace

}  // namespace plovin::services::share_game
