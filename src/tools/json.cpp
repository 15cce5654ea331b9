/*
 * Parses JSON text only after a flat scan has bounded its nesting. The scan must come first,
 * because the parse already builds the nested value. Both refusals and parser exceptions come back
 * as an error string.
 */
#include "tools/json.hpp"

#include "runtime/log.hpp"

#include <fmt/format.h>

namespace plovin::tools {

namespace {

constexpr std::string_view log_target = "Plovin::tools::json";

}  // namespace

bool json_depth_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Skips the escaped character, so \" does not end the string.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                // In [{"a":"]"}] the depth peaks at 2, as the quoted bracket is not counted.
                if (++depth > limit) return false;
                break;
            case ']':
            case '}':
                // A stray closer must not wrap the unsigned depth round to a huge value.
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return true;
}

std::expected<Json, std::string> parse_json(std::string_view text, std::string_view source,
                                            const Json::parser_callback_t& callback) {
    if (!json_depth_within(text)) {
        LOG_WARN(log_target, "JSON from {} refused: nested deeper than {} levels ({} bytes)", source, max_json_depth,
                 text.size());
        return std::unexpected(fmt::format("JSON nested deeper than {} levels", max_json_depth));
    }
    try {
        return Json::parse(text.begin(), text.end(), callback);
    } catch (const Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace plovin::tools
