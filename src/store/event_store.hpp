// The in-process event store: one broadcast channel (capacity 16, with lag)
// per event kind, created by the first listener of the kind and removed
// when its last listener has been stopped.
//
//   auto handle = co_await event_listen(EventKind::HotKeyDown, forward);
//   co_await event_emit(EventKind::HotKeyDown, "F1");
//   listener_stop(std::move(handle));
//
// Lock order: the store's outer lock, then the map lock; the clean-up after
// a stop takes only the map lock.
#pragma once

#include "runtime/async_mutex.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace plovin::store {

using Json = nlohmann::ordered_json;

enum class EventKind { HotKeyDown, HotKeyUp, HotKeyHit, FloatControllerWindowStatus, ShareGameLoginStatus };

std::string_view event_kind_name(EventKind kind);

inline constexpr std::size_t kEventChannelCapacity = 16;

using EventSenderMap = std::unordered_map<EventKind, runtime::BroadcastSender<Json>>;
using EventMap = runtime::AsyncMutex<EventSenderMap>;

struct EventStore {
    runtime::AsyncMutex<std::shared_ptr<EventMap>> outer{std::make_shared<EventMap>()};
};

// The process-wide store, created once on first use.
EventStore& event_store();

// Called once per delivered payload, on the listener's task; each call is
// awaited before the next payload is taken.
using EventCallback = std::function<runtime::Async<void>(Json)>;

// What event_listen returns. Dropping it without listener_stop ends the
// listener (its stop channel closes) but leaves the kind's channel in place.
struct ListenerHandle {
    runtime::Sender<std::monostate> stop;
    runtime::JoinHandle<void> task;
    std::shared_ptr<EventMap> map;
    EventKind kind;
};

// Subscribes to payloads of `kind` published from now on. Call from a task.
runtime::Async<ListenerHandle> event_listen(EventKind kind, EventCallback callback);

// Ends the listener; the kind's channel is removed once no receiver is left.
// Returns at once. Call from within the runtime.
void listener_stop(ListenerHandle handle);

// Publishes `payload` to the current listeners of `kind`; dropped when there
// are none. Never fails.
runtime::Async<void> event_emit(EventKind kind, Json payload);

// One-shot action over two listeners: running it stops both, dropping it
// unrun drops both handles.
class ListenerStopAction {
public:
    ListenerStopAction(ListenerHandle first, ListenerHandle second);
    void operator()();

private:
    std::optional<ListenerHandle> first_;
    std::optional<ListenerHandle> second_;
};

// Whether the map holds a channel for `kind`, and how many receivers it has.
runtime::Async<std::optional<std::size_t>> event_channel_receivers(EventKind kind);

}  // namespace plovin::store
