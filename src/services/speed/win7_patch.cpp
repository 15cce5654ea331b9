/*
 * Installs a system update that the accelerator needs on some machines. prepare_win7x64_patch asks
 * need_win7x64_patch whether the update is absent from the system's report, compares the package
 * on disk with the expected digest, downloads it if it differs and starts the installer quietly.
 * The sources, programs, pauses and probe come from Win7PatchTools, so a caller can replace them.
 * File and process work mostly runs on the blocking pool, and the steps are awaited strictly one
 * after another.
 */
#include "services/speed/win7_patch.hpp"
#include "platform/settings.hpp"

#include "platform/process.hpp"
#include "platform/program_output.hpp"
#include "runtime/log.hpp"
#include "static_config/app.hpp"
#include "tools/crypto.hpp"
#include "tools/fetch.hpp"
#include "tools/ini.hpp"
#include "tools/path.hpp"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <system_error>

namespace plovin::services::speed {

namespace {

// Removes `path`; a file that is not there counts as removed.
std::expected<void, std::string> remove_file(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
    return {};
}

}  // namespace

// The hosts can be overridden through settings, while the paths are fixed. Fields not set here
// keep the defaults of Win7PatchTools.
Win7PatchTools default_win7_patch_tools() {
    Win7PatchTools tools;
    tools.first_source = "http://" + platform::setting_or("PLOVIN_WIN7_PATCH_HOST", win7_patch_default_host) + win7_patch_first_path;
    tools.second_source =
        "https://" + platform::setting_or("PLOVIN_WIN7_PATCH_MIRROR_HOST", win7_patch_default_mirror_host) + win7_patch_second_path;
    return tools;
}

std::string win7_patch_package_path() {
    return (std::filesystem::path(tools::config_dir(static_config::app_paths())) / "speed" / win7_patch_name).string();
}

std::string win7_patch_report_path() {
    return (std::filesystem::path(tools::config_dir(static_config::app_paths())) / "systeminfo.txt").string();
}

// Answers true only when a fresh report was read and lacks the update's name. Failures along the
// way answer false, and the caller then treats the step as done, so a broken report does not stop
// the library from loading.
runtime::Async<bool> need_win7x64_patch(const Win7PatchTools& tools) {
    if (!tools.probe || !tools.probe()) co_return false;
    const std::string report = win7_patch_report_path();
    // The old report goes first, so that the reads below cannot pick up the result of an earlier
    // run.
    if (auto removed = remove_file(report); !removed) {
        std::cerr << "Failed to delete old systeminfo.txt file: " << removed.error() << '\n' << std::flush;
        co_return false;
    }
    tools::print_tool_line("cmdline:  systeminfo > ", "\"" + report + "\"");
    if (tools.report_program.empty()) co_return false;
    auto program = tools.report_program;
    auto run = runtime::spawn_blocking([program] { return platform::run_program_output(program); });
    auto ran = co_await std::move(run);
    if (!ran || ran->exit_status != 0) co_return false;
    if (!tools::write_file(report, std::string_view(ran->output))) co_return false;

    std::optional<std::string> bytes;
    // Up to six reads with a pause before each but the first, so five pauses at most. An empty
    // file counts as read and ends the loop.
    for (int read = 0; read < 6; ++read) {
        if (read > 0) {
            co_await runtime::sleep_for(tools.report_read_pause);
        }
        bytes = tools::read_file_to_string(report);
        if (bytes) break;
    }
    if (!bytes) co_return false;
    // An ASCII name is found in the bytes exactly where it is in their lossy decoding.
    co_return bytes->find(win7_patch_update_id) == std::string::npos;
}

runtime::Async<bool> download_win7x64_patch(const std::string& package_path, const Win7PatchTools& tools) {
    std::optional<std::vector<std::uint8_t>> bytes;
    // Attempts 1 and 2 use the first source and 3 to 6 the second, with a pause before each retry.
    // The logged number is the retry's, so attempt 3 is logged as retry 2.
    for (int attempt = 1; attempt <= 6; ++attempt) {
        if (attempt > 1) {
            co_await runtime::sleep_for(tools.retry_pause);
            LOG_INFO_F("Plovin::tools::utils", (log::Fields{{"msg", "开始第" + std::to_string(attempt - 1) + "次重试"}}), "");
        }
        std::string url = attempt <= 2 ? tools.first_source : tools.second_source;
        auto fetch = tools::fetch_download(std::move(url), tools.download_timeout);
        auto got = co_await std::move(fetch);
        // The first fetch that succeeds ends the loop. The digest is checked later, so a package
        // with the wrong content is not fetched again in this call.
        if (got) {
            bytes = std::move(*got);
            break;
        }
    }
    if (!bytes) co_return false;
    // The digest is taken from the written file and not from the bytes in memory, so a damaged
    // write also fails. The buffer is moved into the job to avoid copying the package.
    auto store = runtime::spawn_blocking([package_path, bytes = std::move(*bytes)]() mutable {
        return tools::write_file(package_path, std::move(bytes)) && !tools::system_patch_md5_differs(package_path);
    });
    const bool stored = co_await std::move(store);
    co_return stored;
}

bool quiet_install_patch(const std::string& package_path, const Win7PatchTools& tools) {
    // An empty driver path skips the removal. A file that cannot be removed stops the step before
    // the installer starts.
    if (!tools.driver_file.empty()) {
        if (auto removed = remove_file(tools.driver_file); !removed) {
            std::cerr << "Failed to delete old_deivers_file_path file: " << removed.error() << '\n' << std::flush;
            return false;
        }
    }
    if (tools.installer_program.empty()) return false;
    platform::SpawnOptions options;
    options.argv = tools.installer_program;
    // The package and the switches follow whatever the configured program already has, so that
    // program may carry leading arguments of its own.
    options.argv.insert(options.argv.end(), {package_path, "/quiet", "/norestart"});
    options.inherit_handles = false;
    auto started = platform::spawn_process(options);
    // True means that the installer process started; its exit status is not awaited.
    return started.has_value();  // the installer runs on; its handle goes now
}

// Takes the tools by value because the inner coroutines keep references to them across their
// awaits, and this frame keeps the copy alive until they finish.
runtime::Async<std::expected<void, std::string>> prepare_win7x64_patch(app::AppHandle, Win7PatchTools tools) {
    const std::string package = win7_patch_package_path();
    auto need = need_win7x64_patch(tools);
    const bool needed = co_await std::move(need);
    if (!needed) co_return std::expected<void, std::string>{};
    auto differs = runtime::spawn_blocking([package] { return tools::system_patch_md5_differs(package); });
    const bool patch_differs = co_await std::move(differs);
    // A package on disk that already has the expected digest ends the step with success, without a
    // download or an installer start.
    if (!patch_differs) co_return std::expected<void, std::string>{};
    auto download = download_win7x64_patch(package, tools);
    const bool downloaded = co_await std::move(download);
    if (!downloaded) co_return std::unexpected(std::string(win7_patch_download_failed));
    auto install = runtime::spawn_blocking([package, tools] {
        // The restart flag is written after the installer has started, so a failed start leaves
        // the configuration unchanged. A failed write of the flag does not fail the step.
        if (!quiet_install_patch(package, tools)) return false;
        const std::string config =
            (std::filesystem::path(tools::config_dir(static_config::app_paths())) / "config.ini").string();
        (void)tools::write_ini_value("app", "need_restart_system", "1", config);
        return true;
    });
    const bool installed = co_await std::move(install);
    if (!installed) co_return std::unexpected(std::string(win7_patch_install_failed));
    co_return std::expected<void, std::string>{};
}

}  // namespace plovin::services::speed
