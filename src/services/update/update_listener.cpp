/*
 * Repeats the update check in a background task and passes the force_update flag of an offer to
 * the main window. start_listen_update lets one such loop run per process, and
 * update_listener_settings supplies its interval.
 */
#include "services/update/update_listener.hpp"

#include "platform/settings.hpp"

#include <atomic>
#include <charconv>

namespace plovin::services::update {

UpdateListenerOptions update_listener_settings() {
    UpdateListenerOptions options;
    const std::string text = platform::setting("PLOVIN_UPDATE_CHECK_INTERVAL");
    long seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The whole text must be a number: "60" is taken, while "60s", "0" and "86401" leave the
    // default.
    if (error == std::errc() && end == text.data() + text.size() && seconds >= 1 && seconds <= 86400)
        options.interval = std::chrono::seconds(seconds);
    return options;
}

runtime::Async<void> listen_update(app::AppHandle app, UpdateListenerOptions options) {
    for (;;) {
        // Sleeping first puts the first check one interval after the start.
        co_await runtime::sleep_for(options.interval);
        auto config = co_await get_update_config(app, options.check);
        if (!config || !config->need_update) continue;
        Json payload = Json::object();
        payload["force_update"] = config->force_update;
        (void)app.shell().emit("main", "app_need_update", payload);
    }
}

bool start_listen_update(app::AppHandle app, UpdateListenerOptions options) {
    static std::atomic<bool> started{false};
    // exchange reads and sets in one step, so two simultaneous callers cannot both start the loop.
    if (started.exchange(true)) return false;
    (void)runtime::spawn(listen_update(std::move(app), options));
    return true;
}

}  // namespace plovin::services::update
