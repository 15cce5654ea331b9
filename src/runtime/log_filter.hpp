// The log filter: comma-separated directives, each a level ("debug"), a
// target with a level ("Plovin::tools=debug"), a bare target (meaning
// trace), or a span selector ("Plovin[app_bootstrap{step=config}]=debug").
//
// A record passes when the directive without span selector whose target is
// the longest prefix of the record's target allows its level, or when a span
// directive matching one of the enclosing spans allows it. A target prefix
// matches whole path segments: "Plovin::tools" covers "Plovin::tools::fetch"
// but not "Plovin::toolsx".
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plovin::log {

enum class Level { trace, debug, info, warn, error };

// A directive's level; "off" lets nothing pass.
struct LevelSetting {
    bool off = false;
    Level level = Level::trace;
};

// What a filter needs to know of an enclosing span.
struct SpanView {
    std::string_view name;
    // name, value text
    std::vector<std::pair<std::string_view, std::string_view>> fields;
};

class Filter {
public:
    struct FieldMatch {
        std::string name;
        std::optional<std::string> value;  // none: the field only has to exist
    };
    struct Directive {
        std::string target;                  // empty: every target
        std::optional<std::string> span;     // span selector's name, if any
        std::vector<FieldMatch> span_fields;
        bool has_span_selector = false;      // "[...]" was given
        LevelSetting level;
    };

    // Parses `text`; directives that cannot be parsed are skipped and
    // listed in `rejected` when given.
    static Filter parse(std::string_view text, std::vector<std::string>* rejected = nullptr);

    // A filter letting every record of `level` and above pass.
    static Filter at_least(Level level);

    bool enabled(Level level, std::string_view target, std::span<const SpanView> spans = {}) const;

    bool empty() const { return statics_.empty() && dynamics_.empty(); }
    // True when some directive looks at the enclosing spans.
    bool needs_spans() const { return !dynamics_.empty(); }
    const std::vector<Directive>& static_directives() const { return statics_; }

private:
    std::vector<Directive> statics_;   // longest target first
    std::vector<Directive> dynamics_;  // with a span selector
};

// "trace" … "error" and "off", in any case.
std::optional<LevelSetting> parse_level(std::string_view text);

// True when `target` is `prefix` or lies below it ("a::b" under "a").
bool target_matches(std::string_view target, std::string_view prefix);

}  // namespace plovin::log
