// Rules the compiler cannot check, read from the source tree itself.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <regex>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The cast matters because std::isalnum is undefined for negative values, which a plain char can
// hold for bytes of non-ASCII text.
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Comments and the insides of string and character literals become blanks;
// line breaks stay, so line numbers keep.
std::string blank_comments_and_literals(std::string_view s) {
    // Blanks go into a copy of the same length while the decisions are read from the untouched
    // source, so an index means the same place in both.
    std::string out(s);
    const std::size_t n = s.size();
    // The end is clipped to the text, so a caller may pass one beyond it, as happens when a
    // backslash is the last character of an unclosed literal.
    auto blank = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to && k < n; ++k)
            if (out[k] != '\n') out[k] = ' ';
    };
    std::size_t i = 0;
    while (i < n) {
        if (s.compare(i, 2, "//") == 0) {
            std::size_t j = s.find('\n', i);
            if (j == std::string_view::npos) j = n;
            blank(i, j);
            i = j;
        } else if (s.compare(i, 2, "/*") == 0) {
            std::size_t j = s.find("*/", i + 2);
            j = j == std::string_view::npos ? n : j + 2;
            blank(i, j);
            i = j;
        } else if (s[i] == 'R' && i + 1 < n && s[i + 1] == '"' && (i == 0 || !ident_char(s[i - 1]) ||
                                                                     s[i - 1] == '8' || s[i - 1] == 'u' ||
                                                                     s[i - 1] == 'U' || s[i - 1] == 'L')) {
            const std::size_t open = s.find('(', i + 2);
            if (open == std::string_view::npos) break;
            // A raw string ends at its own delimiter and not at the next quote. For `R"x(while
            // (co_await f()) ")x"` the delimiter is `x`, so the end sought is `)x"` and the quote
            // before it is passed over.
            const std::string end = ")" + std::string(s.substr(i + 2, open - i - 2)) + "\"";
            std::size_t j = s.find(end, open + 1);
            j = j == std::string_view::npos ? n : j + end.size();
            blank(i + 1, j);
            i = j;
        } else if (s[i] == '"' || (s[i] == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(s[i - 1])) &&
                                                    i + 1 < n && std::isxdigit(static_cast<unsigned char>(s[i + 1]))))) {
            // A quote between two digits separates digits.
            const char quote = s[i];
            // A backslash takes the next character with it, so in `'\''` the scan steps from the
            // backslash straight to the closing quote. Stopping at a line break keeps a stray
            // quote from swallowing the lines after it.
            std::size_t j = i + 1;
            while (j < n && s[j] != quote && s[j] != '\n') j += s[j] == '\\' ? 2 : 1;
            // The quotes themselves stay; what matters is that brackets between them are gone
            // before nested_awaits counts brackets.
            blank(i + 1, j);
            i = j + 1;
        } else {
            ++i;
        }
    }
    return out;
}

struct Finding {
    // Counted from 1, and valid for the original source because blanking keeps the line breaks.
    int line;
    // True when a parenthesis of if, while, switch or for encloses the await with no brace in
    // between. It changes the wording of the report, not whether there is one.
    bool in_condition;
};

// Every co_await that is not at the top level of its statement: inside the
// parentheses of an if, while, switch or for, inside a call's arguments or
// any other parentheses or brackets. A brace starts a new statement level
// (a lambda's body inside a call's arguments is fine).
std::vector<Finding> nested_awaits(std::string_view source) {
    const std::string text = blank_comments_and_literals(source);
    struct Open {
        char bracket;
        // Set for a parenthesis that directly follows one of the four keywords, with at most white
        // space between.
        bool condition;
    };
    std::vector<Open> stack;
    std::vector<Finding> found;
    // Carries the keyword from the word to the bracket after it. White space keeps it; another
    // word or any other character replaces or clears it.
    bool keyword_before = false;
    int line = 1;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '\n') ++line;
        if (ident_char(c)) {
            // Identifiers are taken whole, so a longer name that merely contains co_await or ends
            // in `if` does not match.
            std::size_t j = i;
            while (j < text.size() && ident_char(text[j])) ++j;
            const std::string_view word(text.data() + i, j - i);
            // The innermost bracket alone decides. With nothing open, or with a brace innermost,
            // the await stands at statement level even if parentheses lie further out.
            if (word == "co_await" && !stack.empty() && stack.back().bracket != '{') {
                bool condition = false;
                // The walk goes outwards to the nearest brace. In `if (f(co_await g()))` the
                // innermost parenthesis belongs to the call, but the next one belongs to the if,
                // so this is a condition.
                for (auto it = stack.rbegin(); it != stack.rend() && it->bracket != '{'; ++it)
                    condition = condition || it->condition;
                found.push_back({line, condition});
            }
            keyword_before = word == "if" || word == "while" || word == "switch" || word == "for";
            i = j;
            // Skips the reset at the foot of the loop, which would otherwise see the character
            // that began the word and clear the flag just set.
            continue;
        }
        if (c == '(' || c == '[' || c == '{') {
            // The flag must be read here, before the bracket itself clears it below.
            stack.push_back({c, c == '(' && keyword_before});
        } else if ((c == ')' || c == ']' || c == '}') && !stack.empty()) {
            stack.pop_back();
        }
        // Without the exception for white space, the blank in `if (` would lose the keyword.
        if (!std::isspace(static_cast<unsigned char>(c))) keyword_before = false;
        ++i;
    }
    return found;
}

TEST(SourceRules, NestedAwaitScannerFindsEachFormAndPassesStatements) {
    struct Case {
        std::string_view source;
        std::vector<int> lines;  // lines of the findings, in order
        bool condition;          // what the first finding is
    };
    const Case cases[] = {
        {"if (co_await f()) g();", {1}, true},
        {"if (!co_await f()) {\n}", {1}, true},
        {"while (auto x = co_await ch.recv()) use(*x);", {1}, true},
        {"switch (co_await kind()) { case 1: break; }", {1}, true},
        {"for (;; co_await step()) {}", {1}, true},
        {"for (auto x : co_await list()) {}", {1}, true},
        {"if (auto r = co_await f(); !r) co_return;", {1}, true},
        {"if (a &&\n    co_await b()) {}", {2}, true},
        {"if constexpr (true) {} else if (co_await f()) {}", {1}, true},
        {"reply.answer(co_await std::move(run));", {1}, false},
        {"send(std::move(a), co_await b());", {1}, false},
        {"(co_await m.lock())->flag = false;", {1}, false},
        {"table[co_await key()] = 1;", {1}, false},
        {"timer t(co_await this_coro::executor, d);", {1}, false},
        // Statements of their own, and co_await outside the parentheses.
        {"auto x = co_await f(std::move(a));", {}, false},
        {"co_return co_await f();", {}, false},
        {"if (x) co_await f();", {}, false},
        {"if (x) {\n  co_await f();\n}", {}, false},
        {"co_await (a() || b());", {}, false},
        {"spawn([&]() -> Async<void> { co_await f(); });", {}, false},
        {"for (int i = 0; i < n; ++i) { co_await f(i); }", {}, false},
        // Comments, literals and brackets inside them.
        {"// if (co_await f())\nauto x = co_await g();", {}, false},
        {"/* while (co_await f()) */ co_await g();", {}, false},
        {"log(\"if (co_await f())\"); co_await g();", {}, false},
        {"log(R\"x(while (co_await f()) \")x\"); co_await g();", {}, false},
        {"if (c == '(') co_await f();", {}, false},
        {"if (c == '\\'') co_await f();", {}, false},
        {"const int n = 1'000; if (n) co_await f();", {}, false},
        {"auto a = co_await f();\nif (a) g();\nwhile (co_await h()) {}", {3}, true},
    };
    for (const auto& c : cases) {
        const auto found = nested_awaits(c.source);
        std::vector<int> lines;
        for (const auto& f : found) lines.push_back(f.line);
        EXPECT_EQ(lines, c.lines) << c.source;
        // Rows that expect no finding leave `condition` unread, so its value there means nothing.
        if (!found.empty()) {
            EXPECT_EQ(found.front().in_condition, c.condition) << c.source;
        }
    }
}

// g++ 12 miscompiles co_await inside conditions and inside expressions
// around a call: each awaits as a statement of its own.
TEST(SourceRules, NoCoAwaitInsideConditionsOrExpressions) {
    const fs::path root = fs::path(PLOVIN_SOURCE_DIR) / "src";
    // Stops with the path in the message; the directory iterator below would throw on a missing
    // folder.
    ASSERT_TRUE(fs::is_directory(root)) << root;
    std::vector<std::string> offenders;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const auto ext = entry.path().extension();
        if (ext != ".cpp" && ext != ".hpp" && ext != ".h" && ext != ".ipp") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        // Findings hold a number and a flag and no view into the text, so the temporary string may
        // go once the call returns.
        for (const auto& f : nested_awaits(text.str()))
            offenders.push_back(fs::relative(entry.path(), root.parent_path()).string() + ":" + std::to_string(f.line) +
                                (f.in_condition ? " (condition)" : " (expression)"));
    }
    // Offenders are gathered first and reported together, so one run shows every place to change.
    std::string list;
    for (const auto& o : offenders) list += "\n  " + o;
    EXPECT_TRUE(offenders.empty()) << "co_await nested in a condition or expression; write it as "
                                      "`auto x = co_await f(...);` on its own:"
                                   << list;
}

// The folders are the layers, and an include never points up: a file may
// include its own layer and the ones below it.
TEST(SourceRules, NoFileIncludesAHigherLayer) {
    // Top first; folders of one layer share a rank.
    const std::vector<std::pair<std::string, int>> ranks = {
        {"main", 1},     {"bootstrap", 1}, {"commands", 2},      {"controller", 3}, {"services", 4},
        {"game_platform", 4}, {"static_config", 4}, {"store", 5}, {"tools", 6},     {"shell", 7},
        {"platform", 8}, {"json", 9},      {"runtime", 10}};
    // Ranks start at 1, which leaves 0 free to mean a folder that the table does not name.
    auto rank_of = [&](const std::string& folder) {
        for (const auto& [name, rank] : ranks)
            if (name == folder) return rank;
        return 0;
    };
    const fs::path root = fs::path(PLOVIN_SOURCE_DIR) / "src";
    ASSERT_TRUE(fs::is_directory(root)) << root;
    // Captures the first folder of a quoted include, so `#include "store/config_store.hpp"` gives
    // `store`. Angle brackets and quoted names without a folder do not match.
    const std::regex include(R"(^\s*#\s*include\s*"([a-z_]+)/)");
    std::vector<std::string> offenders;
    std::size_t layered = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const auto relative = fs::relative(entry.path(), root);
        if (std::distance(relative.begin(), relative.end()) < 2) continue;  // src/pch.hpp
        const std::string folder = relative.begin()->string();
        const int own = rank_of(folder);
        // A new folder under src/ must be given a rank before this test can pass; otherwise its
        // files would go unchecked.
        ASSERT_NE(own, 0) << "a folder of src/ that no layer names: " << folder;
        ++layered;
        std::ifstream in(entry.path());
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            std::smatch m;
            if (!std::regex_search(line, m, include)) continue;
            const int theirs = rank_of(m[1].str());
            // A smaller rank is a higher layer. A file in tools (6) that includes store (5) is
            // reported, since 5 < 6, while store may include tools. Rank 0, an include from
            // outside the table, is let through.
            if (theirs != 0 && theirs < own)
                offenders.push_back("src/" + relative.generic_string() + ":" + std::to_string(number) + ": " + line);
        }
    }
    // Guards against an empty success: if the walk found few or no files, the list of offenders
    // would be empty too.
    EXPECT_GT(layered, 100u);
    std::string list;
    for (const auto& o : offenders) list += "\n  " + o;
    EXPECT_TRUE(offenders.empty()) << "includes of a higher layer:" << list;
}

}  // namespace
