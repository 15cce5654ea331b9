// Writes a connection's queued WebSocket messages to its stream, for the
// program's local WebSocket servers.
#pragma once

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "tools/ws_message.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <tuple>

namespace plovin::tools {

// In queue order, until the queue ends, a close has been sent or a write
// fails. Control payloads are cut to what a frame can carry.
template <class Stream>
runtime::Async<void> write_ws_messages(boost::beast::websocket::stream<Stream>& ws,
                                       runtime::Receiver<WsMessage>& outgoing) {
    namespace websocket = boost::beast::websocket;
    constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    for (;;) {
        auto message = co_await outgoing.recv();
        if (!message) co_return;
        boost::beast::error_code ec;
        switch (message->kind) {
            case WsMessage::Kind::text:
            case WsMessage::Kind::binary:
                ws.text(message->kind == WsMessage::Kind::text);
                std::tie(ec, std::ignore) = co_await ws.async_write(boost::asio::buffer(message->data), tuple);
                break;
            case WsMessage::Kind::ping:
            case WsMessage::Kind::pong: {
                message->data.resize(std::min<std::size_t>(message->data.size(), 125));
                const websocket::ping_data payload(message->data);
                if (message->kind == WsMessage::Kind::ping)
                    std::tie(ec) = co_await ws.async_ping(payload, tuple);
                else
                    std::tie(ec) = co_await ws.async_pong(payload, tuple);
                break;
            }
            case WsMessage::Kind::close: {
                message->data.resize(std::min<std::size_t>(message->data.size(), 123));
                const websocket::close_reason reason(websocket::close_code::normal, message->data);
                std::tie(ec) = co_await ws.async_close(reason, tuple);
                co_return;
            }
        }
        if (ec) co_return;
    }
}

}  // namespace plovin::tools
