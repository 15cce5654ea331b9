/*
 * Checks how a comma-separated list of log directives decides whether a record passes. Each table
 * row gives the directives, a record's level and target and the spans it is in, and the
 * parameterised test parses the text, builds the span views and compares the verdict. A directive
 * can name a target, a span with fields, a level or a mix of these. Two further tests look at
 * parsing alone: which directives are reported as skipped, and when the resulting filter is empty.
 */
#include "runtime/log_filter.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace plovin::log {
namespace {

struct SpanSpec {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;
};

struct Case {
    // Becomes part of the generated test name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    const char* directives;
    Level level;
    const char* target;
    std::vector<SpanSpec> spans;
    bool passes;
};

// The switch has no default, so a compiler can warn when a level is added without a name. The
// return after it covers values outside the enumeration.
const char* level_name(Level level) {
    switch (level) {
        case Level::trace: return "trace";
        case Level::debug: return "debug";
        case Level::info: return "info";
        case Level::warn: return "warn";
        case Level::error: return "error";
    }
    return "?";
}

// A failing case shows what it asked, not its bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << '"' << c.directives << "\" " << level_name(c.level) << " at " << c.target;
    for (const auto& s : c.spans) {
        *os << " in " << s.name;
        for (const auto& [k, v] : s.fields) *os << ' ' << k << '=' << v;
    }
    *os << (c.passes ? " passes" : " is held back");
}

class FilterTable : public ::testing::TestWithParam<Case> {};

TEST_P(FilterTable, DecidesWhichRecordsPass) {
    const auto& c = GetParam();
    // Parsed without a list for rejected directives, so a malformed one shows only through the
    // verdict.
    auto filter = Filter::parse(c.directives);
    std::vector<SpanView> views;
    for (const auto& s : c.spans) {
        SpanView v{s.name, {}};
        for (const auto& [k, val] : s.fields) v.fields.emplace_back(k, val);
        views.push_back(std::move(v));
    }
    // A record passes when it is at least as severe as the level of the directive that decides:
    // under warn, an error passes and an info is held back.
    EXPECT_EQ(filter.enabled(c.level, c.target, views), c.passes)
        << "directives \"" << c.directives << "\", target " << c.target;
}

// A fetch record is decided by its own longer entry, while a target such as other matches neither
// and falls to the leading info.
const char* const default_text = "info,Plovin::tools::fetch::connection=info,Plovin::tools::fetch::request=info";

// In the rows with Plovin::a=trace and Plovin::a::b=error, the target Plovin::a::b::c falls under
// the longer entry, so a warn is held. Plovin::a::bc only shares letters with it, so trace applies
// from Plovin::a. In the row with {peer=core,id}, peer must equal core while id needs only to be
// present, and the match may be any span the record is in, here the second of two. In the last row
// four directives are skipped and only error is left, which holds the info record.
INSTANTIATE_TEST_SUITE_P(
    Directives, FilterTable,
    ::testing::Values(
        // The default: info everywhere, the HTTP client's layers held at info.
        Case{"default_info_passes", default_text, Level::info, "Plovin::services::host", {}, true},
        Case{"default_debug_held", default_text, Level::debug, "Plovin::services::host", {}, false},
        Case{"default_fetch_connection_info_passes",
             default_text, Level::info, "Plovin::tools::fetch::connection", {}, true},
        Case{"default_fetch_request_debug_held",
             default_text, Level::debug, "Plovin::tools::fetch::request", {}, false},
        Case{"default_error_elsewhere_passes", default_text, Level::error, "other", {}, true},
        // A single level applies to every target.
        Case{"single_level_reaches_fetch_layers", "debug", Level::debug, "Plovin::tools::fetch::connection", {}, true},
        Case{"single_level_holds_trace", "debug", Level::trace, "Plovin", {}, false},
        Case{"level_name_in_any_case", "WARN", Level::info, "Plovin", {}, false},
        // The longest matching target decides, on whole path segments.
        Case{"longest_target_decides", "warn,Plovin::tools=debug", Level::debug, "Plovin::tools::fetch", {}, true},
        Case{"target_matches_whole_segments", "warn,Plovin::tools=debug", Level::debug, "Plovin::toolsx", {}, false},
        Case{"global_level_holds_info_elsewhere",
             "warn,Plovin::tools=debug", Level::info, "Plovin::services", {}, false},
        Case{"global_level_passes_warn_elsewhere",
             "warn,Plovin::tools=debug", Level::warn, "Plovin::services", {}, true},
        Case{"deeper_target_holds_warn",
             "Plovin::a=trace,Plovin::a::b=error", Level::warn, "Plovin::a::b::c", {}, false},
        Case{"sibling_segment_is_not_the_deeper_target",
             "Plovin::a=trace,Plovin::a::b=error", Level::trace, "Plovin::a::bc", {}, true},
        Case{"off_holds_error", "info,Plovin::tools::fetch=off", Level::error, "Plovin::tools::fetch", {}, false},
        // Only the named target when no global level is given.
        Case{"named_target_covers_its_children", "Plovin=debug", Level::debug, "Plovin::bootstrap", {}, true},
        Case{"named_target_alone_holds_others", "Plovin=debug", Level::error, "other::module", {}, false},
        // A bare target means trace; a later directive for the same target wins.
        Case{"bare_target_means_trace", "error,Plovin::x", Level::trace, "Plovin::x", {}, true},
        Case{"later_directive_wins", "Plovin::x=trace,Plovin::x=warn", Level::info, "Plovin::x", {}, false},
        // Span selectors raise the level inside matching spans only.
        Case{"span_selector_inside_its_span",
             "error,[app_bootstrap]=debug", Level::debug, "Plovin::x", {{"app_bootstrap", {}}}, true},
        Case{"span_selector_in_another_span",
             "error,[app_bootstrap]=debug", Level::debug, "Plovin::x", {{"other", {}}}, false},
        Case{"span_selector_outside_spans", "error,[app_bootstrap]=debug", Level::debug, "Plovin::x", {}, false},
        Case{"span_selector_bound_to_another_target",
             "error,Plovin::y[app_bootstrap]=debug", Level::debug, "Plovin::x", {{"app_bootstrap", {}}}, false},
        Case{"span_fields_match", "error,[conn{peer=core,id}]=trace", Level::trace, "Plovin::pipe",
             {{"outer", {}}, {"conn", {{"peer", "core"}, {"id", "7"}}}}, true},
        Case{"span_field_value_differs",
             "error,[conn{peer=core}]=trace", Level::trace, "Plovin::pipe", {{"conn", {{"peer", "other"}}}}, false},
        Case{"quoted_field_value_in_any_span",
             "error,[{peer=\"core\"}]=trace", Level::trace, "Plovin::pipe", {{"conn", {{"peer", "core"}}}}, true},
        // Malformed directives are skipped; the others still apply.
        Case{"malformed_level_skipped", "Plovin::x=loud,debug", Level::debug, "Plovin::x", {}, true},
        Case{"malformed_directives_skipped", "a b=info,=info,[]=info,x[y=info,error", Level::info, "x", {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Filter, ListsTheDirectivesItSkips) {
    std::vector<std::string> rejected;
    // Spaces around a directive are trimmed, as with debug and Plovin::y=trace, but one inside a
    // target rejects it, as in a b=warn. The empty entry between two commas is passed over without
    // being reported. An unknown level, a missing target before the equals sign and a field
    // without a name are each rejected, and the list keeps them in input order, trimmed.
    auto f = Filter::parse(" debug , Plovin::x=loud,,=info, a b=warn,[sp{=1}]=info,Plovin::y=trace ", &rejected);
    EXPECT_EQ(rejected, (std::vector<std::string>{"Plovin::x=loud", "=info", "a b=warn", "[sp{=1}]=info"}));
    // Plovin::y has its own trace directive, which shows that parsing goes on after the rejected
    // ones.
    EXPECT_TRUE(f.enabled(Level::trace, "Plovin::y"));
    // No directive names z, so the global debug decides.
    EXPECT_TRUE(f.enabled(Level::debug, "z"));
}

// An empty text gives an empty filter and reports nothing, so both entries counted at the end come
// from the second call: a b has a space in its target and =x has no target.
TEST(Filter, NothingParsedLeavesAnEmptyFilter) {
    std::vector<std::string> rejected;
    EXPECT_TRUE(Filter::parse("", &rejected).empty());
    EXPECT_TRUE(Filter::parse("a b,=x", &rejected).empty());
    EXPECT_EQ(rejected.size(), 2u);
}

}  // namespace
}  // namespace plovin::log
