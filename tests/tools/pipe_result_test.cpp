/*
 * Pins down which texts count as a pipe reply and which error the others give. Every case goes
 * through pipe_result_read and then pipe_message_read, which must reach the same verdict and the
 * same id, method and params. The message form can also hand out the parsed JSON value, and that
 * is compared with a separate parse of the text.
 */
#include "tools/pipe_result.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace plovin::tools {
namespace {

struct Case {
    const char* name;
    const char* text;
    bool ok;
    std::uint32_t id = 0;
    const char* method = "";
    const char* params = "null";  // expected params as JSON text
    // Left empty, it matches whatever error comes, since find of an empty text succeeds at
    // position 0.
    const char* error_has = "";   // part of the expected error
};

// A failing case shows its name, not its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PipeResultRead : public ::testing::TestWithParam<Case> {};

TEST_P(PipeResultRead, FollowsTheReadingRules) {
    const Case& c = GetParam();
    auto r = pipe_result_read(c.text);
    // Fatal, because the branches below read the value or the error according to c.ok, and the
    // wrong one may not be there.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "read" : r.error());
    if (c.ok) {
        EXPECT_EQ(r->id, c.id);
        EXPECT_EQ(r->method, c.method);
        EXPECT_EQ(r->params, Json::parse(c.params));
    } else {
        EXPECT_NE(r.error().find(c.error_has), std::string::npos) << r.error();
    }
    // Read once with its value, the message gives the same reply.
    const auto message = pipe_message_read(c.text, "test");
    EXPECT_EQ(message.reply.has_value(), c.ok);
    if (c.ok && message.reply) {
        EXPECT_EQ(message.reply->id, r->id);
        EXPECT_EQ(message.reply->method, r->method);
        EXPECT_EQ(message.reply->params, r->params);
    }
    // The value is optional and independent of the reply: it is checked whenever present, even if
    // the JSON is no valid reply.
    if (message.value) {
        EXPECT_EQ(*message.value, Json::parse(c.text));
    }
}

// The id must be an integer of 32 bits without sign: 4294967295 is the largest accepted and
// 4294967296 is refused. 7.0 and 7e0 are refused too, since the way a number is written makes it
// floating point. Params may be null but not absent. The first missing field is reported in the
// order id, method, params, so a text with params alone names id. Repeating id is an error even
// with equal values, while unknown members may repeat. The array form needs exactly three
// elements.
INSTANTIATE_TEST_SUITE_P(
    Cases, PipeResultRead,
    ::testing::Values(
        Case{"object_with_foreign_member", R"({"id":7,"jsonrpc":"2.0","method":"m","params":null})", true, 7, "m"},
        Case{"array_form", R"([3,"start",{"b":1,"a":2}])", true, 3, "start", R"({"b":1,"a":2})"},
        Case{"max_id", R"({"id":4294967295,"method":"m","params":1})", true, 4294967295u, "m", "1"},
        Case{"surrounding_whitespace", " \r\n\t{\"id\":1,\"method\":\"m\",\"params\":[]} \n", true, 1, "m", "[]"},
        Case{"id_too_large", R"({"id":4294967296,"method":"m","params":1})", false, 0, "", "", "invalid value"},
        Case{"id_negative", R"({"id":-1,"method":"m","params":1})", false, 0, "", "", "invalid value"},
        Case{"id_fraction", R"({"id":7.0,"method":"m","params":1})", false, 0, "", "", "floating point"},
        Case{"id_exponent", R"({"id":7e0,"method":"m","params":1})", false, 0, "", "", "floating point"},
        Case{"id_string", R"({"id":"7","method":"m","params":1})", false, 0, "", "", "invalid type"},
        Case{"method_null", R"({"id":1,"method":null,"params":1})", false, 0, "", "", "invalid type"},
        Case{"params_missing", R"({"id":1,"method":"m"})", false, 0, "", "", "missing field `params`"},
        Case{"missing_in_field_order", R"({"params":1})", false, 0, "", "", "missing field `id`"},
        Case{"upper_case_id_is_foreign", R"({"ID":1,"method":"m","params":1})", false, 0, "", "", "missing field `id`"},
        Case{"duplicate_id_even_if_equal", R"({"id":1,"id":1,"method":"m","params":1})", false, 0, "", "",
             "duplicate field `id`"},
        Case{"duplicate_foreign_key_is_fine", R"({"x":1,"x":2,"id":1,"method":"m","params":1})", true, 1, "m", "1"},
        Case{"second_value_after", R"({"id":1,"method":"m","params":1} {})", false},
        Case{"trailing_character", R"({"id":1,"method":"m","params":1}x)", false},
        Case{"array_of_two", R"([1,"m"])", false, 0, "", "", "invalid length"},
        Case{"array_of_four", R"([1,"m",null,4])", false, 0, "", "", "invalid length"},
        Case{"scalar", R"("text")", false, 0, "", "", "invalid type"},
        Case{"empty", "   ", false},
        Case{"invalid_utf8", "{\"id\":1,\"method\":\"\xff\",\"params\":1}", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace plovin::tools
