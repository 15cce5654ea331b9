/*
 * Answers the accelerator commands: two list queries, start and stop. Each command prepares the
 * plugin first, then works on the shared plugin state under its lock. Start and stop also hold a
 * separate switch lock from before the stop call until they return, so their steps never
 * interleave. Start may first ask about a pending restart, and after a successful start it leaves
 * a background poller running. The list queries skip the switch and hold the state lock during
 * their library calls.
 */
#include "controller/speed/speed.hpp"

#include "services/speed/lists.hpp"
#include "static_config/app.hpp"
#include "tools/ini.hpp"
#include "tools/path.hpp"

#include <filesystem>

namespace plovin::controller::speed {

namespace {

namespace sp = services::speed;
using Result = std::expected<tools::InvokeResult, std::string>;

// The restart flag is both read from and written to this file, so the two uses must agree on the
// path.
std::string config_ini_path() {
    return (std::filesystem::path(tools::config_dir(static_config::app_paths())) / "config.ini").string();
}

std::string text_member(const Json& params, const char* key) {
    if (!params.is_object()) return {};
    auto it = params.find(key);
    return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Starts and stops follow one another: each holds this from its beginning to its end.
runtime::Async<runtime::SwitchHold> lock_speed_switch(const shell::Managed<sp::SpeedPluginsState>& state) {
    // Only the handle of the switch is taken under the state lock, which is released before
    // waiting. The current holder needs the state lock to finish, for example in clear_running, so
    // waiting with it held would block both for good.
    runtime::SwitchLock mutex;
    {
        auto guard = co_await state->lock();
        mutex = guard->switch_lock;
    }
    auto hold = runtime::hold_switch(std::move(mutex));
    auto held = co_await std::move(hold);
    co_return held;
}

// After the stop went out, an outcome other than a start ends `running`.
runtime::Async<void> clear_running(const shell::Managed<sp::SpeedPluginsState>& state) {
    auto guard = co_await state->lock();
    guard->running = false;
}

}  // namespace

// An empty result lets the start go on; a text stops it. Even a restart that was accepted returns
// a text, because starting acceleration just before a reboot is pointless.
runtime::Async<std::optional<std::string>> speed_restart_check(const services::app::AppHandle& app,
                                                               const SpeedCommandOptions& options) {
    const std::string config = config_ini_path();
    const std::string flag = tools::read_ini_value("app", "need_restart_system", config);
    // An empty probe counts as "not Windows 7", and a missing flag as "no restart pending"; either
    // way no question is shown.
    if (!options.win7_probe || !options.win7_probe() || flag != "1") co_return std::nullopt;
    // The dialog is owned by the main window if there is one, else it has no owner.
    const std::optional<std::string> owner =
        app.shell().has_window("main") ? std::optional<std::string>("main") : std::nullopt;
    // The dialog blocks until it is answered, so it runs on the blocking pool and not on the
    // coroutine's thread.
    auto ask = runtime::spawn_blocking(
        [owner] { return shell::current_shell().ask_dialog(speed_restart_title, speed_restart_text, owner); });
    const bool yes = co_await std::move(ask);
    // A "no" leaves the flag at "1", so the next start asks again.
    if (!yes) co_return std::nullopt;
    auto reboot = runtime::spawn_blocking([fn = options.reboot] { return fn ? fn() : false; });
    const bool rebooting = co_await std::move(reboot);
    // The flag is reset only after the reboot request succeeded. After a failure, or with no
    // reboot function set, it stays and the question returns.
    if (!rebooting) co_return std::string(speed_restart_failed);
    (void)tools::write_ini_value("app", "need_restart_system", "0", config);
    co_return std::string(speed_restart_requested);
}

runtime::Async<Result> speed_get_all_area_list(Json params, services::app::AppHandle app,
                                               shell::Managed<sp::SpeedPluginsState> state,
                                               SpeedCommandOptions options) {
    auto prepare = sp::speed_prepare(app, state, options.prepare);
    auto prepared = co_await std::move(prepare);
    if (!prepared) co_return std::unexpected(prepared.error());
    // This command reads "gameId", while the node list and the start read "gameID"; the spelling
    // is part of each command's interface.
    const std::uint64_t game_id = sp::parse_speed_id(params, "gameId");

    // The guard stays locked until the library call has returned, because the lambda refers to the
    // sdk inside the guarded state instead of copying it.
    auto guard = co_await state->lock();
    if (!guard->sdk) co_return std::unexpected(std::string(sp::speed_plugins_init_failed));
    auto call = sp::on_library_thread([&sdk = guard->sdk, game_id]() -> std::expected<Json, std::string> {
        // The id is sent as decimal text: 42 becomes {"gameId": "42"}.
        const Json answer = sp::speed_call_service(sdk, "GetGameLogicServer", Json{{"gameId", std::to_string(game_id)}});
        if (answer.is_null()) return std::unexpected(std::string(sp::speed_get_failed));
        return sp::get_all_area_list(sdk, answer, game_id);
    });
    auto reply = co_await std::move(call);
    // Unlocked as soon as the sdk is no longer used, so other commands need not wait for the reply
    // to be built.
    guard.unlock();
    if (!reply) co_return std::unexpected(reply.error());
    co_return tools::InvokeResult::ok(std::move(*reply), "成功");
}

runtime::Async<Result> speed_get_all_node_list(Json params, services::app::AppHandle app,
                                               shell::Managed<sp::SpeedPluginsState> state,
                                               SpeedCommandOptions options) {
    auto prepare = sp::speed_prepare(app, state, options.prepare);
    auto prepared = co_await std::move(prepare);
    if (!prepared) co_return std::unexpected(prepared.error());
    const std::uint64_t game_id = sp::parse_speed_id(params, "gameID");
    const std::uint64_t area_id = sp::parse_speed_id(params, "areaID");

    auto guard = co_await state->lock();
    if (!guard->sdk) co_return std::unexpected(std::string(sp::speed_plugins_init_failed));
    auto call = sp::on_library_thread([&sdk = guard->sdk, game_id, area_id]() -> std::expected<Json, std::string> {
        // The page's area id goes out under the name "logicServerId", again as text.
        const Json request{{"gameId", std::to_string(game_id)}, {"logicServerId", std::to_string(area_id)}};
        const Json answer = sp::speed_call_service(sdk, "GetAllGameNodeList", request);
        if (answer.is_null()) return std::unexpected(std::string(sp::speed_get_failed));
        return sp::get_all_node_list(sdk, answer);
    });
    auto reply = co_await std::move(call);
    guard.unlock();
    if (!reply) co_return std::unexpected(reply.error());
    co_return tools::InvokeResult::ok(std::move(*reply), "成功");
}

runtime::Async<Result> speed_start(Json params, services::app::AppHandle app,
                                   shell::Managed<sp::SpeedPluginsState> state, SpeedCommandOptions options) {
    // Asked before anything is stopped, so a start refused here leaves a running acceleration as
    // it was.
    auto restart = speed_restart_check(app, options);
    auto refused = co_await std::move(restart);
    if (refused) co_return std::unexpected(std::move(*refused));

    auto prepare = sp::speed_prepare(app, state, options.prepare);
    auto prepared = co_await std::move(prepare);
    if (!prepared) co_return std::unexpected(prepared.error());

    // After the preparation, which starts and stops at once share.
    auto locking = lock_speed_switch(state);
    // The hold must live as a local until the coroutine ends; each return below releases it.
    // Dropping it earlier would let another start or stop run between these steps.
    auto switch_held = co_await std::move(locking);

    auto stop = sp::stop_speed(state);
    auto stopped = co_await std::move(stop);
    // A stop that failed returns without clearing `running`, since the old acceleration may still
    // be active.
    if (!stopped) co_return std::unexpected(stopped.error());

    auto wait = sp::wait_speed_stopped(state, options.stop_wait);
    co_await std::move(wait);

    const std::string token = text_member(params, "token");
    // The token is checked after the stop, so a call with an empty token still ends the running
    // acceleration and must clear `running`.
    if (token.empty()) {
        co_await clear_running(state);
        co_return std::unexpected(std::string(speed_token_invalid));
    }
    const std::uint64_t game_id = sp::parse_speed_id(params, "gameID");
    const std::uint64_t area_id = sp::parse_speed_id(params, "areaID");
    std::string node_id = text_member(params, "nodeID");

    auto start = sp::start_speed(state, game_id, area_id, std::move(node_id), token);
    auto started = co_await std::move(start);
    if (!started) {
        co_await clear_running(state);
        co_return std::unexpected(started.error());
    }
    // `running` is set already; a newer start or a stop comes after this
    // one's end (the switch), so this poller is the one that runs.
    if (started->started)
        runtime::spawn(sp::polling_speed_status(app, state, game_id, started->generation, options.poll));
    // A reply that did not lead to a start is passed on as well; it just has no poller.
    co_return tools::InvokeResult::ok(std::move(started->reply), "成功");
}

runtime::Async<Result> speed_stop(services::app::AppHandle app, shell::Managed<sp::SpeedPluginsState> state,
                                  SpeedCommandOptions options) {
    // Prepared before the switch is taken, so a slow preparation does not hold up another start or
    // stop.
    auto prepare = sp::speed_prepare(app, state, options.prepare);
    auto prepared = co_await std::move(prepare);
    if (!prepared) co_return std::unexpected(prepared.error());
    auto locking = lock_speed_switch(state);
    // Waits for a start in progress to finish, so this stop acts on its result and not on a
    // half-done start.
    auto switch_held = co_await std::move(locking);
    auto stop = sp::stop_speed(state);
    auto stopped = co_await std::move(stop);
    if (!stopped) co_return std::unexpected(stopped.error());
    // Cleared only after a successful stop, and still under the switch, so it cannot wipe the mark
    // of a newer start.
    co_await clear_running(state);
    co_return tools::InvokeResult::ok(nullptr, "成功");
}

}  // namespace plovin::controller::speed
