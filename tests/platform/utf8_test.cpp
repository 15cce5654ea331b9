/*
 * Runs one table of byte strings through decoding, validation and, for the valid rows, encoding,
 * so that the three are held to the same idea of UTF-8.
 */
#include "platform/utf8.hpp"

#include <gtest/gtest.h>

namespace plovin::platform {
namespace {

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidPart) {
    struct Case {
        std::string bytes;
        std::u32string code_points;
        bool valid;
    };
    // Some literals are split because a hex escape takes in every hex digit after it: \xFF
    // followed directly by b would be read as one escape.
    const Case cases[] = {
        {"abc", U"abc", true},
        {"\xE4\xBE\x8B\xF0\x9F\x98\x80", U"例😀", true},
        {"a\xFF" "b", U"a\uFFFDb", false},
        {"\xE4\xBE", U"\uFFFD", false},                  // cut sequence: one replacement
        {"\xE4\xBE" "x", U"\uFFFDx", false},
        {"\xC0\x80", U"\uFFFD\uFFFD", false},            // overlong
        {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD", false},  // surrogate
        {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD", false},  // above U+10FFFF
        {"", U"", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_utf8_lossy(c.bytes), c.code_points) << c.bytes;
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
        // Only valid input survives the round trip, since a replaced byte is lost in the decoded
        // text.
        if (c.valid) {
            EXPECT_EQ(encode_utf8(c.code_points), c.bytes);
        }
    }
}

}  // namespace
}  // namespace plovin::platform
