/*
 * Checks the decoding of raw bytes to UTF-8, first by byte-order mark with an optional fallback
 * encoding, then by encoding name. Each decoded result carries the text and a `lossless` flag, and
 * the tables tie the two together: where malformed input was replaced by U+FFFD, written here as
 * the bytes EF BF BD, the flag must be false.
 */
#include "tools/text_encoding.hpp"

#include <gtest/gtest.h>

namespace plovin::tools {
namespace {

TEST(TextEncoding, ByteOrderMarksChooseTheDecoding) {
    struct Case {
        // Inputs with zero bytes need the std::string constructor that takes a length, or they
        // would end at the first zero. Literals are split after some hex escapes because an escape
        // swallows every hex digit that follows, such as the letter "a".
        std::string bytes;
        std::string text;
        bool lossless;
    } cases[] = {
        {"a=1\r\n", "a=1\r\n", true},
        {"\xEF\xBB\xBF" "a=\xE4\xB8\xAD", "a=\xE4\xB8\xAD", true},
        {std::string("\xFF\xFE" "a\0=\0-N", 8), "a=\xE4\xB8\xAD", true},   // U+4E2D little-endian
        {std::string("\xFE\xFF\0a\0=N-", 8), "a=\xE4\xB8\xAD", true},      // big-endian
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b", false},                        // stray byte
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", false},                   // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},   // surrogate
        {std::string("\xFF\xFE" "a\0\x00\xD8", 6), "a\xEF\xBF\xBD", false}, // lone high surrogate at the end
    };
    for (const auto& c : cases) {
        auto d = decode_with_bom(c.bytes);
        // The mark itself must not show up in the text. Malformed UTF-8 is replaced byte by byte:
        // the two-byte overlong form gives two replacement characters, the three-byte surrogate
        // gives three.
        EXPECT_EQ(d.text, c.text);
        EXPECT_EQ(d.lossless, c.lossless);
    }
}

TEST(TextEncoding, Gb18030Fallback) {
    // The input has no byte-order mark, so the encoding named in the second argument applies.
    auto d = decode_with_bom("\xD6\xD0\xCE\xC4", "GB18030");  // "中文"
    EXPECT_EQ(d.text, "\xE4\xB8\xAD\xE6\x96\x87");
    EXPECT_TRUE(d.lossless);
}

TEST(TextEncoding, NamedEncodingsReplaceMalformedInput) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* encoding;
        std::string text;
        bool lossless;
    } cases[] = {
        {"stray byte inside", "\xD6\xD0\xFF\xCE\xC4", "GB18030", "\xE4\xB8\xAD\xEF\xBF\xBD\xE6\x96\x87", false},
        {"sequence cut off by the end", "a\x81\x30", "GB18030", "a\xEF\xBF\xBD", false},
        {"lone low surrogate, name in lower case", std::string("\x00\xDC" "a\0", 4), "utf-16le", "\xEF\xBF\xBD" "a",
         false},
        {"unknown encoding", "abc", "x-nothing", "\xEF\xBF\xBD", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A GB18030 sequence cut off after two bytes gives one replacement character, not two. An
        // unknown encoding name replaces the whole input by a single one, so "abc" does not pass
        // through.
        auto d = decode_from(c.bytes, c.encoding);
        EXPECT_EQ(d.text, c.text);
        EXPECT_EQ(d.lossless, c.lossless);
    }
    EXPECT_TRUE(encoding_known("gbk"));
    EXPECT_TRUE(encoding_known("UTF-16LE"));
    EXPECT_FALSE(encoding_known("x-nothing"));
}

}  // namespace
}  // namespace plovin::tools
