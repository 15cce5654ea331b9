#include "tools/text_encoding.hpp"

#include <gtest/gtest.h>

namespace plovin::tools {
namespace {

TEST(TextEncoding, ByteOrderMarksChooseTheDecoding) {
    struct Case {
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
        EXPECT_EQ(d.text, c.text);
        EXPECT_EQ(d.lossless, c.lossless);
    }
}

TEST(TextEncoding, Gb18030Fallback) {
    auto d = decode_with_bom("\xD6\xD0\xCE\xC4", "GB18030");  // "中文"
    EXPECT_EQ(d.text, "\xE4\xB8\xAD\xE6\x96\x87");
    EXPECT_TRUE(d.lossless);
}

}  // namespace
}  // namespace plovin::tools
