// The log filter directives: any text gives a filter (bad directives are
// listed), and the filter answers for any target and span.
#include "runtime/log_filter.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plovin::log;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> rejected;
    const Filter filter = Filter::parse(text, &rejected);
    // Targets and spans taken from the text itself reach its directives.
    const std::string_view half = text.substr(0, text.size() / 2);
    const SpanView spans[] = {
        SpanView{"app_bootstrap", {{"step", "config"}}},
        SpanView{half, {{half, text.substr(half.size())}}},
    };
    for (std::string_view target : {std::string_view("Plovin"), std::string_view("Plovin::tools::fetch"), half, text})
        for (Level level : {Level::trace, Level::debug, Level::info, Level::warn, Level::error}) {
            (void)filter.enabled(level, target);
            (void)filter.enabled(level, target, spans);
        }
    (void)parse_level(text);
    (void)target_matches(text, half);
    return 0;
}
