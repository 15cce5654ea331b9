/*
 * Polls for the service process while one login's session is current and tells window "main" about
 * each confirmed absence. The generation ties a watchdog to its login: after a stop or a newer
 * login it ends by itself at its next check. Process lookups run as blocking tasks, and the
 * session is locked only for the comparison.
 */
#include "services/share_game/watchdog.hpp"

#include "runtime/log.hpp"
#include "services/share_game/session.hpp"
#include "tools/process.hpp"

#include <nlohmann/json.hpp>

namespace plovin::services::share_game {
namespace {

constexpr const char* kLogTarget = "Plovin::services::share_game::watchdog";

// Whether the session of login `generation` is still the active one.
runtime::Async<bool> session_current(std::uint64_t generation) {
    auto session = co_await share_game_session().lock();
    co_return share_game_active(*session) && session->generation == generation;
}

}  // namespace

std::string share_game_service_image(const tools::AppPaths& app) {
    return tools::plugins_dir(app) + "/share_game/PLGameService.exe";
}

runtime::Async<void> watch_share_game_service(app::AppHandle app, std::uint64_t generation,
                                              ShareGameWatchOptions options) {
    auto running = options.service_running;
    if (!running) running = [image = options.service_image] { return tools::find_process_by_image(image) != 0; };
    for (;;) {
        co_await runtime::sleep_for(options.poll);
        // The lookup may outlive an aborted watchdog, so it owns its copy.
        std::function<bool()> lookup = running;
        const bool runs = co_await runtime::spawn_blocking(std::move(lookup));
        // Asked after the lookup, so when a stop ended the service in the meantime, the watchdog
        // ends instead of reporting the absence.
        const bool current = co_await session_current(generation);
        if (!current) co_return;
        if (runs) continue;
        co_await runtime::sleep_for(options.confirm);
        const bool still_current = co_await session_current(generation);
        // Does not return here: the next pass finds the session no longer current and leaves
        // there.
        if (!still_current) continue;
        std::function<bool()> again = running;
        // Only the two lookups count, so a service that came back and left again between them is
        // still reported as gone.
        const bool back = co_await runtime::spawn_blocking(std::move(again));
        if (back) continue;
        LOG_INFO(kLogTarget, "share-game service is gone");
        // The loop goes on after a report. While the session stays current and the service stays
        // away, the event repeats about every 3.7 s with the defaults: 200 ms poll plus 3500 ms
        // confirm.
        if (auto sent = app.shell().emit("main", kShareGameExitEvent, nlohmann::ordered_json("")); !sent)
            LOG_DEBUG(kLogTarget, "share_game_exit not delivered: {}", sent.error());
    }
}

runtime::JoinHandle<void> share_game_runtime_thread(app::AppHandle app, std::uint64_t generation,
                                                    ShareGameWatchOptions options) {
    return runtime::spawn(watch_share_game_service(std::move(app), generation, std::move(options)));
}

}  // namespace plovin::services::share_game
