/*
 * Checks the parser for VDF text, the nested key and value format of Steam's files, along with its
 * limits and its lookups. Most cases compare a parsed tree with a compact one-line form made by
 * `shape`, or expect a failed parse. Separate tests probe the depth and size limits at their exact
 * edges and show how a lookup treats repeated keys.
 */
#include "tools/vdf.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace plovin::tools {
namespace {

// A compact form of a tree: text as "k=v", objects as "k{...}", pairs by ";".
std::string shape(const VdfNode& node) {
    // Recurses into objects and keeps the order of entries, so reordered or merged keys change the
    // result: a key "o" holding k=1 and then k=2 gives "o{k=1;k=2}". Nothing is escaped, so an
    // empty key with an empty value is just "=".
    std::string out;
    for (const auto& e : node.entries) {
        if (!out.empty()) out += ';';
        out += e.key;
        out += e.value.is_object ? "{" + shape(e.value) + "}" : "=" + e.value.text;
    }
    return out;
}

struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> shape;  // nullopt: the text does not parse
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class VdfParse : public ::testing::TestWithParam<Case> {};

TEST_P(VdfParse, GivesTheTree) {
    const Case& c = GetParam();
    auto doc = vdf_parse(c.text);
    if (!c.shape) {
        // The streamed text is evaluated only when the expectation fails, which means the parse
        // succeeded, so `doc` holds a tree when it is dereferenced.
        EXPECT_FALSE(doc) << shape(*doc);
        return;
    }
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(shape(*doc), *c.shape);
}

// A backslash is an escape only before certain characters: \", \\, \n and \t are converted, while
// the backslashes in D:\Games\Apps stay as they are because \G and \A are not escapes. An empty
// document is a valid tree without entries, whereas a key without a value or an unbalanced brace
// fails the parse.
INSTANTIATE_TEST_SUITE_P(
    Texts, VdfParse,
    ::testing::Values(
        Case{"library list",
             "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"C:\\\\Program Files (x86)\\\\Steam\"\n"
             "\t\t\"apps\"\n\t\t{\n\t\t\t\"228980\"\t\t\"0\"\n\t\t}\n\t}\n}\n",
             "libraryfolders{0{path=C:\\Program Files (x86)\\Steam;apps{228980=0}}}"},
        Case{"comments anywhere", "// head\n\"a\" // after key\n{ \"b\" \"c\" // tail\n}\n// end", "a{b=c}"},
        Case{"bare words", "AppState { appid 730 StateFlags 4 }", "AppState{appid=730;StateFlags=4}"},
        Case{"escapes", R"("k" "a\"b\\c\nd\te")", "k=a\"b\\c\nd\te"},
        Case{"other backslashes stay", R"("path" "D:\Games\Apps")", "path=D:\\Games\\Apps"},
        Case{"repeated keys kept in order", R"("o" { "k" "1" "k" "2" })", "o{k=1;k=2}"},
        Case{"empty key and value", R"("" "")", "="},
        Case{"byte-order mark", "\xEF\xBB\xBF\"a\" \"b\"", "a=b"},
        Case{"empty document", "  \n", ""},
        Case{"several top-level pairs", R"("a" "1" "b" { })", "a=1;b{}"},
        Case{"newline inside a text", "\"a\" \"x\ny\"", "a=x\ny"},
        Case{"unterminated text", R"("a" "b)", std::nullopt},
        Case{"unterminated key", R"("a)", std::nullopt},
        Case{"missing closing brace", R"("a" { "b" "c")", std::nullopt},
        Case{"stray closing brace", R"("a" "b" })", std::nullopt},
        Case{"key without value", R"("a")", std::nullopt},
        Case{"key without value before brace end", R"("o" { "a" })", std::nullopt},
        Case{"brace as key", R"({ "a" "b" })", std::nullopt},
        Case{"backslash at the end", "\"a\" \"b\\", std::nullopt}),
    [](const ::testing::TestParamInfo<Case>& info) {
        std::string n = info.param.name;
        for (char& ch : n) {
            // Test names may hold only letters, digits and underscores, so "bare words" becomes
            // bare_words. Row names must still differ after this step. The cast matters because
            // isalnum is undefined for negative char values.
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return n;
    });

// Builds objects nested `depth` levels deep, each the only entry of its parent; depth 2 gives "k"
// { "k" { } }. The text is balanced, so a refusal can only come from the depth.
std::string nested(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "\"k\" { ";
    for (std::size_t i = 0; i < depth; ++i) text += "} ";
    return text;
}

TEST(VdfLimits, DepthAndSizeAreBounded) {
    EXPECT_TRUE(vdf_parse(nested(64)));
    // 64 levels still parse and 65 do not, so the default limit is inclusive.
    auto deep = vdf_parse(nested(65));
    ASSERT_FALSE(deep);
    EXPECT_NE(deep.error().find("nested too deeply"), std::string::npos) << deep.error();
    // A deep text far past the limit fails the same way instead of exhausting the stack.
    EXPECT_FALSE(vdf_parse(nested(100000)));

    // The text is 1006 bytes long: 5 before the run of x, 1000 in it and 1 closing quote. A limit
    // of 1006 accepts it and 1005 refuses it, so the limit is the largest size allowed.
    const std::string big = "\"k\" \"" + std::string(1000, 'x') + "\"";
    EXPECT_TRUE(vdf_parse(big, VdfLimits{.max_bytes = big.size()}));
    EXPECT_FALSE(vdf_parse(big, VdfLimits{.max_bytes = big.size() - 1}));
}

TEST(VdfLookup, FirstValueOfAKeyAndItsKind) {
    auto doc = vdf_parse(R"("o" { "k" "1" "k" { } "obj" { "x" "y" } })");
    ASSERT_TRUE(doc);
    const VdfNode* o = doc->find_object("o");
    ASSERT_NE(o, nullptr);
    ASSERT_NE(o->find_text("k"), nullptr);
    EXPECT_EQ(*o->find_text("k"), "1");
    // The first "k" is a text and the second an object. The lookup settles on the first entry with
    // the key and then checks its kind; it does not go on to a later entry that would fit.
    EXPECT_EQ(o->find_object("k"), nullptr);
    EXPECT_EQ(o->find_text("obj"), nullptr);
    EXPECT_NE(o->find_object("obj"), nullptr);
    EXPECT_EQ(o->find("K"), nullptr) << "keys are case-sensitive";
}

}  // namespace
}  // namespace plovin::tools
