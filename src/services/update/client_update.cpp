/*
 * Carries one update offer from check to installer start. init asks get_update_config and returns
 * if the check fails or nothing is offered; otherwise install_update takes over and control does
 * not come back. It downloads the installer, compares its MD5 with the offered one and only then
 * starts it, so a file that fails the comparison is not run. Each failed step goes through
 * fail_update, which calls app_exit and then waits without end. The loading window is told of the
 * stages by events.
 */
#include "services/update/client_update.hpp"

#include "runtime/log.hpp"
#include "runtime/retry.hpp"
#include "tools/utils.hpp"
#include "services/app/exit.hpp"
#include "tools/ascii.hpp"
#include "tools/crypto.hpp"
#include "tools/process.hpp"

#include <filesystem>
#include <functional>

namespace plovin::services::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "Plovin::bootstarp::update";

// A failed emit changes nothing: the window may be gone.
void emit_loading(app::AppHandle& app, const char* event, const Json& payload) {
    (void)app.shell().emit(loading_window, event, payload);
}

// Both parameters are taken by value, so the coroutine keeps its own copies however long the
// download that called it goes on.
runtime::Async<void> report_progress(app::AppHandle app, tools::DownloadProgress progress) {
    emit_loading(app, "change_client_update", client_update_progress(progress));
    co_return;
}

// Keeps the request so that retry_async can call it again: each call starts a new download from
// the same URL, path and limits.
struct DownloadAttempt {
    tools::DownloadRequest request;

    runtime::Async<std::expected<void, std::string>> operator()() const { return tools::download_to_file(request); }
};

// The installer ends this program; so does the shell after app_exit.
runtime::Async<void> wait_without_end() {
    // The length of one sleep does not matter, because the loop starts the next one at once.
    for (;;) {
        co_await runtime::sleep_for(std::chrono::hours(24));
    }
}

// Ends the program with the update failure; the loading page hears of a
// failed download (or installer start), not of a failed digest.
enum class UpdateFailure { download, digest, installer };

runtime::Async<void> fail_update(app::AppHandle app, UpdateFailure failure) {
    if (failure != UpdateFailure::digest) emit_loading(app, "err_client_update", Json(""));
    co_await app::app_exit(app, app::AppExitReason::UpdateDownloadFailed);
    // Holds the caller here even if app_exit returns before the process is gone, so no later
    // update step can run after a failure.
    co_await wait_without_end();
}

// Up to four attempts, 100 ms apart, each reporting its own progress,
// timed from the attempt's start.
runtime::Async<bool> download_installer(app::AppHandle app, tools::UpdateConfig config, ClientUpdateOptions options) {
    tools::ProgressCallback progress = std::bind(report_progress, app, std::placeholders::_1);
    DownloadAttempt attempt{{.url = config.url,
                             .save_path = config.update_full_path,
                             .timeout = options.download_timeout,
                             .progress = progress,
                             .limits = {.min_rate = options.min_rate},
                             .clock = tools::ProgressClock::attempt}};
    // The 3 counts retries after the first try, which gives 1 + 3 = 4 attempts. With the default
    // pause the waits between them add at most 3 x 100 = 300 ms.
    auto downloaded = co_await tools::retry_async(3, options.retry_pause, attempt, tools::download_should_retry);
    co_return downloaded.has_value();
}

// The installer is the downloaded file itself: it must be executable.
bool make_executable(const std::string& path) {
    std::error_code ec;
    // The add option keeps the permission bits already there: 0644 becomes 0744. The error_code
    // overload turns a failure into false instead of an exception.
    fs::permissions(path, fs::perms::owner_exec, fs::perm_options::add, ec);
    return !ec;
}

// Download, digest check and installer start; never returns.
runtime::Async<void> install_update(app::AppHandle app, tools::UpdateConfig config, ClientUpdateOptions options) {
    emit_loading(app, "start_client_update", Json(""));

    const bool is_downloaded = co_await download_installer(app, config, options);
    LOG_INFO_F(log_target, (log::Fields{{"is_downloaded", is_downloaded}}), "");
    if (!is_downloaded) {
        co_await fail_update(app, UpdateFailure::download);
        co_return;
    }

    // Hashing reads the file from disk, so it runs off the coroutine's thread with its own copy of
    // the path. A read failure becomes empty text, which no real digest can be, and is caught
    // below.
    auto digest = runtime::spawn_blocking([path = config.update_full_path] { return tools::file_md5(path).value_or(""); });
    const std::string file_md5 = co_await std::move(digest);
    if (file_md5.empty()) {
        LOG_ERROR_F(log_target, (log::Fields{{"msg", "更新文件md5读取失败"}, {"update_path", config.update_full_path}}), "");
        co_await fail_update(app, UpdateFailure::digest);
        co_return;
    }
    LOG_INFO_F(log_target, (log::Fields{{"config_md5", config.md5}, {"file_md5", file_md5}}), "");
    // file_md5 is not empty at this point, so an offer with an empty md5 fails here as well.
    if (!md5_matches(file_md5, config.md5)) {
        co_await fail_update(app, UpdateFailure::digest);
        co_return;
    }

    // Sent before the installer starts, so the page can still get err_client_update after this
    // event if the start fails.
    emit_loading(app, "end_client_update", Json(""));

    const auto launch = installer_launch(config.update_full_path);
    std::optional<tools::EasyProcessInfo> started;
    // When the execute bit cannot be set, started stays empty and the case shares the failure path
    // of an installer that did not start.
    if (make_executable(config.update_full_path))
        started = co_await tools::easy_create_process(launch.cmd_line, launch.working_dir, false);
    if (!started) {
        LOG_ERROR_F(log_target, (log::Fields{{"msg", "安装程序启动失败"}, {"update_path", config.update_full_path}}), "");
        co_await fail_update(app, UpdateFailure::installer);
        co_return;
    }
    // Returning would let init report success and start-up go on while the installer is running.
    co_await wait_without_end();
}

}  // namespace

Json client_update_progress(const tools::DownloadProgress& progress) {
    Json payload = Json::object();
    payload["speed_bytes_sec"] = progress.speed;
    payload["progress"] = progress.percent;
    return payload;
}

// The quotes keep a path with spaces in one piece: /tmp/a b/x.exe gives "/tmp/a b/x.exe" /S /R,
// with /tmp/a b as the working folder.
InstallerLaunch installer_launch(const std::string& update_full_path) {
    return {"\"" + update_full_path + "\" /S /R", fs::path(update_full_path).parent_path().string()};
}

bool md5_matches(std::string_view computed, std::string_view expected) {
    return tools::ascii_iequals(computed, expected);
}

runtime::Async<std::expected<void, std::string>> init(app::AppHandle app, ClientUpdateOptions options) {
    // The handle is copied here because it is still needed below, where it is moved into
    // install_update.
    auto checked = co_await get_update_config(app, options.check);
    if (!checked) co_return std::unexpected(checked.error());
    LOG_INFO_F(log_target, (log::Fields{{"need_update", checked->need_update}}), "");
    if (!checked->need_update) co_return std::expected<void, std::string>{};
    co_await install_update(std::move(app), std::move(*checked), options);
    co_return std::expected<void, std::string>{};
}

}  // namespace plovin::services::update
