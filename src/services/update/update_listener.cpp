#include "services/update/update_listener.hpp"

#include <atomic>

namespace plovin::services::update {

runtime::Async<void> listen_update(app::AppHandle app, UpdateListenerOptions options) {
    for (;;) {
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
    if (started.exchange(true)) return false;
    (void)runtime::spawn(listen_update(std::move(app), options));
    return true;
}

}  // namespace plovin::services::update
