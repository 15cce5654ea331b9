// Structured logging facade used by every module.
//
//   LOG_INFO("Plovin::bootstrap", "config_ini init ok");
//   LOG_INFO_F("Plovin::services::host", {{"msg", text}}, "");   // record with fields
//   log::Span span("app_bootstrap", {{"step", "config"}});       // enclosing span
//
// A target is the module path beginning with "Plovin". Lines go through the
// sinks installed by the bootstrap's log_init (file, console, test capture).
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plovin::log {

enum class Level { trace, debug, info, warn, error };

using Fields = std::vector<std::pair<std::string, std::string>>;

// True when a record of `level` for `target` passes the active filter.
bool enabled(Level level, std::string_view target);

// Writes one record. `message` may be empty when the text is in a field.
void emit(Level level, std::string_view target, std::string_view message, const Fields& fields,
          const char* file, int line);

// A named span with fields; records written on this thread while it lives
// show it among their enclosing spans. Spans nest.
class Span {
public:
    explicit Span(std::string name, Fields fields = {});
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;
};

}  // namespace plovin::log

#define PLOVIN_LOG(level, target, fields, ...)                                                       \
    do {                                                                                             \
        if (::plovin::log::enabled(level, target))                                                   \
            ::plovin::log::emit(level, target, ::fmt::format(__VA_ARGS__), fields, __FILE__, __LINE__); \
    } while (0)

#define LOG_TRACE(target, ...) PLOVIN_LOG(::plovin::log::Level::trace, target, {}, __VA_ARGS__)
#define LOG_DEBUG(target, ...) PLOVIN_LOG(::plovin::log::Level::debug, target, {}, __VA_ARGS__)
#define LOG_INFO(target, ...) PLOVIN_LOG(::plovin::log::Level::info, target, {}, __VA_ARGS__)
#define LOG_WARN(target, ...) PLOVIN_LOG(::plovin::log::Level::warn, target, {}, __VA_ARGS__)
#define LOG_ERROR(target, ...) PLOVIN_LOG(::plovin::log::Level::error, target, {}, __VA_ARGS__)

#define LOG_TRACE_F(target, fields, ...) PLOVIN_LOG(::plovin::log::Level::trace, target, fields, __VA_ARGS__)
#define LOG_DEBUG_F(target, fields, ...) PLOVIN_LOG(::plovin::log::Level::debug, target, fields, __VA_ARGS__)
#define LOG_INFO_F(target, fields, ...) PLOVIN_LOG(::plovin::log::Level::info, target, fields, __VA_ARGS__)
#define LOG_WARN_F(target, fields, ...) PLOVIN_LOG(::plovin::log::Level::warn, target, fields, __VA_ARGS__)
#define LOG_ERROR_F(target, fields, ...) PLOVIN_LOG(::plovin::log::Level::error, target, fields, __VA_ARGS__)
