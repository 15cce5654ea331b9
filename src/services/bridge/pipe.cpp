#include "services/bridge/pipe.hpp"

#include "tools/text_encoding.hpp"

#include "platform/settings.hpp"
#include "runtime/log.hpp"
#include "tools/json.hpp"
#include "tools/path.hpp"
#include "tools/pipe_result.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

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

// One whole write, open and busy waits included, ended at `limit`.
Async<std::expected<void, std::string>> write_text(std::string request_pipe_name, std::string text, BusyRetry retry,
                                                   std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto open = open_request_pipe(request_pipe_name, std::move(retry), deadline);
    auto client = co_await std::move(open);
    if (!client) co_return std::unexpected(client.error());
    auto written = co_await client->write_all(text, deadline);
    client->close();
    if (!written) {
        if (written.error().kind == platform::PipeErrorKind::timed_out)
            LOG_WARN(log_target, "request pipe {} took no whole message of {} bytes within {} ms: closed",
                     request_pipe_name, text.size(), limit.count());
        co_return std::unexpected(written.error().message);
    }
    co_return std::expected<void, std::string>{};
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

Async<std::expected<void, std::string>> pipe_write(std::string request_pipe_name, Json request, BusyRetry retry,
                                                   std::chrono::milliseconds limit) {
    auto text = compact_json(request);
    if (!text) co_return std::unexpected(text.error());
    auto write = write_text(std::move(request_pipe_name), std::move(*text), std::move(retry), limit);
    auto written = co_await std::move(write);
    co_return written;
}

Async<void> pipe_route_message(std::string text, SharedChannelMap reply_waiters,
                               SharedChannelMap message_listeners) {
    // Text that is not JSON, or nested too deep (logged), reaches no one.
    auto value = tools::parse_json(text, "reply pipe");
    if (!value) co_return;
    auto reply = tools::pipe_result_read(text);
    if (reply) {
        JsonSender waiter;
        {
            auto waiters = co_await reply_waiters->lock();
            auto it = waiters->find(reply->id);
            if (it != waiters->end()) {
                waiter = std::move(it->second);
                waiters->erase(it);
            }
        }
        // Sent once the map is free again: the woken waiter's task, which
        // soon registers its next waiter, finds it unlocked. A waiter channel
        // takes its single value at once; a waiter that gave up loses it.
        if (waiter.valid()) waiter.try_send(reply->params);
    }

    auto listeners = co_await message_listeners->lock();
    for (auto& entry : *listeners) {
        if (!entry.second.valid()) continue;
        Json copy = *value;
        const bool sent = co_await entry.second.send(std::move(copy));
        (void)sent;  // a listener that is gone keeps its entry
    }
}

Async<void> pipe_server_accept(platform::PipeServer server, SharedChannelMap reply_waiters,
                               SharedChannelMap message_listeners, ReplyPipeLimits limits) {
    auto slots = runtime::ConnectionSlots::make({.pending = limits.connections, .established = 1});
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
        auto task = pipe_read_loop(std::move(*connection), reply_waiters, message_listeners, max_pipe_message, slot,
                                   limits.message_deadline);
        auto handle = runtime::spawn(std::move(task));
        slot->on_drop([handle] { handle.abort(); });
    }
}

Async<void> pipe_read_loop(platform::PipeConnection connection, SharedChannelMap reply_waiters,
                           SharedChannelMap message_listeners, std::size_t max_message, runtime::ConnectionSlotPtr slot,
                           std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    // Room for a whole usual message, so it takes one read (and one for the end).
    std::array<char, 4096> area{};
    std::string message;
    for (;;) {
        if (slot) slot->waiting();
        auto n = co_await connection.read_some(area, until);
        if (slot) slot->working();
        if (!n) {
            if (n.error().kind == platform::PipeErrorKind::timed_out)
                LOG_DEBUG(log_target, "reply pipe peer sent no whole message within {} ms: closed", deadline.count());
            connection.close();
            co_return;
        }
        if (*n == 0) break;
        if (message.size() + *n > max_message) {
            LOG_WARN(log_target, "reply pipe message above {} bytes dropped", max_message);
            connection.close();
            co_return;
        }
        message.append(area.data(), *n);
    }
    tools::print_tool_line("GetLastError: ", std::to_string(errno));
    std::string text = utf8_lossy(message);
    tools::print_tool_line("pipe_rev_message: ", log::bounded_text(text));
    LOG_TRACE_F(log_target, (log::Fields{{"name", "pipe_rev_message"}, {"read_message", log::bounded_argument(text)}}), "");
    // The slot stays taken while the message is routed: a slow listener
    // holds new peers back in the backlog.
    co_await pipe_route_message(std::move(text), reply_waiters, message_listeners);
    connection.close();
}

}  // namespace plovin::services::bridge
