// One message read from a plugin's reply pipe.
#pragma once

#include "tools/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plovin::tools {

struct PipeResult {
    std::uint32_t id = 0;
    std::string method;
    Json params;  // any value, null included

    static constexpr std::string_view record_name = "PipeResult";
    static constexpr auto record_fields() {
        return std::tuple{field("id", &PipeResult::id), field("method", &PipeResult::method),
                          field("params", &PipeResult::params)};
    }
    bool operator==(const PipeResult&) const = default;
};

// Reads one complete pipe message (UTF-8 JSON text): an object with `id`,
// `method` and `params` (other members ignored) or the array [id, method,
// params]. Repeated field keys, a missing field, a fractional or
// out-of-range id, and anything after the value but whitespace are errors.
std::expected<PipeResult, std::string> pipe_result_read(std::string_view text);

// A message read once for both of its uses: its JSON value (none when it
// is not JSON; `source` names it in the refusal's log line) and the reply
// pipe_result_read would read from it.
struct PipeMessage {
    std::optional<Json> value;
    std::optional<PipeResult> reply;
};
PipeMessage pipe_message_read(std::string_view text, std::string_view source);

}  // namespace plovin::tools
