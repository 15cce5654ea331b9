/*
 * Starts a trainer through the core and forwards key events to the main window while it runs. A
 * start checks the core, takes the switch lock, stops a trainer that is already running, registers
 * the key listeners, sends the command and waits for the reply. Only a good reply marks the
 * trainer as running and stores the function that ends its listeners; a failed one ends them at
 * once. The state lock is held only for short reads and writes, because the check and the stop
 * called in between use the same state.
 */
#include "services/vund/start_vund.hpp"
#include "tools/path.hpp"

#include "runtime/log.hpp"
#include "services/vund/stop_vund.hpp"

#include <atomic>

namespace plovin::services::vund {

namespace {

constexpr std::string_view target = "Plovin::services::vund::start_vund";

// The flag is tested for each event, so a callback that arrives after the listeners were stopped
// sends nothing. The forwarding reference must outlive this coroutine, which holds because both
// callers keep the pointer in their own frame while they await it.
runtime::Async<void> forward_key(app::AppHandle app, const std::shared_ptr<std::atomic<bool>>& forwarding,
                                 const char* event, Json payload) {
    if (!forwarding->load()) co_return;
    if (!app.shell().has_window("main")) co_return;
    // The key is not printed: it may be typed in any program (a password),
    // and standard output ends up in the desktop's log.
    (void)app.shell().emit("main", event, payload);
}

// Takes references, so it must be awaited while the caller's arguments are still alive, as
// start_vund does.
runtime::Async<std::expected<void, std::string>> check_core(const app::AppHandle& app,
                                                            const shell::Managed<bridge::BridgePipe>& bridge,
                                                            const shell::Managed<VundPluginsState>& state,
                                                            const TrainerOptions& options) {
    auto check = check_or_launch_core(app, bridge, state, options.core_check);
    auto checked = co_await std::move(check);
    co_return checked;
}

}  // namespace

// Takes its arguments by value because the coroutine may run on after the callback that created it
// has returned.
runtime::Async<void> hotkey_down_listener(app::AppHandle app, std::shared_ptr<std::atomic<bool>> forwarding,
                                          Json payload) {
    auto forward = forward_key(std::move(app), forwarding, "common_keydown", std::move(payload));
    co_await std::move(forward);
}

runtime::Async<void> hotkey_up_listener(app::AppHandle app, std::shared_ptr<std::atomic<bool>> forwarding,
                                        Json payload) {
    auto forward = forward_key(std::move(app), forwarding, "common_keyup", std::move(payload));
    co_await std::move(forward);
}

// Registers both listeners and returns one function that ends them. The flag is shared by the two
// callbacks and that function.
runtime::Async<std::function<void()>> start_key_listeners(app::AppHandle app) {
    auto forwarding = std::make_shared<std::atomic<bool>>(true);
    store::EventCallback down = [app, forwarding](Json payload) {
        return hotkey_down_listener(app, forwarding, std::move(payload));
    };
    store::EventCallback up = [app, forwarding](Json payload) {
        return hotkey_up_listener(app, forwarding, std::move(payload));
    };
    auto listen_down = store::event_listen(store::EventKind::HotKeyDown, std::move(down));
    auto down_handle = co_await std::move(listen_down);
    tools::print_tool_line("1111111111111111111111", "");
    auto listen_up = store::event_listen(store::EventKind::HotKeyUp, std::move(up));
    auto up_handle = co_await std::move(listen_up);
    // std::function needs a copyable callable, and the shared pointer makes the lambda copyable
    // whatever the listener handles are.
    auto action = std::make_shared<store::ListenerStopAction>(std::move(down_handle), std::move(up_handle));
    co_return [action, forwarding] {
        // Lowered before the listeners are removed, so an event that comes in during the removal
        // is no longer forwarded.
        forwarding->store(false);
        (*action)();
    };
}

// Each failure before the listeners are registered returns with nothing to undo here. After that
// point the failure path must call stop_listeners.
runtime::Async<std::expected<Json, std::string>> start_vund(Json params, app::AppHandle app_handle,
                                                            shell::Managed<bridge::BridgePipe> xgq_bridge_pipe,
                                                            shell::Managed<VundPluginsState> vund_plugins_state,
                                                            TrainerOptions options) {
    using Result = std::expected<Json, std::string>;
    tools::print_tool_line("check_or_launch_corecheck_or_launch_corecheck_or_launch_core", "");
    // The check comes before the switch: starts at once share one check
    // instead of each making its own behind the other.
    auto first_check = check_core(app_handle, xgq_bridge_pipe, vund_plugins_state, options);
    auto checked = co_await std::move(first_check);
    if (!checked) co_return std::unexpected(checked.error());

    auto locking = lock_trainer_switch(vund_plugins_state);
    // Held until this coroutine ends, so another start or stop cannot come between stopping the
    // old trainer and recording the new one.
    auto switch_held = co_await std::move(locking);

    bool running = false;
    bool launched = false;
    {
        // The flags are copied and the lock released at once, because check_core takes the same
        // lock and would wait forever if it were still held here.
        auto state = co_await vund_plugins_state->lock();
        running = state->vund_running;
        launched = state->core_launched;
    }
    if (!launched) {
        // A stop that ran between the check and the switch found the core
        // gone: it is started again before anything is sent to it.
        auto again = check_core(app_handle, xgq_bridge_pipe, vund_plugins_state, options);
        auto rechecked = co_await std::move(again);
        if (!rechecked) co_return std::unexpected(rechecked.error());
    }
    if (running) {
        auto stop = stop_vund(xgq_bridge_pipe, vund_plugins_state, options);
        const StopOutcome stopped = co_await std::move(stop);
        // A trainer that could not be stopped ends the start, so a second one is not sent on top
        // of it.
        if (stopped == StopOutcome::not_stopped) co_return std::unexpected(std::string(trainer_failed));
        if (stopped == StopOutcome::core_gone) {
            // The core went away under the running trainer: it is started again first.
            auto again = check_core(app_handle, xgq_bridge_pipe, vund_plugins_state, options);
            auto rechecked = co_await std::move(again);
            if (!rechecked) co_return std::unexpected(rechecked.error());
        }
    }

    // Registered before the command goes out, so keys pressed as soon as the trainer is up are
    // already forwarded.
    auto listen = start_key_listeners(app_handle);
    std::function<void()> stop_listeners = co_await std::move(listen);

    bridge::PendingReply pending;
    {
        // The bridge is locked only for sending. The reply is awaited after the block, so other
        // commands can use the bridge in the meantime.
        auto bridge = co_await xgq_bridge_pipe->lock();
        auto send = bridge::core_send_command(*bridge, "startVund", std::move(params),
                                              bridge::core_request_timeout("startVund", options.limits));
        pending = co_await std::move(send);
    }
    auto wait = bridge::await_core_reply(std::move(pending));
    auto reply = co_await std::move(wait);
    // The detailed error goes only to the log; the caller gets the fixed trainer_failed.
    if (!reply) {
        LOG_INFO_F(target, (log::Fields{{"error", reply.error()}}), "startVund 失败");
        stop_listeners();
        co_return std::unexpected(std::string(trainer_failed));
    }
    {
        auto state = co_await vund_plugins_state->lock();
        // Listeners still stored from before are stopped before they are replaced; otherwise the
        // only means of ending them would be lost and each key would be sent twice.
        if (state->listener_stop) (*state->listener_stop)();
        state->listener_stop = std::move(stop_listeners);
        state->vund_running = true;
    }
    co_return Result(std::move(*reply));
}

}  // namespace plovin::services::vund
