// The bounded JSON parse: never crashes, refuses every text nested deeper
// than the bound, and what it accepts survives a dump and a second parse.
#include "tools/json.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = plovin::tools::parse_json(text, "fuzz input");
    if (!plovin::tools::json_depth_within(text)) {
        if (parsed) std::abort();  // a text over the bound got through
        return 0;
    }
    if (!parsed) return 0;
    const std::string dumped = parsed->dump(-1, ' ', false, plovin::tools::Json::error_handler_t::replace);
    auto again = plovin::tools::parse_json(dumped, "fuzz input");
    if (!again) std::abort();
    return 0;
}
