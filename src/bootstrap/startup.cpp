/*
 * Runs the start-up steps one after another while holding an async lock on a "done" flag.
 * Configuration and the update step can fail and end the run early; the flag then stays false, so
 * the next call begins again from the configuration. After them come the managed states, which
 * commands look up by name, and then the listeners and the speed task, which are started without
 * being awaited. The flag turns true only at the very end.
 */
#include "bootstrap/startup.hpp"

#include "bootstrap/config_ini.hpp"
#include "controller/cloud_game/cloud_game.hpp"
#include "platform/network.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/log.hpp"
#include "services/app/exit.hpp"
#include "services/bridge/pipe.hpp"
#include "services/cloud_game/plugins_state.hpp"
#include "services/cloud_save/bridge.hpp"
#include "services/cloud_save/plugins_state.hpp"
#include "services/common/listen_hotkeys.hpp"
#include "services/share_game/plugins_state.hpp"
#include "services/speed/plugins_state.hpp"
#include "services/speed/prepare.hpp"
#include "services/update/client_update.hpp"
#include "services/update/update_listener.hpp"
#include "services/vund/plugins_state.hpp"
#include "shell/managed_state.hpp"

namespace plovin::bootstrap {

namespace {

constexpr const char* target = "Plovin::bootstarp";

// Registers `state` under `name`; a name already taken keeps its first value.
template <class T>
void manage(const std::string& name, shell::Managed<T> state) {
    auto r = shell::managed_states().manage<T>(name, std::move(state));
    if (!r) LOG_WARN(target, "{}", r.error());
}

// Registers the records under the names by which command wrappers ask for them, so a name changed
// here must change there too. A name already taken is only logged and doesn't stop the sequence.
runtime::Async<void> manage_states(services::app::AppHandle app) {
    manage("vundPluginsState", services::vund::vund_plugins_state_init());
    manage("speedPluginsState", services::speed::speed_plugins_state_init());
    // Port 0 goes into the descriptor when no free port is found.
    auto cloud_game = services::cloud_game::cloud_game_plugin_descriptor(platform::find_free_port().value_or(0));
    manage("cloudGamePluginsState", cloud_game);
    // The exit routine ends the browser held then; the registered record is the one it reads.
    services::app::set_cloud_game_stop([] {
        // Looked up when the exit runs, not now: if the name was already taken, this finds the
        // earlier record, not the local one above.
        auto state = shell::managed_states().get<services::cloud_game::CloudGamePluginsState>("cloudGamePluginsState");
        return controller::cloud_game::cloud_game_exit_stop(std::move(state));
    });
    manage("shareGamePluginsState", services::share_game::share_game_plugins_state_init());
    manage("cloudSavePluginsState", services::cloud_save::cloud_save_plugins_state_init());
    manage("xgqBridgePipe", services::bridge::xgq_bridge_pipe_new());

    // The bridge has to be awaited before it can be wrapped and registered, so this state comes
    // last.
    auto init = services::cloud_save::cloud_save_bridge_init(app);
    auto bridge = co_await std::move(init);
    auto cloud_save = shell::make_managed<services::bridge::BridgePipe>(std::move(bridge));
    manage("cloudSaveBridgePipe", std::move(cloud_save));
    LOG_INFO(target, "manage init ok");
}

// Whether the sequence has completed in this process. Held while it runs,
// so that a second call waits for the first instead of racing it.
runtime::AsyncMutex<bool>& bootstrap_done() {
    static runtime::AsyncMutex<bool> done{false};
    return done;
}

}  // namespace

runtime::Async<std::expected<void, std::string>> app_bootstrap(services::app::AppHandle app,
                                                               services::host::HostSelectionConfig hosts) {
    // Held across every co_await below until the coroutine ends, which is what makes a second
    // caller wait.
    auto done = co_await bootstrap_done().lock();
    if (*done) co_return std::expected<void, std::string>();
    log::Span span("app_bootstrap");

    auto config = co_await config_ini_load(std::move(hosts));
    if (!config) co_return config;
    LOG_INFO(target, "config_ini init ok");

    // Declared outside the block so that the "init" span covers the update step alone while its
    // result outlives it.
    std::expected<void, std::string> updated;
    {
        log::Span init_span("init");
        updated = co_await services::update::init(app);
    }
    if (!updated) co_return updated;
    LOG_INFO(target, "update init ok");

    // Reached only after both fallible steps succeeded, so a retry after a failure doesn't
    // register the states twice.
    co_await manage_states(app);

    services::common::start_hotkey_listener();
    LOG_INFO(target, "listen_hotkeys init ok");

    services::update::start_listen_update(app, services::update::update_listener_settings());
    LOG_INFO(target, "listen_update init ok");

    services::speed::start_speed_prepare_task(app);

    *done = true;
    co_return std::expected<void, std::string>();
}

// Blocks the calling thread while a run holds the lock. Only the flag is cleared: registered
// states and started listeners stay as they are.
void app_bootstrap_reset() { *bootstrap_done().lock_blocking() = false; }

}  // namespace plovin::bootstrap
