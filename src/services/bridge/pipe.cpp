#include "services/bridge/pipe.hpp"

#include "tools/text_encoding.hpp"

#include "platform/settings.hpp"
#include "runtime/log.hpp"
#include "json/json.hpp"
#include "tools/path.hpp"
#include "tools/pipe_result.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <optional>

namespace plovin::services::bridge {

namespace {

constexpr std::string_view log_target = "Plovin::services::bridge::pipe";

SharedChannelMap make_channel_map() { return std::make_shared<runtime::AsyncMutex<ChannelMap>>(); }

// Compact JSON, or why the value cannot be written.
std::expected<std::string, std::string> compact_json(const Json& value) {
    try {
        return value.dump();
    } catch (const Json::exception& e) {
        return std::unexpected(std::string("cannot serialise request: ") + e.what());
    }
}

// A write as far as it goes at once: done (written whole and closed, or
// failed), or what is left to wait for: a busy pipe, or a peer that has not
// taken the whole text yet.
struct FirstAttempt {
    std::optional<std::expected<void, std::string>> outcome;  // set when done
    std::optional<platform::PipeClient> client;               // open, `written` bytes sent
    std::size_t written = 0;
};

// Opens, writes and closes straight away, with no suspension between the
// steps, so a peer that takes the text at once is woken once by the
// connection and finds it whole.
FirstAttempt write_at_once(const std::string& request_pipe_name, std::string_view text) {
    auto client = platform::PipeClient::open(request_pipe_name);
    if (!client) {
        if (client.error().kind == platform::PipeErrorKind::busy) return {};
        return {std::unexpected(client.error().message), std::nullopt, 0};
    }
    auto written = client->write_now(text);
    if (!written) {
        client->close();
        return {std::unexpected(written.error().message), std::nullopt, 0};
    }
    if (*written == text.size()) {
        client->close();
        return {std::expected<void, std::string>{}, std::nullopt, 0};
    }
    return {std::nullopt, std::move(*client), *written};
}

// The rest of a write that did not complete at once, ended at `deadline`.
Async<std::expected<void, std::string>> write_rest(std::string request_pipe_name, std::string text, FirstAttempt first,
                                                   BusyRetry retry, std::chrono::steady_clock::time_point deadline,
                                                   std::chrono::milliseconds limit) {
    if (!first.client) {
        // Busy: opened again as room comes.
        auto open = open_request_pipe(request_pipe_name, std::move(retry), deadline);
        auto client = co_await std::move(open);
        if (!client) co_return std::unexpected(client.error());
        first.client = std::move(*client);
    }
    auto write = first.client->write_all(std::string_view(text).substr(first.written), deadline);
    auto written = co_await std::move(write);
    first.client->close();
    if (!written) {
        if (written.error().kind == platform::PipeErrorKind::timed_out)
            LOG_WARN(log_target, "request pipe {} took no whole message of {} bytes within {} ms: closed",
                     request_pipe_name, text.size(), limit.count());
        co_return std::unexpected(written.error().message);
    }
    co_return std::expected<void, std::string>{};
}

// Awaits a write that nothing else awaits; its failure shows in the log.
Async<void> finish_detached(Async<std::expected<void, std::string>> rest) {
    auto written = co_await std::move(rest);
    if (!written) LOG_DEBUG(log_target, "request not written: {}", written.error());
}

// One whole write, open and busy waits included, ended at `limit`.
Async<std::expected<void, std::string>> write_text(std::string request_pipe_name, std::string text, BusyRetry retry,
                                                   std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    FirstAttempt first = write_at_once(request_pipe_name, text);
    if (first.outcome) co_return std::move(*first.outcome);
    auto rest = write_rest(std::move(request_pipe_name), std::move(text), std::move(first), std::move(retry), deadline,
                           limit);
    auto written = co_await std::move(rest);
    co_return written;
}

}  // namespace

std::string utf8_lossy(std::string_view in) { return tools::decode_utf8(in).text; }

std::chrono::milliseconds pipe_write_limit() {
    return platform::setting_seconds("PLOVIN_PIPE_WRITE_TIMEOUT", std::chrono::seconds(10));
}

BridgePipe bridge_pipe_new(std::string reply_pipe_name, std::string request_pipe_name, ReplyPipeLimits limits) {
    BridgePipe bridge{
        .reply_pipe_name = std::move(reply_pipe_name),
        .request_pipe_name = std::move(request_pipe_name),
        .next_id = std::make_shared<runtime::AsyncMutex<std::uint32_t>>(1u),
        .reply_waiters = make_channel_map(),
        .message_listeners = make_channel_map(),
        .server = {},
    };
    // The socket exists when this returns, so a peer started right after
    // finds it.
    auto server = platform::PipeServer::create(bridge.reply_pipe_name);
    if (!server) {
        LOG_WARN(log_target, "reply pipe {} not served: {}", bridge.reply_pipe_name, server.error().message);
        return bridge;
    }
    auto task = pipe_server_accept(std::move(*server), bridge.reply_waiters, bridge.message_listeners, limits);
    bridge.server = ReplyPipeServer(runtime::spawn(std::move(task)));
    return bridge;
}

shell::Managed<BridgePipe> xgq_bridge_pipe_new() {
    return shell::make_managed<BridgePipe>(
        bridge_pipe_new(std::string(xgq_reply_pipe_name), std::string(xgq_request_pipe_name)));
}

Async<void> bridge_pipe_add_listener(BridgePipe& bridge, std::uint32_t key, JsonSender sender) {
    auto listeners = co_await bridge.message_listeners->lock();
    (*listeners)[key] = std::move(sender);
}

Async<std::uint32_t> bridge_pipe_next_id(BridgePipe& bridge) {
    auto next = co_await bridge.next_id->lock();
    std::uint32_t id = *next;
    if (id == 0) id = 1;
    *next = id + 1;
    if (*next == 0) *next = 1;
    co_return id;
}

Async<void> bridge_pipe_add_waiter(BridgePipe& bridge, std::uint32_t id, JsonSender sender) {
    auto waiters = co_await bridge.reply_waiters->lock();
    (*waiters)[id] = std::move(sender);
}

Async<void> reply_waiter_forget(SharedChannelMap reply_waiters, std::uint32_t id) {
    auto waiters = co_await reply_waiters->lock();
    auto it = waiters->find(id);
    if (it != waiters->end() && (!it->second.valid() || !it->second.receiver_alive())) waiters->erase(it);
}

Async<std::expected<platform::PipeClient, std::string>> open_request_pipe(
    std::string request_pipe_name, BusyRetry retry, std::chrono::steady_clock::time_point deadline) {
    const auto started = std::chrono::steady_clock::now();
    const auto until = std::min(deadline, started + retry.limit);
    for (;;) {
        auto client = platform::PipeClient::open(request_pipe_name);
        if (client) co_return std::move(*client);
        if (client.error().kind != platform::PipeErrorKind::busy) co_return std::unexpected(client.error().message);
        const auto now = std::chrono::steady_clock::now();
        if (now + retry.pause > until) {
            LOG_WARN(log_target, "request pipe {} stayed busy for {} ms", request_pipe_name,
                     std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count());
            co_return std::unexpected(client.error().message);
        }
        if (retry.on_busy) retry.on_busy();
        co_await runtime::sleep_for(retry.pause);
    }
}

Async<std::expected<void, std::string>> send(BridgePipe& bridge, Json params, BusyRetry retry,
                                             std::optional<std::chrono::milliseconds> limit) {
    std::string name = bridge.request_pipe_name;
    auto text = compact_json(params);
    std::expected<void, std::string> written;
    if (text) {
        auto write = write_text(std::move(name), *text, std::move(retry), limit.value_or(bridge.write_limit));
        written = co_await std::move(write);
    } else {
        written = std::unexpected(text.error());
    }
    if (!written) {
        log::Span span("send", {{"params", log::bounded_argument(params.dump(-1, ' ', false, Json::error_handler_t::replace))}});
        LOG_DEBUG(log_target, "send failed: {}", written.error());
    }
    co_return written;
}

void pipe_write_detached(std::string request_pipe_name, Json request, std::chrono::milliseconds limit) {
    auto text = compact_json(request);
    if (!text) {
        LOG_DEBUG(log_target, "request not written: {}", text.error());
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    FirstAttempt first = write_at_once(request_pipe_name, *text);
    if (first.outcome) {
        if (!*first.outcome) LOG_DEBUG(log_target, "request not written: {}", first.outcome->error());
        return;
    }
    auto rest = write_rest(std::move(request_pipe_name), std::move(*text), std::move(first), {}, deadline, limit);
    runtime::spawn(finish_detached(std::move(rest)));
}

Async<std::expected<void, std::string>> pipe_write(std::string request_pipe_name, Json request, BusyRetry retry,
                                                   std::chrono::milliseconds limit) {
    auto text = compact_json(request);
    if (!text) co_return std::unexpected(text.error());
    auto write = write_text(std::move(request_pipe_name), std::move(*text), std::move(retry), limit);
    auto written = co_await std::move(write);
    co_return written;
}

namespace {

// Takes the waiter of `id` out of the map: none when nobody waits for it.
JsonSender take_waiter(ChannelMap& waiters, std::uint32_t id) {
    auto it = waiters.find(id);
    if (it == waiters.end()) return {};
    JsonSender waiter = std::move(it->second);
    waiters.erase(it);
    return waiter;
}

// A waiter channel takes its single value at once; a waiter that gave up
// loses it.
void hand_reply(JsonSender& waiter, tools::PipeMessage& message) {
    if (waiter.valid()) waiter.try_send(std::move(message.reply->params));
}

Async<void> route_read_message(tools::PipeMessage message, SharedChannelMap reply_waiters,
                               SharedChannelMap message_listeners) {
    if (!message.value) co_return;
    if (message.reply) {
        JsonSender waiter;
        {
            auto waiters = co_await reply_waiters->lock();
            waiter = take_waiter(*waiters, message.reply->id);
        }
        // Sent once the map is free again: the woken waiter's task, which
        // soon registers its next waiter, finds it unlocked.
        hand_reply(waiter, message);
    }

    auto listeners = co_await message_listeners->lock();
    for (auto& entry : *listeners) {
        if (!entry.second.valid()) continue;
        Json copy = *message.value;
        const bool sent = co_await entry.second.send(std::move(copy));
        (void)sent;  // a listener that is gone keeps its entry
    }
}

// Routes `message` without waiting when nothing can hold it up: no listener
// to serve and the waiters' map free. False, with nothing done, otherwise.
bool route_at_once(tools::PipeMessage& message, const SharedChannelMap& reply_waiters,
                   const SharedChannelMap& message_listeners) {
    if (!message.value) return true;
    {
        auto listeners = message_listeners->try_lock();
        if (!listeners || !(*listeners)->empty()) return false;
    }
    if (!message.reply) return true;
    JsonSender waiter;
    {
        auto waiters = reply_waiters->try_lock();
        if (!waiters) return false;
        waiter = take_waiter(**waiters, message.reply->id);
    }
    hand_reply(waiter, message);
    return true;
}

// Routes a whole message of `connection`, then closes it.
Async<void> route_and_close(platform::PipeConnection connection, tools::PipeMessage message,
                            SharedChannelMap reply_waiters, SharedChannelMap message_listeners,
                            runtime::ConnectionSlotPtr slot) {
    // The slot stays taken while the message is routed: a slow listener
    // holds new peers back in the backlog.
    co_await route_read_message(std::move(message), std::move(reply_waiters), std::move(message_listeners));
    connection.close();
    slot.reset();
}

enum class ReadState { more, whole, dropped };

// Appends what `connection` has queued now to `message`, without waiting,
// until the peer's end or until `message` holds `stop_at` bytes. A message
// dropped (a failed read, or more than `max_message` bytes) closes the
// connection.
ReadState read_queued(platform::PipeConnection& connection, std::string& message, std::size_t max_message,
                      std::size_t stop_at = std::numeric_limits<std::size_t>::max()) {
    // Room for a whole usual message, so it takes one read (and one for the end).
    std::array<char, 4096> area;
    while (message.size() < stop_at) {
        auto n = connection.read_now(area);
        if (!n) {
            connection.close();
            return ReadState::dropped;
        }
        if (!*n) return ReadState::more;
        if (**n == 0) return ReadState::whole;
        if (message.size() + **n > max_message) {
            LOG_WARN(log_target, "reply pipe message above {} bytes dropped", max_message);
            connection.close();
            return ReadState::dropped;
        }
        message.append(area.data(), **n);
    }
    return ReadState::more;
}

// A whole message, shown in the diagnostic lines and read once: not JSON,
// or nested too deep (logged), it reaches no one.
tools::PipeMessage read_received(std::string_view message) {
    const int last_error = errno;
    const std::string text = utf8_lossy(message);
    // Both lines in one write.
    tools::print_tool_line(fmt::format("GetLastError: {}\npipe_rev_message: ", last_error), log::bounded_text(text));
    LOG_TRACE_F(log_target, (log::Fields{{"name", "pipe_rev_message"}, {"read_message", log::bounded_argument(text)}}), "");
    return tools::pipe_message_read(text, "reply pipe");
}

// Reads the rest of a message that began with `message` until `until`, and
// routes it.
Async<void> read_rest(platform::PipeConnection connection, std::string message, SharedChannelMap reply_waiters,
                      SharedChannelMap message_listeners, std::size_t max_message, runtime::ConnectionSlotPtr slot,
                      std::chrono::steady_clock::time_point until, std::chrono::milliseconds deadline) {
    for (;;) {
        const ReadState state = read_queued(connection, message, max_message);
        if (state == ReadState::dropped) co_return;
        if (state == ReadState::whole) break;
        if (slot) slot->waiting();
        auto ready = co_await connection.wait_readable(until);
        if (slot) slot->working();
        if (!ready) {
            if (ready.error().kind == platform::PipeErrorKind::timed_out)
                LOG_DEBUG(log_target, "reply pipe peer sent no whole message within {} ms: closed", deadline.count());
            connection.close();
            co_return;
        }
    }
    co_await route_and_close(std::move(connection), read_received(message), std::move(reply_waiters),
                             std::move(message_listeners), std::move(slot));
}

}  // namespace

Async<void> pipe_route_message(std::string text, SharedChannelMap reply_waiters,
                               SharedChannelMap message_listeners) {
    co_await route_read_message(tools::pipe_message_read(text, "reply pipe"), std::move(reply_waiters),
                                std::move(message_listeners));
}

Async<void> pipe_server_accept(platform::PipeServer server, SharedChannelMap reply_waiters,
                               SharedChannelMap message_listeners, ReplyPipeLimits limits) {
    auto slots = runtime::ConnectionSlots::make({.pending = limits.connections, .established = 1});
    // A usual message that is there whole at the accept is routed here, with
    // no task of its own and no wait.
    constexpr std::size_t read_here_up_to = 4096;
    for (;;) {
        // The slot first: while every slot is at work, peers wait in the backlog.
        auto slot = co_await slots->admit();
        auto connection = co_await server.accept();
        if (!connection) {
            // Out of descriptors: the connection that waited longest for its
            // peer makes room, and the system has a moment.
            tools::print_tool_line("创建server_instance 异常", "");
            LOG_WARN(log_target, "{}", connection.error().message);
            slot.reset();
            slots->drop_longest_waiting();
            co_await runtime::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        const auto until = std::chrono::steady_clock::now() + limits.message_deadline;
        std::string message;
        const ReadState state = read_queued(*connection, message, max_pipe_message, read_here_up_to);
        if (state == ReadState::dropped) continue;
        if (state == ReadState::whole) {
            auto read = read_received(message);
            if (route_at_once(read, reply_waiters, message_listeners)) {
                connection->close();
                continue;
            }
            runtime::spawn(
                route_and_close(std::move(*connection), std::move(read), reply_waiters, message_listeners, std::move(slot)));
            continue;
        }
        auto task = read_rest(std::move(*connection), std::move(message), reply_waiters, message_listeners,
                              max_pipe_message, slot, until, limits.message_deadline);
        auto handle = runtime::spawn(std::move(task));
        slot->on_drop([handle] { handle.abort(); });
    }
}

Async<void> pipe_read_loop(platform::PipeConnection connection, SharedChannelMap reply_waiters,
                           SharedChannelMap message_listeners, std::size_t max_message, runtime::ConnectionSlotPtr slot,
                           std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    co_await read_rest(std::move(connection), {}, std::move(reply_waiters), std::move(message_listeners), max_message,
                       std::move(slot), until, deadline);
}

}  // namespace plovin::services::bridge
