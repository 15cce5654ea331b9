// The one JSON reader: never crashes, reads nothing nested deeper than the
// bound and no text holding a NUL, keeps its failure texts short, and what
// it reads survives a dump and a second read unchanged.
#include "json/json.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Deepest nesting of arrays and objects outside strings, counted apart from
// the reader: a bound for what the reader may accept.
std::size_t nesting(std::string_view text) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
        else if ((c == ']' || c == '}') && depth > 0) --depth;
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using plovin::json::Json;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = plovin::json::parse_json(text, "fuzz input");
    if (!parsed) {
        if (parsed.error().size() > 256) std::abort();
        return 0;
    }
    if (nesting(text) > plovin::json::max_json_depth) std::abort();
    if (std::memchr(text.data(), '\0', text.size()) != nullptr) std::abort();
    const std::string dumped = parsed->dump(-1, ' ', false, Json::error_handler_t::replace);
    auto again = plovin::json::parse_json(dumped, "fuzz input");
    if (!again || *again != *parsed) std::abort();
    return 0;
}
