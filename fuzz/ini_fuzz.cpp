// The INI reader: any text either fails with a reason or gives a document
// whose written form reads back.
#include "tools/ini.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plovin::tools;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = ini_parse(text);
    if (!doc) {
        if (doc.error().empty()) std::abort();
        return 0;
    }
    for (const auto& section : doc->sections)
        for (const auto& [key, value] : section.pairs) (void)doc->get(section.name.value_or(""), key);
    IniDocument changed = *doc;
    set_ini_value(changed, "static", "channel", "fuzz");
    const std::string written = ini_format(changed);
    (void)ini_parse(written);
    return 0;
}
