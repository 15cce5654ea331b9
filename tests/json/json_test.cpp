/*
 * Checks parse_json: what it reads, what it refuses, and what it reports about either. A
 * parameterised test feeds it texts and compares the dump or the failure text, together with the
 * warning logged for too deep nesting. Further tests cover the size and characters of failure
 * texts, the order of keys in a big object and the callback for repeated keys. The last test reads
 * the program's own sources and fails if another JSON parse entry is used outside the module.
 */
#include "json/json.hpp"

#include "runtime/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace plovin::json {
namespace {

using namespace std::string_literals;

// A depth of 3 gives [[[]]]. With braces this would be invalid beyond one level, as an object
// needs a key before its value; nested_objects covers that.
std::string nested(std::size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
}

// A depth of 2 gives {"k":{"k":1}}; the number inside adds no level.
std::string nested_objects(std::size_t depth) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += "{\"k\":";
    return s + "1" + std::string(depth, '}');
}

// The tail that failure texts share: the size of the whole input, not the offset of the fault.
std::string bytes(std::size_t n) { return "(" + std::to_string(n) + " bytes)"; }

enum class Outcome { read, too_deep, invalid };

struct Case {
    const char* name;
    std::string text;
    Outcome outcome;
    // Left empty for too_deep, whose failure text is fixed apart from the byte count.
    std::string expected;  // the value's dump when read, else the failure text's start
};

// gtest finds this by argument-dependent lookup and prints the name in place of the text, which
// can be a million characters long.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ParseJson : public ::testing::TestWithParam<Case> {};

TEST_P(ParseJson, ReadsAsWrittenOrRefuses) {
    const Case& c = GetParam();
    // Has to exist before the parse, or the warning would be missed.
    log::Capture capture;
    auto got = parse_json(c.text, "test input");
    const bool refusal_logged =
        capture.contains(log::Level::warn, "Plovin::json",
                         "JSON from test input refused: nested deeper than 512 levels " + bytes(c.text.size()));
    // Checked for every outcome, so a text that is read or merely invalid must not log the depth
    // refusal.
    EXPECT_EQ(refusal_logged, c.outcome == Outcome::too_deep);
    switch (c.outcome) {
        case Outcome::read:
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(got->dump(), c.expected);
            break;
        case Outcome::too_deep:
            // On an unexpected success the dump may be huge, so the message shows its first 100
            // characters.
            ASSERT_FALSE(got) << got->dump().substr(0, 100);
            EXPECT_EQ(got.error(), "JSON nested deeper than 512 levels " + bytes(c.text.size()));
            break;
        case Outcome::invalid:
            ASSERT_FALSE(got) << got->dump().substr(0, 100);
            // Only the start and the byte count are fixed; the detail between them is left open.
            EXPECT_TRUE(got.error().starts_with(c.expected)) << got.error();
            EXPECT_TRUE(got.error().ends_with(" " + bytes(c.text.size()))) << got.error();
            break;
    }
}

// Depth counts open containers: 512 arrays around one object make 513 and are refused, while two
// siblings of 511 inside one array reach 512 and are read. Brackets inside strings do not count.
// An unclosed million is reported as too deep, not as truncated, but 600 leading closers make the
// text invalid before any depth is reached. NUL offsets count from zero: the first object in
// nul_between_calls takes 22 bytes, so its NUL is at 22. Those literals need the s suffix, since a
// plain char pointer would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseJson,
    ::testing::Values(
        Case{"key_order_kept", R"({"z":1,"a":{"y":[1,"x",null,true,2.5],"b":{}},"m":-3})", Outcome::read,
             R"({"z":1,"a":{"y":[1,"x",null,true,2.5],"b":{}},"m":-3})"},
        Case{"duplicate_key_first_place_last_value", R"({"a":1,"b":2,"a":3})", Outcome::read, R"({"a":3,"b":2})"},
        Case{"duplicate_container_value", R"({"a":[1],"b":2,"a":{"c":[3]}})", Outcome::read, R"({"a":{"c":[3]},"b":2})"},
        Case{"same_key_in_other_objects", R"([{"a":1},{"a":2}])", Outcome::read, R"([{"a":1},{"a":2}])"},
        Case{"scalar_root", R"("text")", Outcome::read, R"("text")"},
        Case{"whitespace_around", " \n[1,{\"b\":null}] \t\r\n", Outcome::read, R"([1,{"b":null}])"},
        Case{"big_numbers", R"([18446744073709551615,-9223372036854775808])", Outcome::read,
             R"([18446744073709551615,-9223372036854775808])"},
        Case{"arrays_at_the_bound", nested(512), Outcome::read, nested(512)},
        Case{"siblings_do_not_add_up", "[" + nested(511) + "," + nested(511) + "]", Outcome::read,
             "[" + nested(511) + "," + nested(511) + "]"},
        Case{"brackets_in_strings", "[\"" + std::string(2000, '[') + "\"]", Outcome::read,
             "[\"" + std::string(2000, '[') + "\"]"},
        Case{"escaped_quote_keeps_the_string_open", "[\"\\\"" + std::string(2000, '{') + "\"]", Outcome::read,
             "[\"\\\"" + std::string(2000, '{') + "\"]"},
        Case{"arrays_at_513", nested(513), Outcome::too_deep, ""},
        Case{"objects_at_513", nested_objects(513), Outcome::too_deep, ""},
        Case{"object_in_arrays_at_513", std::string(512, '[') + R"({"k":1})" + std::string(512, ']'),
             Outcome::too_deep, ""},
        Case{"unclosed_million", std::string(1'000'000, '['), Outcome::too_deep, ""},
        Case{"deep_text_of_a_descriptor", R"({"platform":)" + nested(100'000) + "}", Outcome::too_deep, ""},
        Case{"deep_value_then_a_key", R"({"AppName":"A","x":)" + nested(60'000) + R"(,"InstallLocation":"C:\\"})",
             Outcome::too_deep, ""},
        Case{"lone_surrogate_escape", R"({"a":"\udc00"})", Outcome::invalid, "not valid JSON text: "},
        Case{"truncated", R"({"a":[1,2)", Outcome::invalid, "not valid JSON text: "},
        Case{"trailing_text", R"({} {})", Outcome::invalid, "not valid JSON text: "},
        Case{"closers_first", std::string(600, ']') + nested(513), Outcome::invalid, "not valid JSON text: "},
        Case{"empty", "", Outcome::invalid, "not valid JSON text: "},
        Case{"nul_after_a_number", "123\0"s, Outcome::invalid, "not valid JSON text: NUL byte at offset 3 "},
        Case{"nul_after_an_array", "[1]\0"s, Outcome::invalid, "not valid JSON text: NUL byte at offset 3 "},
        Case{"nul_then_garbage", "\"a\"\0garbage"s, Outcome::invalid, "not valid JSON text: NUL byte at offset 3 "},
        Case{"nul_between_calls", R"({"name":"a","args":{}})"s + '\0' + R"({"name":"b"})", Outcome::invalid,
             "not valid JSON text: NUL byte at offset 22 "},
        Case{"nul_inside_a_string", "[\"a\0b\"]"s, Outcome::invalid, "not valid JSON text: NUL byte at offset 3 "},
        Case{"nul_first", "\0{}"s, Outcome::invalid, "not valid JSON text: NUL byte at offset 0 "}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// A failure quotes at most a short, printable part of the text, however long
// the text or the token at fault; the result can be sent on as JSON text.
TEST(ParseJson, FailureTextsAreBoundedAndPrintable) {
    // 8u << 20 is 8388608 bytes, far more than a failure text may hold, so an unbounded quotation
    // would show at once.
    const std::size_t eight_mib = 8u << 20;
    // The fault lies in different places: after long blank space, in an unclosed string, behind a
    // long token or inside it. Bytes such as 0xff and 0x01 must not reach the failure text as they
    // are.
    const std::vector<std::string> texts = {
        std::string(eight_mib, ' ') + "x",
        "\"" + std::string(eight_mib, 'a'),
        "[\"" + std::string(eight_mib, 'a') + "\"\xff]",
        "\"" + std::string(eight_mib, '\xe4') + "\"",
        std::string(eight_mib, '1') + "e",
        "[" + std::string(eight_mib, 't') + "]",
        "{\"" + std::string(1000, '\x01') + "\":1}",
    };
    for (const auto& text : texts) {
        auto got = parse_json(text, "test input");
        ASSERT_FALSE(got);
        const std::string& why = got.error();
        // The 64 leaves room for the fixed parts. For the first text they are 21 characters of
        // opening and 16 of " (8388609 bytes)", 37 together.
        EXPECT_LE(why.size(), 64 + max_json_failure_detail) << why;
        EXPECT_TRUE(why.starts_with("not valid JSON text: ")) << why;
        EXPECT_TRUE(why.ends_with(bytes(text.size()))) << why;
        for (char c : why) EXPECT_TRUE(c >= 0x20 && c <= 0x7e) << why;
    }
}

TEST(ParseJson, ManyKeysKeepTheirOrder) {
    std::string text = "{";
    // Keys run downwards from k100000, so a container that sorted them would put another key first
    // and the dump would differ.
    for (int i = 100000; i > 0; --i) text += (i == 100000 ? "\"k" : ",\"k") + std::to_string(i) + "\":" + std::to_string(i);
    text += "}";
    auto got = parse_json(text, "test input");
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), 100000u);
    EXPECT_EQ(got->begin().key(), "k100000");
    EXPECT_EQ((*got)["k1"], 1);
    // Compares the whole order, not just the first key.
    EXPECT_EQ(got->dump(), text);
}

// Keys met again, in small and large objects: each keeps its first place,
// takes its last value, and only the top-level object's are reported.
TEST(ParseJson, RepeatedKeysAndTheirReport) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
        std::vector<std::string> reported;
    };
    // Gives each of 1000 keys twice: first upwards with the value 0, then downwards with its own
    // number. The expected text has the upward order of the first pass and the numbers of the
    // second, for example "k7":7 in eighth place.
    std::string many = "{", many_expected = "{";
    for (int i = 0; i < 1000; ++i) many += "\"k" + std::to_string(i) + "\":0,";
    for (int i = 999; i >= 0; --i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + (i ? "," : "}");
    for (int i = 0; i < 1000; ++i) many_expected += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + (i < 999 ? "," : "}");
    std::vector<std::string> many_reported;
    // Repeats are reported as they are met, and the second pass starts at k999.
    for (int i = 999; i >= 0; --i) many_reported.push_back("k" + std::to_string(i));
    const Case cases[] = {
        {"nested_repeats_are_not_reported", R"({"a":1,"b":{"a":2,"a":3},"a":4,"c":[{"c":1,"c":2}]})",
         R"({"a":4,"b":{"a":3},"c":[{"c":2}]})", {"a"}},
        {"array_root_reports_nothing", R"([{"a":1,"a":2}])", R"([{"a":2}])", {}},
        {"empty_key", R"({"":1,"x":2,"":3})", R"({"":3,"x":2})", {""}},
        {"large_object", many, many_expected, many_reported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> reported;
        // Collects the keys during the parse; reported is created anew for each case, so reports
        // do not mix.
        auto got = parse_json(c.text, "test input", [&](const std::string& key) { reported.push_back(key); });
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->dump(), c.expected);
        EXPECT_EQ(reported, c.reported);
    }
}

// Every text the program parses goes through parse_json: no other parse
// entry of the JSON library appears in the sources outside this module.
TEST(ParseJson, NoOtherJsonParseInTheSources) {
    namespace fs = std::filesystem;
    // The source folder is fixed at build time, so the test does not depend on the working folder.
    const fs::path src = fs::path(PLOVIN_SOURCE_DIR) / "src";
    // A qualified call of a reading entry, or a JSON literal; the log filter's
    // and the pipe server's own parse and accept are no JSON reading.
    const std::regex entry(
        R"((\w+)\s*::\s*(parse|sax_parse|accept|parser|from_msgpack|from_cbor|from_bson|from_ubjson|from_bjdata)\s*\()");
    // Matches a closing quote followed by _json or _json_pointer, the library's literal suffixes,
    // which parse without a named call.
    const std::regex literal(R"("\s*_json(_pointer)?\b)");
    // Compared with the name directly before the ::, so Filter::parse( is passed over while
    // json::parse( is a hit.
    const std::vector<std::string> not_json = {"Filter", "PipeServer"};
    std::vector<std::string> found;
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(src)) {
        const auto ext = e.path().extension();
        if (!e.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
        const auto relative = fs::relative(e.path(), src).generic_string();
        // The module itself has to call the library, so its two files are exempt.
        if (relative == "json/json.cpp" || relative == "json/json.hpp") continue;
        ++files;
        std::ifstream in(e.path());
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            bool hit = std::regex_search(line, literal);
            // Goes through all matches of the line, so an exempt call does not hide another one
            // after it.
            for (auto it = std::sregex_iterator(line.begin(), line.end(), entry); it != std::sregex_iterator(); ++it) {
                if (std::find(not_json.begin(), not_json.end(), (*it)[1].str()) == not_json.end()) hit = true;
            }
            if (hit) found.push_back("src/" + relative + ":" + std::to_string(number) + ": " + line);
        }
    }
    // Without this a wrong folder with few or no sources would pass, as nothing would be found in
    // it.
    EXPECT_GT(files, 100u) << "the sources were not found under " << src;
    // Gathers the hits into one message, so a single run names every place to change.
    std::ostringstream list;
    for (const auto& f : found) list << f << "\n";
    EXPECT_TRUE(found.empty()) << "read JSON with json::parse_json instead:\n" << list.str();
}

}  // namespace
}  // namespace plovin::json
