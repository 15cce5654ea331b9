// The bridge pipe pair to a plugin process: the program serves the reply
// pipe (the peer connects, writes one JSON text and closes) and writes its
// own requests to the peer's request pipe the same way.
#pragma once

#include "platform/pipe.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/channel.hpp"
#include "runtime/connection_slots.hpp"
#include "shell/managed_state.hpp"
#include "tools/record.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace plovin::services::bridge {

using runtime::Async;
using Json = tools::Json;
using JsonSender = runtime::Sender<Json>;
using JsonReceiver = runtime::Receiver<Json>;
using ChannelMap = std::unordered_map<std::uint32_t, JsonSender>;
using SharedChannelMap = std::shared_ptr<runtime::AsyncMutex<ChannelMap>>;

inline constexpr std::string_view xgq_reply_pipe_name = R"(\\.\pipe\xgqCore2024Reply)";
inline constexpr std::string_view xgq_request_pipe_name = R"(\\.\pipe\xgqCore2024Listen)";
inline constexpr std::string_view cloud_save_reply_pipe_name = R"(\\.\pipe\PLdoc_pipe_reply_2019)";
inline constexpr std::string_view cloud_save_request_pipe_name = R"(\\.\pipe\PLdoc_pipe_2019)";

// A reply-pipe message above this size is dropped and its connection closed.
inline constexpr std::size_t max_pipe_message = 16u << 20;

// What the reply-pipe server holds: connections at once (a new one beyond
// that drops the one that has waited longest for its peer), and how long a
// peer has for its whole message.
struct ReplyPipeLimits {
    std::size_t connections = 32;
    std::chrono::milliseconds message_deadline{5000};
};

// The bound of one whole request-pipe write (its open, the waits for a busy
// pipe and the bytes): PLOVIN_PIPE_WRITE_TIMEOUT seconds, 10 by default.
// Past it the connection is closed and the write fails.
std::chrono::milliseconds pipe_write_limit();

// How a write waits for a busy request pipe.
struct BusyRetry {
    std::chrono::milliseconds pause{50};
    std::chrono::milliseconds limit{5000};
    // Called after each busy open, before the pause.
    std::function<void()> on_busy;
};

// Stops the reply-pipe server task when the bridge goes away.
class ReplyPipeServer {
public:
    ReplyPipeServer() = default;
    explicit ReplyPipeServer(runtime::JoinHandle<void> task) : task_(std::move(task)) {}
    ReplyPipeServer(ReplyPipeServer&& o) noexcept : task_(std::exchange(o.task_, {})) {}
    ReplyPipeServer& operator=(ReplyPipeServer&& o) noexcept {
        if (this != &o) {
            stop();
            task_ = std::exchange(o.task_, {});
        }
        return *this;
    }
    ~ReplyPipeServer() { stop(); }

    // False when the reply pipe could not be served (another server holds it).
    bool running() const { return task_.valid() && !task_.finished(); }
    void stop() {
        if (task_.valid()) task_.abort();
        task_ = {};
    }

private:
    runtime::JoinHandle<void> task_;
};

struct BridgePipe {
    std::string reply_pipe_name;
    std::string request_pipe_name;
    std::shared_ptr<runtime::AsyncMutex<std::uint32_t>> next_id;
    SharedChannelMap reply_waiters;
    SharedChannelMap message_listeners;
    ReplyPipeServer server;
    std::chrono::milliseconds write_limit = pipe_write_limit();  // of each request written
};

// Builds the bridge and starts serving its reply pipe. When the pipe is
// already served elsewhere the bridge still writes requests but receives
// nothing.
BridgePipe bridge_pipe_new(std::string reply_pipe_name, std::string request_pipe_name, ReplyPipeLimits limits = {});

// The trainer core's bridge, the value of `xgqBridgePipe`.
shell::Managed<BridgePipe> xgq_bridge_pipe_new();

// Stores `sender` under `key`; a sender stored before under it is dropped.
Async<void> bridge_pipe_add_listener(BridgePipe& bridge, std::uint32_t key, JsonSender sender);

// The next request id: 1, 2, 3, …; 0 is skipped when the counter wraps.
Async<std::uint32_t> bridge_pipe_next_id(BridgePipe& bridge);

// Stores the reply waiter of `id`; a waiter stored before under it is dropped.
Async<void> bridge_pipe_add_waiter(BridgePipe& bridge, std::uint32_t id, JsonSender sender);

// Removes the waiter under `id` once its receiving end is gone (a request
// that timed out); a live waiter under that id stays.
Async<void> reply_waiter_forget(SharedChannelMap reply_waiters, std::uint32_t id);

// Writes `params` as compact JSON to the bridge's request pipe, waiting for
// a busy pipe as `retry` says, within `limit` (by default the bridge's
// `write_limit`).
Async<std::expected<void, std::string>> send(BridgePipe& bridge, Json params, BusyRetry retry = {},
                                             std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Writes one core request and lets it go: at once when the pipe takes it
// whole, else in a task of its own that ends at `limit` like `send`. The
// outcome shows only in the log.
void pipe_write_detached(std::string request_pipe_name, Json request, std::chrono::milliseconds limit);

// The writer of one request, ended at `limit` like `send`.
Async<std::expected<void, std::string>> pipe_write(std::string request_pipe_name, Json request, BusyRetry retry = {},
                                                   std::chrono::milliseconds limit = pipe_write_limit());

// Opens a request pipe, retrying while it is busy, until `deadline` at the latest.
Async<std::expected<platform::PipeClient, std::string>> open_request_pipe(
    std::string request_pipe_name, BusyRetry retry, std::chrono::steady_clock::time_point deadline);

// The reply-pipe server: each accepted connection in a slot of its own
// (runtime/connection_slots.hpp), taken before the accept. A short message
// there whole at the accept is routed at once when nothing can hold it up;
// any other connection is read and routed by a task of its own.
Async<void> pipe_server_accept(platform::PipeServer server, SharedChannelMap reply_waiters,
                               SharedChannelMap message_listeners, ReplyPipeLimits limits = {});

// Reads one connection to its end and routes the message: a PipeResult's
// params to the waiter of its id, every JSON value to every listener. A
// peer that has not closed its end by `deadline` is dropped unread. The
// connection is closed once the message is routed; `slot`, when given, is
// held to the end.
Async<void> pipe_read_loop(platform::PipeConnection connection, SharedChannelMap reply_waiters,
                           SharedChannelMap message_listeners, std::size_t max_message = max_pipe_message,
                           runtime::ConnectionSlotPtr slot = {},
                           std::chrono::milliseconds deadline = ReplyPipeLimits{}.message_deadline);

// Routes one message: a PipeResult's params to the waiter of its id (taken
// out of the map), every JSON value to every listener. Text that is not JSON,
// or is nested deeper than json::max_json_depth (logged), reaches no one.
Async<void> pipe_route_message(std::string text, SharedChannelMap reply_waiters, SharedChannelMap message_listeners);

// The bytes as UTF-8 text, each invalid sequence replaced with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace plovin::services::bridge
