/*
 * Exercises the nesting limit on JSON text and the two ways a bad text is reported. One table runs
 * each text through both json_depth_within and parse_json, so the two have to agree on the limit
 * of 512 levels. Text beyond it gives a fixed error and a warning that carries the byte count,
 * while a syntax error gives the parser's own message and no record under that log target.
 */
#include "tools/json.hpp"

#include "runtime/log.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace plovin::tools {
namespace {

std::string nested(std::size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
}

struct Case {
    const char* name;
    std::string text;
    bool within;  // within 512 levels
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class JsonDepth : public ::testing::TestWithParam<Case> {};

TEST_P(JsonDepth, CountsArraysAndObjectsOutsideStrings) {
    const Case& c = GetParam();
    EXPECT_EQ(json_depth_within(c.text), c.within);
    // The capture has to be open before parse_json runs, or the warning would be missed.
    log::Capture capture;
    auto parsed = parse_json(c.text, "test input");
    const bool refused_line =
        capture.contains(log::Level::warn, "Plovin::tools::json",
                         "JSON from test input refused: nested deeper than 512 levels (" +
                             std::to_string(c.text.size()) + " bytes)");
    EXPECT_EQ(refused_line, !c.within);
    if (!c.within) {
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), "JSON nested deeper than 512 levels");
    }
}

// Arrays and objects share one count: 512 open arrays around one object make 513 and are refused.
// Only levels open at the same time add up, so two siblings of 511 inside one array reach 1 + 511
// = 512 and pass. A text need not be well formed to be refused: a million openers without a closer
// exceed the limit, and 600 stray closers in front do not make room for 513 openers.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonDepth,
    ::testing::Values(Case{"flat", R"({"a":1,"b":[1,2]})", true}, Case{"arrays_at_512", nested(512), true},
                      Case{"arrays_at_513", nested(513), false},
                      Case{"objects_at_513", std::string(512, '[') + R"({"k":1})" + std::string(512, ']'), false},
                      Case{"siblings_do_not_add_up", "[" + nested(511) + "," + nested(511) + "]", true},
                      Case{"brackets_in_strings", "[\"" + std::string(2000, '[') + "\"]", true},
                      Case{"escaped_quote_keeps_the_string_open", "[\"\\\"" + std::string(2000, '{') + "\"]", true},
                      Case{"unclosed_million", std::string(1'000'000, '['), false},
                      Case{"closers_first_do_not_lower_the_count", std::string(600, ']') + nested(513), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseJson, SyntaxErrorsCarryTheParserMessageAndAreNotLogged) {
    log::Capture capture;
    auto parsed = parse_json(R"({"a":)", "test input");
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().find("parse error"), std::string::npos) << parsed.error();
    EXPECT_TRUE(capture.records("Plovin::tools::json").empty());
    auto trailing = parse_json("{} x", "test input");
    EXPECT_FALSE(trailing);
    auto value = parse_json(" [1,{\"b\":null}] \n", "test input");
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(*value, Json::parse(R"([1,{"b":null}])"));
}

}  // namespace
}  // namespace plovin::tools
