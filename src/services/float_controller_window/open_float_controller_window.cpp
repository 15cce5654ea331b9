#include "services/float_controller_window/open_float_controller_window.hpp"

#include "runtime/log.hpp"
#include "runtime/retry.hpp"
#include "tools/utils.hpp"
#include "services/float_controller_window/change_float_controller_window_status.hpp"
#include "services/float_controller_window/float_window_tracker.hpp"
#include "services/window/float_controller_window.hpp"
#include "tools/windows.hpp"

#include <charconv>

namespace plovin::services::float_controller_window {

namespace {

const std::string label = float_controller_label;

struct Target {
    std::string title;
    std::optional<std::uint32_t> pid;  // set when found through a process
};

std::optional<std::uint32_t> decimal_u32(const std::string& text) {
    std::uint32_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// One look at the desktop for the game window's title.
runtime::Async<std::expected<Target, std::string>> find_target_once(platform::WindowSystem& windows,
                                                                    std::optional<std::uint32_t> pid,
                                                                    const std::string& exec_path) {
    auto listed = windows.top_level_windows();
    if (!listed) co_return std::unexpected(listed.error());
    if (pid) {
        auto [tx, rx] = runtime::make_channel<std::string>(1);
        tools::ProcessWindowSearch search{tools::TitleReport{std::move(tx)}, *pid};
        for (const auto& w : *listed) tools::collect_process_windows_proc(w, search);
        search = {};  // the reports keep their own senders
        auto first = co_await rx.recv();
        if (first) co_return Target{*first, *pid};
        co_return std::unexpected(std::string(window_not_found_text));
    }
    for (const auto& w : *listed) {
        if (!w.visible || w.title.empty() || w.pid == 0) continue;
        if (windows.process_image(w.pid) == exec_path) co_return Target{w.title, w.pid};
    }
    co_return std::unexpected(std::string(window_not_found_text));
}

runtime::Async<std::expected<Target, std::string>> find_target(std::string title, std::string exec_path,
                                                               std::string pid_text) {
    if (!title.empty()) co_return Target{std::move(title), std::nullopt};
    const auto pid = decimal_u32(pid_text);
    if (!pid && exec_path.empty()) co_return std::unexpected(std::string(window_not_found_text));
    auto windows = float_window_system();
    if (!windows) co_return std::unexpected(windows.error());
    const auto options = float_controller_options();
    auto found = co_await tools::retry_async(options.search_retries, options.search_interval,
                                               [&]() { return find_target_once(**windows, pid, exec_path); });
    if (!found) co_return std::unexpected(std::string(window_not_found_text));
    co_return found;
}

// Waits for the page's readiness call, then records the overlay's children.
runtime::Async<std::expected<void, std::string>> wait_page_ready() {
    const auto options = float_controller_options();
    auto attempt = []() -> runtime::Async<std::expected<void, std::string>> {
        auto state = co_await float_tracker_state().lock();
        if (!state->open) co_return std::unexpected(std::string(overlay_closed_text));
        if (!state->page_ready) co_return std::unexpected(std::string("还没加载好"));
        if (state->float_window) {
            if (auto windows = float_window_system()) {
                auto children = (*windows)->child_windows(*state->float_window);
                std::optional<platform::WindowId> target, source;
                if (children) {
                    for (const auto& c : *children)
                        if (!tools::find_child_window_by_title_proc(c, target)) break;
                    for (const auto& c : *children)
                        if (!tools::find_chrome_child_window_proc(c, source)) break;
                }
                state->click_target = target;
                state->click_source = source;
            }
        }
        co_return std::expected<void, std::string>{};
    };
    auto ready = co_await tools::retry_async(options.ready_retries, options.ready_interval, attempt,
                                               [](const std::string& why) { return why != overlay_closed_text; });
    if (ready) co_return ready;
    if (ready.error() == overlay_closed_text) co_return ready;
    co_return std::unexpected(std::string(page_timeout_text));
}

// A failed open leaves no overlay behind.
runtime::Async<void> discard_overlay(app::AppHandle app) {
    co_await close_float_controller_window(app);
    if (app.shell().has_window(label)) (void)app.shell().close(label);
}

runtime::Async<std::expected<void, std::string>> open_steps(app::AppHandle app, std::string title,
                                                            std::string exec_path, std::string pid) {
    auto target = co_await find_target(std::move(title), std::move(exec_path), std::move(pid));
    if (!target) co_return std::unexpected(target.error());

    co_await close_float_controller_window(app);
    {
        auto state = co_await float_tracker_state().lock();
        state->page_ready = false;  // a flag left by an earlier page must not pass the wait
    }
    auto built = co_await window::create_float_controller_window(app);
    if (!built) co_return std::unexpected(std::string(build_failed_text));

    auto listeners = co_await float_window_listeners_start(app);
    const WindowId handle = app.shell().native_handle(label);
    {
        auto state = co_await float_tracker_state().lock();
        state->open = true;
        state->on_stop = [action = std::move(listeners)]() mutable { action(); };
        state->float_window = handle;
        state->target_title = target->title;
        state->target_pid = target->pid;
    }
    auto ready = co_await wait_page_ready();
    if (!ready) {
        co_await discard_overlay(app);
        co_return ready;
    }
    // Started once the page listens: what the tracker finds at once (a game
    // already in front) is shown, not emitted to a page still loading.
    runtime::spawn(float_window_tracker(app));
    co_return std::expected<void, std::string>{};
}

}  // namespace

runtime::Async<std::expected<OpenClaim, std::string>> claim_float_controller_open(app::AppHandle app) {
    // Set under the state's lock (claims do not interleave), given up by the
    // claim's end without it.
    static std::atomic<bool> claimed{false};
    auto state = co_await float_tracker_state().lock();
    if (claimed.load() || app.shell().has_window(label)) {
        LOG_WARN_F("Plovin::services::float_controller_window", (log::Fields{{"msg", overlay_exists_text}}), "");
        co_return std::unexpected(std::string(overlay_exists_text));
    }
    claimed.store(true);
    co_return OpenClaim(&claimed);
}

runtime::Async<std::expected<void, std::string>> open_float_controller_window(OpenClaim claim, app::AppHandle app,
                                                                               std::string title, std::string exec_path,
                                                                               std::string pid) {
    // The claim ends with this frame, on every way out.
    const OpenClaim held = std::move(claim);
    auto steps = open_steps(app, std::move(title), std::move(exec_path), std::move(pid));
    auto opened = co_await std::move(steps);
    co_return opened;
}

runtime::Async<void> close_float_controller_window(app::AppHandle app) {
    auto state = co_await float_tracker_state().lock();
    if (!state->open) co_return;
    if (app.shell().has_window(label)) (void)app.shell().close(label);
    float_tracker_stop(*state);
}

}  // namespace plovin::services::float_controller_window
