// Minimal forwarding to spdlog's default logger until log_init installs the
// full pipeline.
#include "runtime/log.hpp"

#include <spdlog/spdlog.h>

namespace plovin::log {

namespace {
spdlog::level::level_enum to_spdlog(Level l) {
    switch (l) {
        case Level::trace: return spdlog::level::trace;
        case Level::debug: return spdlog::level::debug;
        case Level::info: return spdlog::level::info;
        case Level::warn: return spdlog::level::warn;
        case Level::error: return spdlog::level::err;
    }
    return spdlog::level::info;
}
}  // namespace

bool enabled(Level level, std::string_view) { return spdlog::default_logger_raw()->should_log(to_spdlog(level)); }

void emit(Level level, std::string_view target, std::string_view message, const Fields& fields, const char* file,
          int line) {
    std::string text(message);
    for (const auto& [k, v] : fields) text += fmt::format(" {}={}", k, v);
    spdlog::default_logger_raw()->log(spdlog::source_loc{file, line, ""}, to_spdlog(level), "{}: {}", target, text);
}

Span::Span(std::string, Fields) {}
Span::~Span() = default;

}  // namespace plovin::log
