// Structured logging facade used by every module.
//
//   LOG_INFO("Plovin::bootstrap", "config_ini init ok");
//   LOG_INFO_F("Plovin::services::host", {{"msg", text}}, "");   // record with fields
//   LOG_DEBUG_F("Plovin::tools::fetch", {{"url", url}, {"tries", 3}}, "get {}", name);
//   log::Span span("app_bootstrap", {{"step", "config"}});       // enclosing span
//   LOG_ERROR_F(target, {{"msg", log::Debug{debug_form(map)}}}, "");  // shown unquoted
//
// A target is the module path beginning with "Plovin". Records pass the
// filter installed by the bootstrap's log_init and go to its file writer;
// a log::Capture sees every record, whatever the filter.
//
// Spans live on a per-thread stack. A coroutine that is suspended may resume
// on another thread, so a Span never follows a coroutine across a co_await:
// open it between two suspension points, or the records of other tasks that
// run on the first thread meanwhile would show it. A Span destroyed on
// another thread than its own only stops being shown; nothing breaks.
#pragma once

#include "runtime/log_filter.hpp"

#include <fmt/format.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plovin::log {

// The HTTP client's two layers; the default filter holds them at info.
inline constexpr std::string_view http_connection_target = "Plovin::tools::fetch::connection";
inline constexpr std::string_view http_request_target = "Plovin::tools::fetch::request";

// A value already in its debug form: a record's `Name { field: "x" }`, a
// bracketed list of quoted texts, a quoted path. Shown as it is, never
// quoted again.
struct Debug {
    std::string text;
};

// One key=value of a record or span. Text values are shown in double quotes,
// numbers, booleans and Debug values as they are.
struct Field {
    std::string name;
    std::string value;
    bool text = true;

    Field(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
    Field(std::string n, std::string_view v) : name(std::move(n)), value(v) {}
    Field(std::string n, const char* v) : name(std::move(n)), value(v) {}
    Field(std::string n, Debug v) : name(std::move(n)), value(std::move(v.text)), text(false) {}
    template <class T>
        requires(std::integral<T> || std::floating_point<T>)
    Field(std::string n, T v) : name(std::move(n)), value(number_text(v)), text(false) {}

    bool operator==(const Field&) const = default;

private:
    template <class T>
    static std::string number_text(T v) {
        if constexpr (std::same_as<T, bool>) {
            return v ? "true" : "false";
        } else {
            return fmt::format("{}", v);
        }
    }
};

using Fields = std::vector<Field>;

struct SpanRecord {
    std::string name;
    Fields fields;
    bool operator==(const SpanRecord&) const = default;
};

// One emitted record, as a Capture sees it.
struct Record {
    Level level = Level::info;
    std::string target;
    std::string message;
    Fields fields;
    std::vector<SpanRecord> spans;  // outermost first
    std::string file;               // relative to the project
    int line = 0;
    std::string thread;
    std::chrono::system_clock::time_point time;

    // Value of the field `name`, if the record has it.
    std::optional<std::string> field(std::string_view name) const;
    // The message and fields as the line shows them.
    std::string text() const;
};

// The longest field value or message a line shows. A longer one is cut to
// its first bytes (whole UTF-8 sequences), followed by a note of its length.
inline constexpr std::size_t max_shown_bytes = 64 * 1024;
// `text` itself when it fits in `limit` bytes, else its cut form:
// "<first bytes>… [cut: <size> bytes in all]". Also for printed messages.
std::string bounded_text(std::string_view text, std::size_t limit = max_shown_bytes);

// Fields that hold what a page or a plugin sent (command arguments, pipe
// messages) are cut much shorter, since a page can send megabytes per call
// and spans repeat their fields on every line inside them.
inline constexpr std::size_t max_argument_bytes = 4 * 1024;
inline std::string bounded_argument(std::string_view text) { return bounded_text(text, max_argument_bytes); }

// True when a record of `level` for `target` passes the active filter (or
// an active Capture wants it).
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

    struct Data;

private:
    std::shared_ptr<Data> data_;
};

// The spans enclosing the calling code (its task's, or its thread's
// outside tasks), outermost first, to show on records written elsewhere.
using SpanSet = std::vector<std::shared_ptr<void>>;
SpanSet current_spans();

// While it lives, records written here (this task, or this thread outside
// tasks) show `spans` instead of their own. Between two suspension points
// only, like a Span.
class InSpans {
public:
    explicit InSpans(SpanSet spans);
    ~InSpans();
    InSpans(const InSpans&) = delete;
    InSpans& operator=(const InSpans&) = delete;

private:
    SpanSet own_;
};

// Names the calling thread in log lines. A thread without a name shows none.
void set_thread_name(std::string name);
const std::string& thread_name();

// Installs the process-wide log: records that pass `filter` go to `logger`
// (its sinks format them with LineFormatter). Replaces what was installed.
void install(std::shared_ptr<spdlog::logger> logger, Filter filter);
// Removes the installed log when it is `logger`; true when it was.
bool uninstall(const spdlog::logger* logger);
// Writes out everything the installed log still holds.
void flush();

// A sink whose flush can wait for its writer within a deadline.
class BoundedFlush {
public:
    // False when lines still waited for the writer at `deadline`.
    virtual bool flush_until(std::chrono::steady_clock::time_point deadline) = 0;

protected:
    ~BoundedFlush() = default;
};

// flush(), waiting for a writer of the installed log at most until
// `deadline`; false when it had not finished by then.
bool flush_until(std::chrono::steady_clock::time_point deadline);

// How long the last flush of a process waits for a writer that is stuck
// (a hung file system): well inside the 2 s an exit may take.
inline constexpr std::chrono::milliseconds final_flush_wait{300};

// Formats lines for the sinks: the local timestamp, the level and the body
// that emit() prepared (thread, spans, target, place, message and fields).
class LineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;
};

// "2024-05-01T13:45:12.345" in local time.
std::string local_timestamp(std::chrono::system_clock::time_point t);
// "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_text(Level level);
// Appends `text` in double quotes, with quotes, backslashes and control
// characters escaped: how text fields appear in lines and debug forms.
void append_quoted(std::string& out, std::string_view text);
spdlog::level::level_enum to_spdlog(Level level);
Level from_spdlog(spdlog::level::level_enum level);

// Records every record emitted while it lives, from any thread, whatever the
// installed filter says (records below `min` are left out). Captures nest.
class Capture {
public:
    explicit Capture(Level min = Level::trace);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Record> records() const;
    // Records of `target` and the targets below it.
    std::vector<Record> records(std::string_view target) const;
    // True when some record has this level, target and message (or, for an
    // empty message, this `msg` field).
    bool contains(Level level, std::string_view target, std::string_view message) const;
    // Waits until a record satisfies `pred`; false after `timeout`.
    bool wait_for(const std::function<bool(const Record&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

namespace detail {

template <class... Args>
void emit_format(Level level, std::string_view target, const char* file, int line, const Fields& fields,
                 fmt::format_string<Args...> format, Args&&... args) {
    emit(level, target, fmt::format(format, std::forward<Args>(args)...), fields, file, line);
}

}  // namespace detail

}  // namespace plovin::log

// The fields argument is passed on as a function argument, where a braced
// list such as {{"msg", text}, {"code", 3}} stays one argument.
#define PLOVIN_LOG(level, target, ...)                                                          \
    do {                                                                                        \
        if (::plovin::log::enabled(level, target))                                              \
            ::plovin::log::detail::emit_format(level, target, __FILE__, __LINE__, __VA_ARGS__); \
    } while (0)

#define LOG_TRACE(target, ...) PLOVIN_LOG(::plovin::log::Level::trace, target, ::plovin::log::Fields{}, __VA_ARGS__)
#define LOG_DEBUG(target, ...) PLOVIN_LOG(::plovin::log::Level::debug, target, ::plovin::log::Fields{}, __VA_ARGS__)
#define LOG_INFO(target, ...) PLOVIN_LOG(::plovin::log::Level::info, target, ::plovin::log::Fields{}, __VA_ARGS__)
#define LOG_WARN(target, ...) PLOVIN_LOG(::plovin::log::Level::warn, target, ::plovin::log::Fields{}, __VA_ARGS__)
#define LOG_ERROR(target, ...) PLOVIN_LOG(::plovin::log::Level::error, target, ::plovin::log::Fields{}, __VA_ARGS__)

// LOG_INFO_F(target, fields, format, args...)
#define LOG_TRACE_F(target, ...) PLOVIN_LOG(::plovin::log::Level::trace, target, __VA_ARGS__)
#define LOG_DEBUG_F(target, ...) PLOVIN_LOG(::plovin::log::Level::debug, target, __VA_ARGS__)
#define LOG_INFO_F(target, ...) PLOVIN_LOG(::plovin::log::Level::info, target, __VA_ARGS__)
#define LOG_WARN_F(target, ...) PLOVIN_LOG(::plovin::log::Level::warn, target, __VA_ARGS__)
#define LOG_ERROR_F(target, ...) PLOVIN_LOG(::plovin::log::Level::error, target, __VA_ARGS__)
