/*
 * Answers page commands about the loading hand-over, exit, configuration, folders, developer tools
 * and hotkeys. The bodies keep no state of their own: they work on the shared start instant, the
 * configuration store, the user's INI file and the game-path cache. Bodies that return BodyResult
 * reject the call with a text when input or a step fails; those that return a plain InvokeResult
 * have no such way out and answer success once their steps are done. Parameters arrive as
 * unchecked JSON, so type tests come before values are read.
 */
#include "controller/common/common.hpp"

#include "game_platform/game_path.hpp"
#include "platform/process_wait.hpp"
#include "platform/shell_open.hpp"
#include "runtime/log.hpp"
#include "runtime/retry.hpp"
#include "services/app/exit.hpp"
#include "services/app/start_instant.hpp"
#include "services/common/get_download_path.hpp"
#include "services/window/main_page_watch.hpp"
#include "store/config_store.hpp"
#include "store/event_store.hpp"
#include "tools/ini.hpp"
#include "tools/path.hpp"

#include <algorithm>

#include <filesystem>
#include <system_error>

namespace plovin::controller::common {

namespace {

constexpr const char* log_target = "Plovin::controller::common";

runtime::Async<void> real_sleep(std::chrono::steady_clock::duration d) { co_await runtime::sleep_for(d); }

// The text at `params[key]`, when `params` is an object holding a string there.
const std::string* text_param(const Json& params, std::string_view key) {
    if (!params.is_object()) return nullptr;
    auto it = params.find(key);
    if (it == params.end() || !it->is_string()) return nullptr;
    // Points into `params`, so it holds only while that Json is neither moved nor changed. An
    // empty string still gives a non-null pointer, which is why callers that need content also
    // test empty().
    return it->get_ptr<const std::string*>();
}

}  // namespace

InvokeResult success(Json data) { return InvokeResult{true, "成功", std::move(data)}; }

// The clock must be steady_clock: its readings are subtracted from the start instant, which the
// loading command stamps with the same clock, and changes of the system time do not move it.
LoadClock real_load_clock() {
    return LoadClock{[] { return std::chrono::steady_clock::now(); }, &real_sleep};
}

runtime::Async<InvokeResult> common_ui_load_complete(services::app::AppHandle app, LoadClock clock) {
    // Called ahead of the wait, so the page is reported ready at once and not up to 3 s later.
    services::window::main_page_ready();
    {
        // Held through the wait: a call meanwhile waits for it, and then
        // finds the 3 s over.
        auto started = co_await services::app::start_instant().lock();
        // Without a start instant there is nothing to wait for.
        if (started->has_value()) {
            const auto elapsed = clock.now() - **started;
            if (elapsed < minimum_loading_time) {
                // With a start instant 1.2 s old, 1.8 s remain and "1.800s" is logged. At exactly
                // 3 s elapsed the test above is already false and nothing is awaited.
                const auto remaining = std::chrono::steady_clock::duration(minimum_loading_time) - elapsed;
                const double seconds = std::chrono::duration<double>(remaining).count();
                LOG_INFO_F(log_target, (log::Fields{{"main_ui_load_diff", fmt::format("{:.3f}s", seconds)}}), "");
                co_await clock.sleep(remaining);
            }
        }
    }
    // Reached after the start-instant lock is released. The results of the window calls are
    // dropped, so a failed close, show or focus does not reject the page's call, and a repeated
    // call simply asks for the same again.
    shell::Shell& ui = app.shell();
    (void)ui.close("loading");
    (void)ui.show("main");
    (void)ui.focus("main");
    LOG_INFO(log_target, "main window open success");
    co_return success();
}

runtime::Async<InvokeResult> common_app_exit(services::app::AppHandle app) {
    // Awaited, so the success answer is formed only if the exit routine returns.
    co_await services::app::app_exit(std::move(app), services::app::AppExitReason::PageRequest);
    co_return success();
}

runtime::Async<InvokeResult> common_app_relaunch(services::app::AppHandle) { co_return success(); }
runtime::Async<InvokeResult> common_repair_network(services::app::AppHandle) { co_return success(); }
runtime::Async<InvokeResult> common_repair_dns(services::app::AppHandle) { co_return success(); }

runtime::Async<InvokeResult> common_get_client_config() {
    Json copy;
    {
        // The lock covers just the copy. The reply is built from that copy after the release, so
        // later changes to the store do not reach it.
        auto store = co_await store::config_store().lock();
        copy = *store;
    }
    co_return success(std::move(copy));
}

runtime::Async<BodyResult> common_explorer_local_file(Json params, ExplorerOptions options) {
    // The order of the tests matters: `[]` on a non-const Json inserts a null for a missing key,
    // so contains() has to come first.
    if (!params.is_object() || !params.contains("path") || !params["path"].is_string()) {
        co_return std::unexpected(std::string("path不能为空"));
    }
    const std::string text = params["path"].get<std::string>();
    const std::filesystem::path path(text);
    // With an error code, is_directory answers false for an unreadable parent instead of throwing.
    // Only the parent is tested, so a file that has since been deleted still opens its folder. For
    // a path that ends in a separator, the parent is the named folder itself.
    std::error_code ec;
    // A bare name, a relative or URL-like path, a root alone or an embedded NUL has no folder to show.
    if (text.find('\0') != std::string::npos || !path.is_absolute() || !path.has_relative_path() ||
        !std::filesystem::is_directory(path.parent_path(), ec)) {
        co_return std::unexpected(std::string("目录不存在"));
    }
    const std::string folder = path.parent_path().string();
    // Captures the folder by value because the lambda runs outside this coroutine. The shared
    // pointer then carries the started process through the result to the waiting task below.
    auto open = [folder]() -> std::expected<std::shared_ptr<platform::Process>, std::string> {
        auto started = platform::start_in_explorer(folder);
        if (!started) return std::unexpected(started.error());
        return std::make_shared<platform::Process>(std::move(*started));
    };
    auto task = runtime::spawn_blocking(std::move(open));
    auto opened = co_await std::move(task);
    if (!opened) {
        LOG_WARN(log_target, "file manager not started: {}", opened.error());
        co_return std::unexpected(std::string("打开失败"));
    }
    // The wait is a task of its own: it reaps the file manager whenever it
    // ends, also after the answer went.
    auto ended = runtime::spawn(platform::wait_process_exit(std::move(*opened)));
    // The limit bounds the answer, not the file manager. With the default of 10 s, a window closed
    // after 2 s is answered then, and one left open is answered after 10 s; both count as success.
    auto bounded = runtime::with_timeout(options.wait, ended.join());
    auto waited = co_await std::move(bounded);
    if (!waited) LOG_INFO(log_target, "file manager still running after {} ms: answered", options.wait.count());
    co_return success();
}

runtime::Async<BodyResult> common_toggle_devtools(services::app::AppHandle app, Json params) {
    // Read from the file at each call, so an edited setting works without a restart. This gate
    // stands before the parameter checks: while it is off, even a call without `windowName` gets
    // success.
    if (tools::read_ini_value("static", "use_tools", services::common::user_config_file()) != "1") {
        co_return success();
    }
    const std::string* label = text_param(params, "windowName");
    if (label == nullptr) co_return std::unexpected(std::string("windowName参数不能为空"));
    shell::Shell& ui = app.shell();
    if (!ui.has_window(*label)) co_return std::unexpected(std::string("窗口不存在"));
    // The result may be empty when the state is not known. That counts as closed, so the tools are
    // opened.
    const auto open = ui.is_devtools_open(*label);
    if (open && *open) {
        (void)ui.close_devtools(*label);
    } else {
        (void)ui.open_devtools(*label);
    }
    co_return success();
}

runtime::Async<InvokeResult> common_get_download_path(services::app::AppHandle app) {
    std::string path = co_await services::common::get_download_path(std::move(app));
    co_return success(Json{{"download_path", std::move(path)}});
}

runtime::Async<BodyResult> common_set_download_path(Json params, services::app::AppHandle) {
    const std::string* path = text_param(params, "path");
    if (path == nullptr || path->empty()) co_return std::unexpected(std::string("path 不能为空"));
    // A line break would end the INI value and start a pair of the page's choosing.
    const bool control = std::ranges::any_of(*path, [](char c) {
        // Where char is signed, a UTF-8 byte such as 0xE4 is -28 and would count as below 0x20.
        // The cast makes it 228, so folder names outside ASCII pass, while a line feed (10) and
        // DEL (127) are refused.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
    if (control) co_return std::unexpected(std::string("path 含有无效字符"));
    if (!std::filesystem::path(*path).is_absolute()) co_return std::unexpected(std::string("path 必须是绝对路径"));
    if (!tools::write_ini_value("app", "download_path", *path, services::common::user_config_file())) {
        co_return std::unexpected(std::string("保存失败"));
    }
    co_return success();
}

runtime::Async<BodyResult> common_set_platform_path(Json params) {
    const std::string* platform = text_param(params, "platform");
    const std::string* path = text_param(params, "path");
    // The null tests must stand before the dereferences. A pair that fails here is passed over
    // without any word to the page.
    if (platform != nullptr && !platform->empty() && path != nullptr && tools::is_absolute_local_path(*path)) {
        // A path the page believes stored must be stored.
        if (auto stored = game_platform::set_game_path(*platform, *path); !stored) {
            LOG_ERROR_F(log_target, (log::Fields{{"platform", *platform}, {"error", stored.error()}}), "game path not stored");
            co_return std::unexpected(std::string("保存失败"));
        }
    }
    co_return success();
}

runtime::Async<InvokeResult> common_hotkeys_hit(Json params) {
    // The content is not checked: a null or a bare number goes to the listeners just as an object
    // does.
    co_await store::event_emit(store::EventKind::HotKeyHit, std::move(params));
    co_return success();
}

}  // namespace plovin::controller::common
