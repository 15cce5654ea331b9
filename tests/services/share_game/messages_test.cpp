/*
 * Checks the messages exchanged with the share game service at byte level: the login command and
 * the status reader, both in MessagePack, then the rule for handing a status on, the platform
 * login in JSON and the byte list for display. A status passes through two stages: the reader
 * judges only the encoding, and share_game_hands_on then judges kind and text. The tables sit on
 * the borders where an encoding changes its width or a rule changes its answer.
 */
#include "services/share_game/messages.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace plovin::services::share_game {
namespace {

// Takes int values so that bytes above 0x7f need no cast in the tables. Zero bytes are kept, where
// a C string would end.
std::string bytes(std::vector<int> list) {
    std::string out;
    for (int b : list) out.push_back(static_cast<char>(b));
    return out;
}

std::string hex(const std::string& data) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: as a negative char, 0xff would give a negative index into digits.
    for (unsigned char c : data) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST(ShareGameLoginCommand, ShortestFormsBackToBack) {
    // The command always ends in the string "111", with 0xa3 as the header for three bytes, and
    // the number 0.
    const std::string tail = bytes({0xa3, 0x31, 0x31, 0x31, 0x00});
    struct Case {
        std::string order_no;
        std::int64_t game_id;
        std::string head;  // after the leading 0x0a: the order number's header
        std::string game;  // the game id's bytes
    };
    // A string header counts bytes, not characters: three characters of 3 bytes each give 0xa0 + 9
    // = 0xa9.
    const std::string chinese = "订单号";  // 9 UTF-8 bytes
    // Each value takes the shortest form. 31 bytes still fit the one-byte header, 0xa0 + 31 =
    // 0xbf, while 32 need 0xd9 0x20 and 256 need 0xda 0x01 0x00. The number 127 is its own byte,
    // 128 becomes 0xcc 0x80, and 300 = 1 * 256 + 44 becomes 0xcd 0x01 0x2c. A negative id is
    // written as its unsigned 64-bit pattern, so -1 is 0xcf and eight bytes 0xff.
    const std::vector<Case> cases{
        {"A1B2", 300, bytes({0xa4}), bytes({0xcd, 0x01, 0x2c})},
        {std::string(31, 'x'), 1, bytes({0xbf}), bytes({0x01})},
        {std::string(32, 'x'), 1, bytes({0xd9, 0x20}), bytes({0x01})},
        {std::string(256, 'x'), 1, bytes({0xda, 0x01, 0x00}), bytes({0x01})},
        {chinese, 1, bytes({0xa9}), bytes({0x01})},
        {"", 0, bytes({0xa0}), bytes({0x00})},
        {"o", 127, bytes({0xa1}), bytes({0x7f})},
        {"o", 128, bytes({0xa1}), bytes({0xcc, 0x80})},
        {"o", 65536, bytes({0xa1}), bytes({0xce, 0x00, 0x01, 0x00, 0x00})},
        {"o", 4294967296LL, bytes({0xa1}), bytes({0xcf, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00})},
        {"o", -1, bytes({0xa1}), bytes({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.order_no.substr(0, 8) + " / " + std::to_string(c.game_id));
        // The values follow each other without an array header around them.
        const std::string want = "\x0a" + c.head + c.order_no + c.game + tail;
        EXPECT_EQ(hex(share_game_login_command(c.order_no, c.game_id)), hex(want));
    }
    // One whole command written out by hand, as a check that doesn't depend on how the table puts
    // its pieces together.
    EXPECT_EQ(hex(share_game_login_command("A1B2", 300)), "0a a4 41 31 42 32 cd 01 2c a3 31 31 31 00");
}

TEST(ShareGameStatusReader, AcceptsOnlyTheStatusEncodings) {
    // The header byte is added separately because in "\xa7connect" the letter c would be read as a
    // further hex digit of the escape.
    const std::string connect = bytes({0xa7}) + "connect";
    // The longest text accepted has 256 bytes, so this one passes and the next, one byte longer,
    // fails.
    const std::string long_text(256, 'a');
    const std::string too_long(257, 'a');
    struct Case {
        const char* name;
        std::string payload;
        std::optional<ShareGameStatus> want;
    };
    // A status is a number, a kind and a text in a row. Numbers may have any integer width, signed
    // forms included, if the value isn't negative: 0xce 0 0 1 0 is 256 and 0xd0 0x07 is 7. Kinds 0
    // and 3 are read as well, since filtering them isn't the reader's task. Of the text cases,
    // 0xc3 0x28 fails because 0x28 can't continue the character that 0xc3 begins, and the Chinese
    // text has 7 * 3 = 21 bytes.
    const std::vector<Case> cases{
        {"fixints and fixstr", bytes({0x01, 0x01}) + connect, ShareGameStatus{1, 1, "connect"}},
        {"kind 0", bytes({0x05, 0x00}) + connect, ShareGameStatus{5, 0, "connect"}},
        {"kind 3", bytes({0x05, 0x03}) + connect, ShareGameStatus{5, 3, "connect"}},
        {"uint 8, 16", bytes({0xcc, 0xc8, 0xcd, 0x00, 0x02}) + connect, ShareGameStatus{200, 2, "connect"}},
        {"uint 32, 64", bytes({0xce, 0, 0, 1, 0, 0xcf, 0, 0, 0, 0, 0, 0, 0, 1}) + connect, ShareGameStatus{256, 1, "connect"}},
        {"int 8, 16 not negative", bytes({0xd0, 0x07, 0xd1, 0x00, 0x01}) + connect, ShareGameStatus{7, 1, "connect"}},
        {"int 32, 64 not negative", bytes({0xd2, 0, 0, 0, 9, 0xd3, 0, 0, 0, 0, 0, 0, 0, 2}) + connect,
         ShareGameStatus{9, 2, "connect"}},
        {"int 8 negative", bytes({0xd0, 0xff, 0x01}) + connect, std::nullopt},
        {"int 64 negative", bytes({0x01, 0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0}) + connect, std::nullopt},
        {"negative fixint first", bytes({0xff, 0x01}) + connect, std::nullopt},
        {"float kind", bytes({0x01, 0xca, 0x3f, 0x80, 0x00, 0x00}) + connect, std::nullopt},
        {"nil text", bytes({0x01, 0x01, 0xc0}), std::nullopt},
        {"binary text", bytes({0x01, 0x01, 0xc4, 0x01, 0x41}), std::nullopt},
        {"array first", bytes({0x91, 0x01, 0x01}) + connect, std::nullopt},
        {"str 8 without its length", bytes({0x01, 0x01, 0xd9}), std::nullopt},
        {"str 8 of 255 bytes", bytes({0x01, 0x01, 0xd9, 0xff}) + std::string(255, 'b'),
         ShareGameStatus{1, 1, std::string(255, 'b')}},
        {"str 16 of 256 bytes", bytes({0x01, 0x01, 0xda, 0x01, 0x00}) + long_text, ShareGameStatus{1, 1, long_text}},
        {"str 16 of 257 bytes", bytes({0x01, 0x01, 0xda, 0x01, 0x01}) + too_long, std::nullopt},
        {"str 32", bytes({0x01, 0x01, 0xdb, 0, 0, 0, 2}) + "ok", ShareGameStatus{1, 1, "ok"}},
        {"str 8 Chinese", bytes({0x01, 0x01, 0xd9, 21}) + "订单不在租赁中", ShareGameStatus{1, 1, "订单不在租赁中"}},
        {"invalid UTF-8", bytes({0x01, 0x01, 0xa2, 0xc3, 0x28}), std::nullopt},
        {"truncated text", bytes({0x01, 0x01, 0xa7}) + "conn", std::nullopt},
        {"truncated number", bytes({0xcd, 0x01}), std::nullopt},
        {"empty", "", std::nullopt},
        {"trailing bytes ignored", bytes({0x01, 0x01}) + connect + bytes({0xc0, 0xff, 0x00}), ShareGameStatus{1, 1, "connect"}},
        {"empty text", bytes({0x01, 0x01, 0xa0}), ShareGameStatus{1, 1, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(share_game_read_status(c.payload), c.want);
    }
}

TEST(ShareGameStatusReader, HandsOnUsableTextsOfKindOneAndTwo) {
    struct Case {
        std::uint64_t kind;
        std::string text;
        bool handed_on;
    };
    // A status goes on when its kind is 1 or 2 and its text is not empty, not exactly "quit" and
    // doesn't contain "gameclosed" anywhere. The comparison with "quit" minds case and spaces, so
    // "Quit" and "quit " pass.
    const std::vector<Case> cases{
        {1, "connect", true},
        {2, "connect", true},
        {0, "connect", false},
        {3, "connect", false},
        {1, "the gameclosed now", false},
        {1, "gameclosed", false},
        {1, "", false},
        {1, "quit", false},
        {1, "Quit", true},
        {2, "quit ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + " '" + c.text + "'");
        EXPECT_EQ(share_game_hands_on({1, c.kind, c.text}), c.handed_on);
    }
}

TEST(ShareGamePlatformLogin, CompactJsonInMemberOrder) {
    // The expected text fixes the order of the members as well, which a plain comparison of JSON
    // objects might not.
    EXPECT_EQ(share_game_platform_login("A1", 2).dump(),
              R"({"jsonrpc":"2.0","method":"PlatformLogin","params":{"order_no":"A1","platform_type":2}})");
    // The -1 keeps the output on one line, and false leaves characters outside ASCII unescaped.
    EXPECT_EQ(share_game_platform_login("订单", -7).dump(-1, ' ', false),
              R"({"jsonrpc":"2.0","method":"PlatformLogin","params":{"order_no":"订单","platform_type":-7}})");
    EXPECT_EQ(share_game_platform_login("", 0).dump(),
              R"({"jsonrpc":"2.0","method":"PlatformLogin","params":{"order_no":"","platform_type":0}})");
}

TEST(ShareGameByteList, DecimalList) {
    // Bytes count as unsigned, so 0xff is shown as 255 and not -1, and a zero byte doesn't end the
    // list.
    EXPECT_EQ(share_game_byte_list(bytes({1, 0xff, 0})), "[1, 255, 0]");
    EXPECT_EQ(share_game_byte_list(""), "[]");
}

}  // namespace
}  // namespace plovin::services::share_game
