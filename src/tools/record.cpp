/*
 * Holds the non-template part of the record toolkit: parsing text while watching for repeated
 * field keys, and quoting text for debug forms.
 */
#include "tools/record.hpp"

#include "runtime/log.hpp"
#include "json/json.hpp"

namespace plovin::tools {

std::expected<Json, std::string> parse_record_text(std::string_view text,
                                                   const std::set<std::string, std::less<>>& field_keys,
                                                   std::string_view source) {
    std::string duplicate;
    auto value = json::parse_json(text, source, [&](const std::string& key) {
        if (duplicate.empty() && field_keys.contains(key)) duplicate = key;
    });
    // Tested before the parse result is returned, so a repeated key is reported even when parsing
    // failed as well.
    if (!duplicate.empty()) return std::unexpected(fmt::format("duplicate field `{}`", duplicate));
    return value;
}

namespace record_detail {

void debug_text(std::string& out, std::string_view text) { log::append_quoted(out, text); }

}  // namespace record_detail

}  // namespace plovin::tools
