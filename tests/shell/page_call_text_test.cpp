/*
 * Feeds JSON texts to parse_page_call_text and compares the dump of each accepted one with an
 * expected text, so key order counts, not just equal values. A table of named cases drives one
 * parameterized test for short texts, depth bounds and refusals. A separate test builds an object
 * of 100000 keys.
 */
#include "shell/page_call_text.hpp"

#include <gtest/gtest.h>

namespace {

using plovin::shell::Json;
using plovin::shell::parse_page_call_text;

// nested(2) gives [[]], so depth counts the innermost, empty array too.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string expected_dump;  // when ok
};
// gtest finds this by argument-dependent lookup; without it a Case would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PageCallText : public ::testing::TestWithParam<Case> {};

TEST_P(PageCallText, ReadsAsWrittenOrRefuses) {
    const Case& c = GetParam();
    auto got = parse_page_call_text(c.text);
    // A mismatch ends the test here, so the dump below is never taken from a result without a
    // value.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? got->dump() : got.error());
    if (c.ok) {
        EXPECT_EQ(got->dump(), c.expected_dump);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PageCallText,
    ::testing::Values(
        Case{"key_order_kept", R"({"z":1,"a":{"y":[1,"x",null,true,2.5],"b":{}},"m":-3})", true,
             R"({"z":1,"a":{"y":[1,"x",null,true,2.5],"b":{}},"m":-3})"},
        Case{"duplicate_key_first_place_last_value", R"({"a":1,"b":2,"a":3})", true, R"({"a":3,"b":2})"},
        Case{"same_key_in_other_objects", R"([{"a":1},{"a":2}])", true, R"([{"a":1},{"a":2}])"},
        Case{"scalar_root", R"("text")", true, R"("text")"},
        Case{"big_numbers", R"([18446744073709551615,-9223372036854775808])", true,
             R"([18446744073709551615,-9223372036854775808])"},
        Case{"depth_at_bound", nested(512), true, nested(512)},
        Case{"depth_over_bound", nested(513), false, ""},
        Case{"deep_objects_over_bound", [] {
                 // 600 openings get 600 closing braces, so the text is well formed and its depth
                 // alone, over 512, gets it refused.
                 std::string s;
                 for (int i = 0; i < 600; ++i) s += "{\"k\":";
                 return s + "1" + std::string(600, '}');
             }(),
             false, ""},
        Case{"lone_surrogate_escape", R"({"a":"\udc00"})", false, ""},
        Case{"truncated", R"({"a":[1,2)", false, ""},
        Case{"trailing_text", R"({} {})", false, ""},
        Case{"empty", "", false, ""}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(PageCallTextMany, ManyKeysKeepTheirOrderAndMatchTheOrdinaryParse) {
    std::string text = "{";
    // Keys run down from k100000 to k1; a parser that sorted them would put k1 first.
    for (int i = 100000; i > 0; --i) text += (i == 100000 ? "" : ",") + ("\"k" + std::to_string(i) + "\":" + std::to_string(i));
    text += "}";
    auto got = parse_page_call_text(text);
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), 100000u);
    EXPECT_EQ(got->begin().key(), "k100000");
    EXPECT_EQ(got->dump(), text);
}

}  // namespace
