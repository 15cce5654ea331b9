/*
 * Turns the running trainer off by asking the core over the bridge, and treats a core that no
 * longer exists as already stopped. stop_vund copies the image and pipe names out of the two
 * locked states, probes, sends, waits, and probes again if the wait fails; trainer_off then
 * records the result. Neither state stays locked during a probe or the wait for the reply.
 * Overlapping switches are kept apart by the separate switch lock, which callers take first
 * through lock_trainer_switch.
 */
#include "services/vund/stop_vund.hpp"

#include "platform/pipe.hpp"
#include "runtime/log.hpp"
#include "tools/process.hpp"

namespace plovin::services::vund {

namespace {

constexpr std::string_view target = "Plovin::services::vund::stop_vund";

// Stops the listeners and marks the trainer off.
runtime::Async<void> trainer_off(shell::Managed<VundPluginsState> vund_plugins_state, bool core_gone) {
    auto state = co_await vund_plugins_state->lock();
    if (state->listener_stop) {
        // The function is moved out and the slot emptied before the call, so a later pass finds
        // nothing left to run.
        auto stop = std::move(*state->listener_stop);
        state->listener_stop.reset();
        stop();
    }
    state->vund_running = false;
    // Without `core_gone` the mark stays as it was: a core that answered the stop is still
    // running.
    if (core_gone) state->core_launched = false;
}

}  // namespace

runtime::Async<bool> core_gone_off_workers(CoreGoneProbe probe, std::string image_name, std::string request_pipe) {
    // Calling an empty std::function would throw. Without a probe the core counts as present, so
    // stop_vund goes on to send.
    if (!probe) co_return false;
    auto job = runtime::spawn_blocking([probe = std::move(probe), image = std::move(image_name),
                                        pipe = std::move(request_pipe)] { return probe(image, pipe); });
    const bool gone = co_await std::move(job);
    co_return gone;
}

bool core_is_gone(const std::string& image_name, const std::string& request_pipe) {
    // An empty name skips the process scan and leaves the answer to the pipe alone.
    if (!image_name.empty() && tools::find_user_process_id(image_name) == 0) return true;
    // A live server of ours holds the pipe's lock: asking it opens no connection.
    if (platform::pipe_is_served(request_pipe)) return false;
    auto client = platform::PipeClient::open(request_pipe);
    if (client) {
        client->close();
        return false;
    }
    // Any other open error answers false, so a core that exists but is hard to reach is not marked
    // as gone.
    return client.error().kind == platform::PipeErrorKind::not_found;
}

std::string core_image_of(const VundPluginsState& state) {
    if (!state.exec_path) return {};
    const std::string& path = *state.exec_path;
    // Either separator is accepted: in "xgq/PlovinCore.exe" the cut is at 3 and the name starts at
    // 4.
    const auto cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

runtime::Async<TrainerSwitch> lock_trainer_switch(shell::Managed<VundPluginsState> vund_plugins_state) {
    runtime::SwitchLock mutex;
    {
        // The state is locked just long enough to copy `switch_lock`. Waiting for the switch with
        // the state still locked would deadlock against a holder that needs the state, as
        // stop_vund does.
        auto state = co_await vund_plugins_state->lock();
        mutex = state->switch_lock;
    }
    auto hold = runtime::hold_switch(std::move(mutex));
    auto held = co_await std::move(hold);
    co_return held;
}

runtime::Async<StopOutcome> stop_vund(shell::Managed<bridge::BridgePipe> xgq_bridge_pipe,
                                      shell::Managed<VundPluginsState> vund_plugins_state, TrainerOptions options) {
    std::string image;
    {
        auto state = co_await vund_plugins_state->lock();
        image = core_image_of(*state);
    }
    std::string request_pipe;
    {
        auto bridge = co_await xgq_bridge_pipe->lock();
        request_pipe = bridge->request_pipe_name;
    }
    auto probe = core_gone_off_workers(options.core_gone, image, request_pipe);
    const bool gone_before = co_await std::move(probe);
    if (gone_before) {
        LOG_INFO(target, "core 不在, 训练器按已停止处理");
        auto off = trainer_off(vund_plugins_state, true);
        co_await std::move(off);
        co_return StopOutcome::core_gone;
    }

    bridge::PendingReply pending;
    {
        auto bridge = co_await xgq_bridge_pipe->lock();
        auto send = bridge::core_send_command(*bridge, "stopVund", nullptr,
                                              bridge::core_request_timeout("stopVund", options.limits));
        pending = co_await std::move(send);
    }
    auto wait = bridge::await_core_reply(std::move(pending));
    auto reply = co_await std::move(wait);
    // A reply of whatever content counts as stopped; it is not read.
    if (reply) {
        auto off = trainer_off(vund_plugins_state, false);
        co_await std::move(off);
        co_return StopOutcome::stopped;
    }
    // A failed wait does not tell a silent core from one that exited after the first probe, so the
    // same names are probed again.
    auto probe_again = core_gone_off_workers(options.core_gone, image, request_pipe);
    const bool gone_after = co_await std::move(probe_again);
    if (gone_after) {
        LOG_INFO(target, "core 不在, 训练器按已停止处理");
        auto off = trainer_off(vund_plugins_state, true);
        co_await std::move(off);
        co_return StopOutcome::core_gone;
    }
    LOG_INFO_F(target, (log::Fields{{"error", reply.error()}}), "stopVund 没有回复");
    co_return StopOutcome::not_stopped;
}

}  // namespace plovin::services::vund
