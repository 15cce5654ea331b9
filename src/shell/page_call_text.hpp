// Reading the JSON text of a page call: bounded in nesting depth, objects in
// the key order the page wrote them, and linear in the number of keys.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace plovin::shell {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t kPageCallMaxBytes = 16u << 20;
inline constexpr std::size_t kPageCallMaxDepth = 512;

// `text` as JSON; a duplicate key keeps its first place and its last value.
// Failures: "not valid JSON text", "nested deeper than N levels".
std::expected<Json, std::string> parse_page_call_text(std::string_view text,
                                                      std::size_t max_depth = kPageCallMaxDepth);

}  // namespace plovin::shell
