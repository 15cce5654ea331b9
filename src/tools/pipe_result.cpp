/*
 * Turns a plugin's pipe text into a reply, either strictly with an error text or leniently beside
 * the raw JSON value, in one parse.
 */
#include "tools/pipe_result.hpp"

#include "json/json.hpp"

#include <tuple>

namespace plovin::tools {

std::expected<PipeResult, std::string> pipe_result_read(std::string_view text) {
    return read_record_text<PipeResult>(text);
}

PipeMessage pipe_message_read(std::string_view text, std::string_view source) {
    bool repeated_field = false;
    auto value = json::parse_json(text, source, [&](const std::string& key) {
        std::apply([&](const auto&... f) { repeated_field |= ((key == f.key) || ...); }, PipeResult::record_fields());
    });
    if (!value) return {};
    PipeMessage out;
    // A repeated field key costs only the reply; the value is still handed back.
    if (!repeated_field) {
        if (auto reply = read_record<PipeResult>(*value)) out.reply = std::move(*reply);
    }
    out.value = std::move(*value);
    return out;
}

}  // namespace plovin::tools
