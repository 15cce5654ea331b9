// The program's log: one file a day under the log folder, written by a
// dedicated thread fed through a bounded queue that drops new lines when it
// is full, so a thread that logs never waits for the disk.
//
//   auto guard = bootstrap::log_init();   // first thing at start-up
//   if (!guard) { print guard.error(); return 1; }
//   bootstrap::log_banner();
//
// Ending the process: the guard flushes when it is destroyed, and log_init
// registers log_flush with std::atexit and std::at_quick_exit, so
// std::exit/std::quick_exit also write out what is queued. A path that ends
// the process any other way (app_exit calling _exit, a signal) must call
// log_flush() itself first.
#pragma once

#include "runtime/log.hpp"

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace plovin::bootstrap {

inline constexpr std::size_t log_queue_capacity = 128'000;
inline constexpr std::string_view log_file_prefix = "tracing.log";

// Filter used when PLOVIN_APP_LOG is unset or empty.
std::string default_log_filter();

using Clock = std::function<std::chrono::system_clock::time_point()>;

// "YYYY-MM-DD" of `t` in UTC.
std::string utc_date(std::chrono::system_clock::time_point t);
// folder / "<prefix>.<UTC date of t>"
std::filesystem::path daily_file_path(const std::filesystem::path& folder, std::string_view prefix,
                                      std::chrono::system_clock::time_point t);

// Appends to folder/<prefix>.<UTC date>, moving to a new file when the UTC
// date of `clock` changes. When the new day's file cannot be created it
// keeps writing to the previous one. Lines are formatted with LineFormatter.
// A line that cannot be written (a full disk) is lost: the first such line
// says so on standard error, and while lines are lost the file is opened
// again at most once a second; the first line written again says how many
// were lost, and so does the end of the sink when writing has not come back.
class UtcDailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Opens today's file; creates the folder when the first try fails.
    static std::expected<std::shared_ptr<UtcDailyFileSink>, std::string> open(std::filesystem::path folder,
                                                                             std::string prefix, Clock clock = {});
    ~UtcDailyFileSink() override;

    std::filesystem::path current_path();

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    UtcDailyFileSink(std::filesystem::path folder, std::string prefix, Clock clock);
    std::expected<void, std::string> open_for(std::chrono::system_clock::time_point t);
    // Writes one line whole; the cause when it cannot.
    std::expected<void, std::string> write_line(std::string_view line);

    std::filesystem::path folder_;
    std::string prefix_;
    Clock clock_;
    std::FILE* file_ = nullptr;
    std::string date_;         // UTC date of the open file
    std::string failed_date_;  // day whose file could not be created
    std::filesystem::path path_;
    std::uint64_t lost_ = 0;   // lines not written since writing last worked
    std::chrono::steady_clock::time_point reopened_;
};

// Hands records to `inner` on its own writer thread through a queue of at
// most `capacity` lines. A record that finds the queue full is dropped; the
// caller never waits. flush() returns once every line queued before it has
// been written and `inner` flushed; flush_until() waits for that at most
// until its deadline, so that a writer stuck on a hung disk holds no exit.
class NonBlockingSink final : public spdlog::sinks::sink, public log::BoundedFlush {
public:
    // Starts the writer thread; fails when it cannot be started.
    static std::expected<std::shared_ptr<NonBlockingSink>, std::string> start(
        std::shared_ptr<spdlog::sinks::sink> inner, std::size_t capacity = log_queue_capacity);
    // Writes out what is queued and ends the writer thread, waiting for it
    // at most `log::final_flush_wait`: a writer still stuck then is left to
    // finish on its own.
    ~NonBlockingSink() override;

    void log(const spdlog::details::log_msg& msg) override;
    void flush() override;
    bool flush_until(std::chrono::steady_clock::time_point deadline) override;
    void set_pattern(const std::string& pattern) override;
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

    std::size_t dropped() const;
    std::size_t queued() const;

    struct State;

private:
    explicit NonBlockingSink(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;  // shared with the writer thread
    std::thread writer_;
};

struct LogOptions {
    std::filesystem::path folder = "logs";
    // Taken when `folder` cannot be created or written; empty: none.
    std::filesystem::path fallback_folder;
    std::string filter_text;  // empty: default_log_filter()
    std::size_t queue_capacity = log_queue_capacity;
    Clock clock;              // empty: the system clock
};

// Folder from PLOVIN_LOG_DIR (default "./logs"), falling back to "logs" in
// the application's local data folder; filter from PLOVIN_APP_LOG.
LogOptions log_options_from_env();
// "<local application data>/<application identifier>/logs"; empty when the
// local application data folder is unknown.
std::filesystem::path fallback_log_folder();

// Keeps the log running; destroying it writes out the queue, removes the
// log and ends the writer thread.
class LogGuard {
public:
    LogGuard() = default;
    LogGuard(std::shared_ptr<spdlog::logger> logger, std::shared_ptr<NonBlockingSink> writer);
    LogGuard(LogGuard&& other) noexcept;
    LogGuard& operator=(LogGuard&& other) noexcept;
    ~LogGuard();

    NonBlockingSink* writer() const { return writer_.get(); }

private:
    void release();
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<NonBlockingSink> writer_;
};

// Sets up the process-wide log in `folder`, or in `fallback_folder` when
// `folder` cannot be created or written (a note goes to standard error).
// Fails with "initializing rolling file appender failed: <cause>" when
// neither works, or "log writer thread failed to start: <cause>".
std::expected<LogGuard, std::string> log_init();
std::expected<LogGuard, std::string> log_init(const LogOptions& options);

// Writes out every queued line, waiting for the writer at most
// `log::final_flush_wait` (it runs at exit); safe to call at any time.
void log_flush();

// "plovin log: <text>" on standard error: what the log cannot write itself.
void log_note(std::string_view text);

// The start banner: 62 "-", "app start", 62 "-", at INFO for target "Plovin".
std::string banner_text();
void log_banner();

}  // namespace plovin::bootstrap
