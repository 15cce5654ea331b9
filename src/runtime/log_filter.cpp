/*
 * Turns a comma-separated text into directives and decides from them whether a record passes.
 * Parsing runs from the outside in: the text is split at top-level commas, each piece into
 * selector and level, and a selector into target, span name and fields. Directives without a span
 * selector are kept sorted by falling target length, which enabled() relies on when it stops at
 * its first match. Those with one are kept apart and can only let more through. A piece that fails
 * at any step is dropped whole, and the others still count.
 */
#include "runtime/log_filter.hpp"

#include <algorithm>
#include <cctype>

namespace plovin::log {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Splits on `sep` outside of [] and {}.
std::vector<std::string_view> split_top(std::string_view s, char sep) {
    // With ',' as separator, "a=info,b[s{x=1,y=2}]=debug" gives two pieces, since the second comma
    // stands at depth 2. Empty text gives one empty piece, which callers have to handle.
    std::vector<std::string_view> out;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '[' || c == '{') ++depth;
        // A stray closing bracket leaves the depth at 0, so later separators still split.
        if ((c == ']' || c == '}') && depth > 0) --depth;
        if (c == sep && depth == 0) {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    out.push_back(s.substr(start));
    return out;
}

bool valid_name(std::string_view s) {
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up are let through, so names may hold non-ASCII UTF-8 text.
        return std::isalnum(u) || c == '_' || c == ':' || c == '-' || c == '.' || u >= 0x80;
    });
}

std::string unquote(std::string_view v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
}

// `{a=1,b}` without the braces.
std::optional<std::vector<Filter::FieldMatch>> parse_fields(std::string_view body) {
    std::vector<Filter::FieldMatch> out;
    for (auto part : split_top(body, ',')) {
        part = trim(part);
        // An empty body arrives as one empty part, so "{}" is refused here, as is a trailing
        // comma.
        if (part.empty()) return std::nullopt;
        Filter::FieldMatch m;
        auto eq = part.find('=');
        m.name = std::string(trim(part.substr(0, eq)));
        if (!valid_name(m.name)) return std::nullopt;
        // Only the first "=" separates, so "a=b=c" gives the field a the value "b=c". Without one
        // the value stays unset, and the field only has to exist.
        if (eq != std::string_view::npos) m.value = unquote(trim(part.substr(eq + 1)));
        out.push_back(std::move(m));
    }
    return out;
}

// `target[span{fields}]`, each piece optional but not all.
bool parse_selector(std::string_view sel, Filter::Directive& d) {
    auto open = sel.find('[');
    auto target = trim(sel.substr(0, open));
    if (!target.empty() && !valid_name(target)) return false;
    d.target = std::string(target);
    if (open == std::string_view::npos) return !target.empty();
    if (sel.back() != ']') return false;
    // The closing bracket was checked above, so the size is at least open + 2 and the length
    // cannot wrap. For "a[b]", open is 1 and the length is 4 - 1 - 2 = 1, which leaves "b".
    auto inner = trim(sel.substr(open + 1, sel.size() - open - 2));
    d.has_span_selector = true;
    auto brace = inner.find('{');
    auto name = trim(inner.substr(0, brace));
    if (!name.empty()) {
        if (!valid_name(name)) return false;
        d.span = std::string(name);
    }
    if (brace != std::string_view::npos) {
        if (inner.back() != '}') return false;
        auto fields = parse_fields(inner.substr(brace + 1, inner.size() - brace - 2));
        if (!fields) return false;
        d.span_fields = std::move(*fields);
    }
    // Brackets must name a span or at least one field, so "a[]" is refused.
    return d.span || !d.span_fields.empty();
}

std::optional<Filter::Directive> parse_directive(std::string_view text) {
    Filter::Directive d;
    // The level follows the last "=" outside brackets.
    std::size_t eq = std::string_view::npos;
    int depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '[' || c == '{') ++depth;
        if ((c == ']' || c == '}') && depth > 0) --depth;
        // In "a[s{x=1}]=debug" the "=" after x lies at depth 2 and is passed over; the one before
        // "debug" is taken.
        if (c == '=' && depth == 0) eq = i;
    }
    if (eq == std::string_view::npos) {
        // A level is tried first, so a bare "debug" sets the level for every target and is not
        // read as a target of that name.
        if (auto level = parse_level(text)) {
            d.level = *level;
            return d;
        }
        d.level = LevelSetting{};
        if (!parse_selector(text, d)) return std::nullopt;
        return d;
    }
    auto level = parse_level(trim(text.substr(eq + 1)));
    if (!level) return std::nullopt;
    d.level = *level;
    if (!parse_selector(trim(text.substr(0, eq)), d)) return std::nullopt;
    return d;
}

// Relies on Level rising from trace to error: a setting of warn lets warn and error pass.
bool allows(const Filter::Directive& d, Level level) { return !d.level.off && level >= d.level.level; }

bool span_matches(const Filter::Directive& d, const SpanView& span) {
    if (d.span && span.name != *d.span) return false;
    for (const auto& want : d.span_fields) {
        auto it = std::find_if(span.fields.begin(), span.fields.end(),
                               [&](const auto& f) { return f.first == want.name; });
        // Every wanted field must be there. If a span repeats a name, its first field decides.
        if (it == span.fields.end()) return false;
        if (want.value && it->second != *want.value) return false;
    }
    return true;
}

}  // namespace

std::optional<LevelSetting> parse_level(std::string_view text) {
    std::string lower;
    for (char c : trim(text)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "trace") return LevelSetting{false, Level::trace};
    if (lower == "debug") return LevelSetting{false, Level::debug};
    if (lower == "info") return LevelSetting{false, Level::info};
    if (lower == "warn") return LevelSetting{false, Level::warn};
    if (lower == "error") return LevelSetting{false, Level::error};
    // The level beside "off" has no effect, as allows() tests off first.
    if (lower == "off") return LevelSetting{true, Level::trace};
    return std::nullopt;
}

bool target_matches(std::string_view target, std::string_view prefix) {
    if (prefix.empty()) return true;
    if (!target.starts_with(prefix)) return false;
    // What follows the prefix must be nothing or start a new segment. Under "a::b", "a::b::c"
    // leaves "::c" and matches, while "a::bc" leaves "c" and does not.
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

Filter Filter::parse(std::string_view text, std::vector<std::string>* rejected) {
    Filter f;
    for (auto part : split_top(text, ',')) {
        part = trim(part);
        // Blank pieces, as in "a=info,,b", are passed over without being listed as rejected.
        if (part.empty()) continue;
        auto d = parse_directive(part);
        if (!d) {
            if (rejected) rejected->emplace_back(part);
            continue;
        }
        if (d->has_span_selector) {
            // Span directives are not replaced by later ones for the same target, since each may
            // let a record pass on its own.
            f.dynamics_.push_back(std::move(*d));
            continue;
        }
        // A later directive for the same target replaces the earlier one.
        auto same = std::find_if(f.statics_.begin(), f.statics_.end(),
                                 [&](const Directive& s) { return s.target == d->target; });
        if (same != f.statics_.end()) {
            *same = std::move(*d);
        } else {
            f.statics_.push_back(std::move(*d));
        }
    }
    // The empty target sorts last and so serves as the fallback. Two different targets of equal
    // length cannot both match one record, so their order does not matter.
    std::stable_sort(f.statics_.begin(), f.statics_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return f;
}

Filter Filter::at_least(Level level) {
    Filter f;
    Directive d;
    d.level = LevelSetting{false, level};
    f.statics_.push_back(std::move(d));
    return f;
}

bool Filter::enabled(Level level, std::string_view target, std::span<const SpanView> spans) const {
    for (const auto& d : statics_) {
        if (!target_matches(target, d.target)) continue;
        if (allows(d, level)) return true;
        // The longest match alone decides among these. With "info,a::b=off", an error from a::b::c
        // stops here and never falls back to "info"; a span directive may still allow it.
        break;
    }
    for (const auto& d : dynamics_) {
        if (!allows(d, level) || !target_matches(target, d.target)) continue;
        for (const auto& s : spans) {
            if (span_matches(d, s)) return true;
        }
    }
    return false;
}

}  // namespace plovin::log
