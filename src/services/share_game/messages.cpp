/*
 * Encodes the login command and decodes status payloads in MessagePack, and builds the JSON
 * request and the log texts that go with them. Encoding goes mostly through the JSON library,
 * while decoding uses a small Reader that accepts just the number and string forms a status may
 * have. A decoded status is then judged by share_game_hands_on.
 */
#include "services/share_game/messages.hpp"

#include "platform/utf8.hpp"

namespace plovin::services::share_game {

namespace {

using Json = nlohmann::ordered_json;

void append(std::string& out, const std::vector<std::uint8_t>& bytes) { out.append(bytes.begin(), bytes.end()); }

// A strict reader over one payload: every read checks the room left.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    // A lead byte up to 0x7f is the value itself; 0xcc to 0xcf announce unsigned and 0xd0 to 0xd3
    // signed values of 1, 2, 4 or 8 bytes. So `cd 01 2c` and `d1 01 2c` both read as 300, while
    // `d0 ff`, which is -1, gives nothing.
    std::optional<std::uint64_t> unsigned_value() {
        auto lead = byte();
        if (!lead) return std::nullopt;
        const std::uint8_t b = *lead;
        if (b <= 0x7f) return b;
        switch (b) {
            case 0xcc: return big_endian(1);
            case 0xcd: return big_endian(2);
            case 0xce: return big_endian(4);
            case 0xcf: return big_endian(8);
            case 0xd0: return non_negative(1);
            case 0xd1: return non_negative(2);
            case 0xd2: return non_negative(4);
            case 0xd3: return non_negative(8);
            default: return std::nullopt;
        }
    }

    // The short form holds the length in the lead byte, so 0xa3 means 3 bytes. Other lead bytes
    // leave `length` empty and are refused below.
    std::optional<std::string> text(std::size_t limit) {
        auto lead = byte();
        if (!lead) return std::nullopt;
        const std::uint8_t b = *lead;
        std::optional<std::uint64_t> length;
        if (b >= 0xa0 && b <= 0xbf) length = b - 0xa0u;
        else if (b == 0xd9) length = big_endian(1);
        else if (b == 0xda) length = big_endian(2);
        else if (b == 0xdb) length = big_endian(4);
        // Checked before the copy, so an announced length cannot cause a read past the end or a
        // copy above the limit. The subtraction cannot wrap because `at_` stays at or below the
        // size.
        if (!length || *length > limit || *length > bytes_.size() - at_) return std::nullopt;
        std::string out(bytes_.substr(at_, static_cast<std::size_t>(*length)));
        at_ += static_cast<std::size_t>(*length);
        if (!platform::is_valid_utf8(out)) return std::nullopt;
        return out;
    }

private:
    std::optional<std::uint8_t> byte() {
        if (at_ >= bytes_.size()) return std::nullopt;
        return static_cast<std::uint8_t>(bytes_[at_++]);
    }
    std::optional<std::uint64_t> big_endian(std::size_t width) {
        if (bytes_.size() - at_ < width) return std::nullopt;
        std::uint64_t v = 0;
        // The high byte comes first: for `01 2c`, v goes from 0 to 1 and then to 1 * 256 + 44 =
        // 300.
        for (std::size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<std::uint8_t>(bytes_[at_++]);
        return v;
    }
    // A signed value of `width` bytes whose sign bit is clear.
    std::optional<std::uint64_t> non_negative(std::size_t width) {
        auto v = big_endian(width);
        // For one byte the shift is 7, so 0x7f leaves 0 and passes, and 0x80 leaves 1 and is
        // refused.
        if (!v || (*v >> (width * 8 - 1)) != 0) return std::nullopt;
        return v;
    }

    std::string_view bytes_;
    std::size_t at_ = 0;
};

}  // namespace

// Order "A1" with game 300 gives `0a a2 41 31 cd 01 2c a3 31 31 31 00`.
std::string share_game_login_command(std::string_view order_no, std::int64_t game_id) {
    std::string out;
    out.push_back('\x0a');
    append(out, Json::to_msgpack(Json(std::string(order_no))));
    append(out, Json::to_msgpack(Json(static_cast<std::uint64_t>(game_id))));
    // The literal is split because a hex escape takes in every hex digit after it, and the 1s
    // would become part of the number.
    out += "\xa3" "111";
    // Pushed as a character, since appending it as a C string would add nothing.
    out.push_back('\x00');
    return out;
}

std::optional<ShareGameStatus> share_game_read_status(std::string_view payload) {
    // The reads share one position, so their order is the wire order: `05 01 a2 6f 6b` gives
    // number 5, kind 1 and text "ok".
    Reader reader(payload);
    auto number = reader.unsigned_value();
    if (!number) return std::nullopt;
    auto kind = reader.unsigned_value();
    if (!kind) return std::nullopt;
    auto text = reader.text(kStatusTextLimit);
    if (!text) return std::nullopt;
    return ShareGameStatus{*number, *kind, std::move(*text)};
}

bool share_game_hands_on(const ShareGameStatus& status) {
    if (status.kind != 1 && status.kind != 2) return false;
    // "gameclosed" rules a text out wherever it stands in it, while "quit" must be the whole text,
    // so "quitting" passes.
    if (status.text.find("gameclosed") != std::string::npos) return false;
    return !status.text.empty() && status.text != "quit";
}

nlohmann::ordered_json share_game_platform_login(const std::string& order_no, std::int64_t platform_type) {
    return Json{{"jsonrpc", "2.0"},
                {"method", "PlatformLogin"},
                {"params", Json{{"order_no", order_no}, {"platform_type", platform_type}}}};
}

std::string share_game_byte_list(std::string_view bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ", ";
        // Goes through uint8_t because char may be signed, and byte 0xff would then print as
        // 4294967295 instead of 255.
        out += std::to_string(static_cast<unsigned>(static_cast<std::uint8_t>(bytes[i])));
    }
    return out + "]";
}

std::string share_game_close_text(const tools::WsMessage& close) {
    if (close.close_code == 0) return "None";
    // Dumping the reason as JSON quotes and escapes it, and the replace handler substitutes
    // invalid UTF-8 where the default would throw.
    return "CloseFrame { code: " + std::to_string(close.close_code) + ", reason: " +
           nlohmann::json(close.data).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + " }";
}

}  // namespace plovin::services::share_game
