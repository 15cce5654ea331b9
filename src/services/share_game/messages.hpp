// What the program and the share-game service say to each other: the login
// command it sends, the status messages it reads, and the platform login
// request written to the cloud-save plugin after a login.
#pragma once

#include "tools/ws_message.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plovin::services::share_game {

// Longest status text a message may carry, in bytes.
inline constexpr std::size_t kStatusTextLimit = 256;

// Five MessagePack values back to back, each in its shortest form: 10, the
// order number, the game id as an unsigned integer (a negative one as its
// two's complement), "111", 0.
std::string share_game_login_command(std::string_view order_no, std::int64_t game_id);

struct ShareGameStatus {
    std::uint64_t number = 0;
    std::uint64_t kind = 0;
    std::string text;
    bool operator==(const ShareGameStatus&) const = default;
};

// Reads a status message: a number and a kind (unsigned, or signed encodings
// holding a value that is not negative) and a UTF-8 string of at most 256
// bytes. Bytes after the third value are ignored. Any other encoding, or a
// payload that ends early, gives nothing.
std::optional<ShareGameStatus> share_game_read_status(std::string_view payload);

// Whether a decoded status goes on to the run steps: kind 1 or 2, and a
// text that is not empty, not "quit" and holds no "gameclosed".
bool share_game_hands_on(const ShareGameStatus& status);

// {"jsonrpc":"2.0","method":"PlatformLogin","params":{"order_no":…,"platform_type":…}}
nlohmann::ordered_json share_game_platform_login(const std::string& order_no, std::int64_t platform_type);

// "[1, 2, 3]": the bytes as decimal numbers, for the trace log.
std::string share_game_byte_list(std::string_view bytes);

// A close message for the trace log: `CloseFrame { code: 1000, reason: "bye" }`,
// or "None" when the close frame carried no status code.
std::string share_game_close_text(const tools::WsMessage& close);

}  // namespace plovin::services::share_game
