// The program's one JSON reader, for every text it parses: page calls and
// the JSON texts inside their arguments, service answers, pipe messages,
// plugin and platform files, caches. Nesting is bounded, so no later step
// that walks a value recursively (copy, compare, dump) can run out of stack;
// objects keep the key order of the text, and the cost is linear in the
// number of keys. Built as a library of its own below the platform layer,
// so the shell and the platform use it too.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace plovin::json {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects read ("[]" is one level).
inline constexpr std::size_t max_json_depth = 512;

// Longest part of a parser's message that a failure text carries.
inline constexpr std::size_t max_json_failure_detail = 160;

// Reads one JSON value (whitespace around it allowed, nothing else). A key
// written twice in one object keeps its first place and its last value;
// `on_top_level_duplicate`, when given, is told each key met again in the
// top-level object. Refused: nesting deeper than max_json_depth (logged,
// naming `source`: "reply pipe", "page call", ...), a NUL byte anywhere,
// anything the JSON grammar does not allow (an unpaired surrogate escape
// included). Failure texts are short and note the text's length; they quote
// at most a few bytes of it, printable ASCII only.
std::expected<Json, std::string> parse_json(
    std::string_view text, std::string_view source,
    const std::function<void(const std::string& key)>& on_top_level_duplicate = nullptr);

}  // namespace plovin::json
