#include "tools/record.hpp"

#include "runtime/log.hpp"
#include "tools/json.hpp"

namespace plovin::tools {

std::expected<Json, std::string> parse_record_text(std::string_view text,
                                                   const std::set<std::string, std::less<>>& field_keys,
                                                   std::string_view source) {
    std::set<std::string, std::less<>> seen;
    std::string duplicate;
    bool top_is_object = false;
    Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (depth == 0 && event == Json::parse_event_t::object_start) top_is_object = true;
        if (top_is_object && depth == 1 && event == Json::parse_event_t::key && duplicate.empty()) {
            const auto& key = parsed.get_ref<const std::string&>();
            if (field_keys.contains(key) && !seen.insert(key).second) duplicate = key;
        }
        return true;
    };
    auto value = parse_json(text, source, watch);
    if (!duplicate.empty()) return std::unexpected(fmt::format("duplicate field `{}`", duplicate));
    return value;
}

namespace record_detail {

void debug_text(std::string& out, std::string_view text) { log::append_quoted(out, text); }

}  // namespace record_detail

}  // namespace plovin::tools
