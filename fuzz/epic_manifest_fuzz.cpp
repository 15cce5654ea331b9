// The Epic launcher manifest reader on arbitrary bytes.
#include "game_platform/epic.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto manifest = plovin::game_platform::epic_read_manifest(text);
    if (manifest) (void)manifest->app_name.size();
    return 0;
}
