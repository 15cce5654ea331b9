/*
 * Delivers JSON payloads to callbacks through one broadcast channel per event kind. Listening
 * subscribes a receiver under the map lock and spawns a task that awaits the callback for one
 * payload after another until a stop arrives or the channel closes. Stopping signals that task and
 * spawns a clean-up, which waits for the task to end and then erases the channel if its receiver
 * count is zero. The receiver belongs to the task, so the count is right only after the task has
 * let it go.
 */
#include "store/event_store.hpp"
#include "tools/path.hpp"

#include "runtime/select.hpp"

#include <cstdio>
#include <random>

namespace plovin::store {

std::string_view event_kind_name(EventKind kind) {
    switch (kind) {
        case EventKind::HotKeyDown: return "HotKeyDown";
        case EventKind::HotKeyUp: return "HotKeyUp";
        case EventKind::HotKeyHit: return "HotKeyHit";
        case EventKind::FloatControllerWindowStatus: return "FloatControllerWindowStatus";
        case EventKind::ShareGameLoginStatus: return "ShareGameLoginStatus";
    }
    return "unknown";
}

EventStore& event_store() {
    static EventStore store;
    return store;
}

namespace {

// The generator is per thread, so tasks on different threads draw from it without a lock.
bool coin() {
    thread_local std::minstd_rand rng(std::random_device{}());
    return (rng() & 1) != 0;
}

using Stop = runtime::Received<std::monostate>;
using Payload = runtime::BroadcastRecv<Json>;

// One pass: the next payload, or nullopt when the listener must end.
runtime::Async<std::optional<Json>> next_payload(runtime::BroadcastReceiver<Json>& rx,
                                                 runtime::Receiver<std::monostate>& stop) {
    for (;;) {
        std::variant<Payload, Stop> got;
        // The coin swaps the order of the arguments, so neither source is listed first every time.
        // If select favours whichever ready argument comes first, a fixed order could let a busy
        // channel hold back a stop. Both branches store the payload as index 0 and the stop as
        // index 1.
        if (coin()) {
            auto r = co_await runtime::select(rx, stop);
            if (r.index() == 0) got.emplace<0>(std::move(std::get<0>(r)));
            else got.emplace<1>(std::get<1>(r));
        } else {
            auto r = co_await runtime::select(stop, rx);
            if (r.index() == 0) got.emplace<1>(std::get<0>(r));
            else got.emplace<0>(std::move(std::get<1>(r)));
        }
        if (got.index() == 1) co_return std::nullopt;  // a stop signal or no stop sender left
        auto& payload = std::get<0>(got);
        if (std::holds_alternative<runtime::Lagged>(payload)) continue;  // skipped payloads are not reported
        if (std::holds_alternative<runtime::Closed>(payload)) co_return std::nullopt;
        co_return std::move(std::get<0>(payload));
    }
}

runtime::Async<void> listener_task(runtime::BroadcastReceiver<Json> rx, runtime::Receiver<std::monostate> stop,
                                   EventCallback callback) {
    for (;;) {
        auto payload = co_await next_payload(rx, stop);
        if (!payload) break;
        // A std::exception ends only this delivery; the loop goes on with the next payload.
        try {
            co_await callback(std::move(*payload));
        } catch (const std::exception&) {
            // A failing callback is the callback's own affair.
        }
    }
    // Both receivers are released before the task completes, so that once join returns this
    // listener no longer counts in receiver_count. Otherwise the clean-up could still see it and
    // leave the channel behind.
    rx = runtime::BroadcastReceiver<Json>();
    stop = runtime::Receiver<std::monostate>();
}

runtime::Async<void> listener_cleanup(runtime::JoinHandle<void> task, std::shared_ptr<EventMap> map, EventKind kind) {
    (void)co_await task.join();
    // The count is tested and the entry erased under one map lock, so event_listen cannot
    // subscribe in between. With two listeners of a kind, the first clean-up finds one receiver
    // and leaves the channel; the second finds none and erases it.
    auto guard = co_await map->lock();
    auto it = guard->find(kind);
    if (it != guard->end() && it->second.receiver_count() == 0) guard->erase(it);
}

}  // namespace

runtime::Async<ListenerHandle> event_listen(EventKind kind, EventCallback callback) {
    auto outer = co_await event_store().outer.lock();
    std::shared_ptr<EventMap> map = *outer;
    runtime::BroadcastReceiver<Json> rx;
    {
        // Finding or creating the channel and subscribing to it happen under one lock, or a
        // clean-up could erase the channel while it still has no receiver.
        auto inner = co_await map->lock();
        auto it = inner->find(kind);
        if (it == inner->end()) it = inner->emplace(kind, runtime::BroadcastSender<Json>(kEventChannelCapacity)).first;
        rx = it->second.subscribe();
    }
    tools::print_tool_line("event: ", event_kind_name(kind));
    std::fflush(stdout);
    auto [stop_tx, stop_rx] = runtime::make_unbounded_channel<std::monostate>();
    auto listener = listener_task(std::move(rx), std::move(stop_rx), std::move(callback));
    auto task = runtime::spawn(std::move(listener));
    co_return ListenerHandle{std::move(stop_tx), std::move(task), std::move(map), kind};
}

void listener_stop(ListenerHandle handle) {
    (void)handle.stop.try_send(std::monostate{});
    // The clean-up runs even if the signal could not be sent, since the task may already have
    // ended. A callback in progress finishes first, because the stop is looked at only between
    // payloads.
    auto cleanup = listener_cleanup(std::move(handle.task), std::move(handle.map), handle.kind);
    runtime::spawn(std::move(cleanup));
}

runtime::Async<void> event_emit(EventKind kind, Json payload) {
    auto outer = co_await event_store().outer.lock();
    std::shared_ptr<EventMap> map = *outer;
    auto inner = co_await map->lock();
    auto it = inner->find(kind);
    if (it != inner->end()) it->second.send(std::move(payload));
}

ListenerStopAction::ListenerStopAction(ListenerHandle first, ListenerHandle second)
    : first_(std::move(first)), second_(std::move(second)) {}

void ListenerStopAction::operator()() {
    // The optional is emptied before the stop, so a second call does nothing.
    if (first_) listener_stop(std::move(*std::exchange(first_, std::nullopt)));
    if (second_) listener_stop(std::move(*std::exchange(second_, std::nullopt)));
}

runtime::Async<std::optional<std::size_t>> event_channel_receivers(EventKind kind) {
    auto outer = co_await event_store().outer.lock();
    std::shared_ptr<EventMap> map = *outer;
    auto inner = co_await map->lock();
    auto it = inner->find(kind);
    // Null means there is no channel; zero means a channel whose listeners ended without a
    // clean-up, as after a dropped handle.
    if (it == inner->end()) co_return std::nullopt;
    co_return it->second.receiver_count();
}

}  // namespace plovin::store
