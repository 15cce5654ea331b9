// JSON text from outside the program (pipes, pages, sockets, the service):
// parsed with a bound on nesting, so no later step that walks a value
// recursively (copy, compare, dump) can run out of stack.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace plovin::tools {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects taken from outside.
inline constexpr std::size_t max_json_depth = 512;

// True when no array or object in `text` lies deeper than `limit` levels
// ("[]" is one level). Brackets inside strings do not count. One pass, no
// recursion; for text that is not JSON the answer is an upper bound of what
// a parser reads before it fails.
bool json_depth_within(std::string_view text, std::size_t limit = max_json_depth);

// Parses one JSON value (whitespace around it allowed). Text nested deeper
// than max_json_depth is refused without being parsed, and the refusal is
// logged naming `source` ("reply pipe", "page call", ...). Other failures
// carry the parser's message. `callback` is handed to the parser as is.
std::expected<Json, std::string> parse_json(std::string_view text, std::string_view source,
                                            const Json::parser_callback_t& callback = nullptr);

}  // namespace plovin::tools
