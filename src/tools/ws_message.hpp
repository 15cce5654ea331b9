// One WebSocket message as the program's local servers pass it around: a
// data message (text or binary) or a control frame (ping, pong, close).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace plovin::tools {

struct WsMessage {
    enum class Kind { text, binary, ping, pong, close };
    Kind kind = Kind::text;
    std::string data;  // payload bytes; for a close, its reason
    // A close's status code; 0 when the close frame carried none.
    std::uint16_t close_code = 0;

    static WsMessage text(std::string s) { return {Kind::text, std::move(s)}; }
    static WsMessage binary(std::string s) { return {Kind::binary, std::move(s)}; }
    static WsMessage ping(std::string s = {}) { return {Kind::ping, std::move(s)}; }
    static WsMessage pong(std::string s = {}) { return {Kind::pong, std::move(s)}; }
    static WsMessage close(std::string reason = {}) { return {Kind::close, std::move(reason)}; }
    static WsMessage close_frame(std::uint16_t code, std::string reason) {
        return {Kind::close, std::move(reason), code};
    }

    bool operator==(const WsMessage&) const = default;
};

// "Text", "Binary", "Ping", "Pong", "Close".
inline const char* ws_kind_name(WsMessage::Kind kind) {
    switch (kind) {
        case WsMessage::Kind::text: return "Text";
        case WsMessage::Kind::binary: return "Binary";
        case WsMessage::Kind::ping: return "Ping";
        case WsMessage::Kind::pong: return "Pong";
        case WsMessage::Kind::close: return "Close";
    }
    return "Text";
}

}  // namespace plovin::tools
