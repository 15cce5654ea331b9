/*
 * Checks that the ASCII helpers ignore case for the letters A to Z alone and leave other bytes as
 * they are.
 */
#include "tools/ascii.hpp"

#include <gtest/gtest.h>

namespace plovin::tools {
namespace {

TEST(Ascii, OnlyAsciiLettersFoldTogether) {
    struct Case {
        std::string a;
        std::string b;
        bool equal;
    } cases[] = {
        {"PlovinCore.EXE", "plovincore.exe", true},
        {"ABCDEF0123", "abcdef0123", true},
        {"", "", true},
        {"abc", "abcd", false},
        {"[", "{", false},                       // 0x5B and 0x7B differ by the case bit
        {"\xC3\x84", "\xC3\xA4", false},         // Ä and ä stay apart
        {"@", "`", false},
    };
    // Each pair is compared both ways round, so a length check on one side only would show. '@'
    // and '`' sit just before 'A' and 'a', the lower edge of the folded range.
    for (const auto& c : cases) {
        EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(ascii_iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
    EXPECT_TRUE(ascii_istarts_with("Content-Length: 5", "content-length:"));
    EXPECT_FALSE(ascii_istarts_with("Content", "content-length:"));
    EXPECT_EQ(ascii_lower("Text/HTML; Charset=GBK \xC3\x84"), "text/html; charset=gbk \xC3\x84");
}

}  // namespace
}  // namespace plovin::tools
