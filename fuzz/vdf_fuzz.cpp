// The KeyValues reader on arbitrary bytes: it must end with a tree or a
// failure text, never crash, hang or recurse past its depth bound.
#include "tools/vdf.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = plovin::tools::vdf_parse(text, plovin::tools::VdfLimits{.max_bytes = 1 << 20, .max_depth = 64});
    if (doc) {
        // Walk the tree the way the Steam readers do.
        for (const auto& entry : doc->entries) {
            if (entry.value.is_object) (void)entry.value.find_text("path");
        }
    }
    return 0;
}
