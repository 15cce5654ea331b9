// Setting up the log: the filter from the environment, the file and its
// writer, the guard that flushes at exit, the banner.
#include "bootstrap/log.hpp"

#include "platform/known_folders.hpp"
#include "platform/settings.hpp"
#include "static_config/app.hpp"

#include <cstdlib>
#include <mutex>

namespace plovin::bootstrap {

namespace {

// Checks the byte pattern: the lead byte gives the length, and each following byte must have the
// form 10xxxxxx. For C3 A9, C3 >> 5 is 6, so the length is 2, and A9 & C0 is 80, so it passes. C3
// alone fails because the sequence would run past the end.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += len;
    }
    return true;
}

}  // namespace

std::string default_log_filter() {
    return fmt::format("info,{}=info,{}=info", log::http_connection_target, log::http_request_target);
}

LogOptions log_options_from_env() {
    LogOptions o;
    auto dir = platform::setting("PLOVIN_LOG_DIR");
    if (!dir.empty()) o.folder = dir;
    o.fallback_folder = fallback_log_folder();
    auto filter = platform::setting("PLOVIN_APP_LOG");
    // Text that fails the check leaves filter_text empty, which log_init treats as a request for
    // the default filter.
    if (valid_utf8(filter)) o.filter_text = filter;
    return o;
}

std::filesystem::path fallback_log_folder() {
    auto local = platform::get_app_data_local_path();
    // An empty result switches the fallback off in log_init.
    if (!local || local->empty()) return {};
    return std::filesystem::path(*local) / std::string(static_config::app_identifier) / "logs";
}

LogGuard::LogGuard(std::shared_ptr<spdlog::logger> logger, std::shared_ptr<NonBlockingSink> writer)
    : logger_(std::move(logger)), writer_(std::move(writer)) {}

// The moved-from guard is left with a null logger_, so its destructor does nothing and the log is
// shut down once.
LogGuard::LogGuard(LogGuard&& other) noexcept
    : logger_(std::move(other.logger_)), writer_(std::move(other.writer_)) {}

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
    if (this != &other) {
        // The log this guard already holds is flushed and uninstalled before the other one is
        // taken over.
        release();
        logger_ = std::move(other.logger_);
        writer_ = std::move(other.writer_);
    }
    return *this;
}

LogGuard::~LogGuard() { release(); }

void LogGuard::release() {
    if (!logger_) return;
    // Flushing comes first, while the writer is still referenced here; the wait is bounded, so a
    // stuck disk cannot hold up the exit.
    if (writer_) (void)writer_->flush_until(std::chrono::steady_clock::now() + log::final_flush_wait);
    log::uninstall(logger_.get());
    // The logger holds a reference to the writer as well, so both must be dropped before the
    // writer's destructor can run.
    logger_.reset();
    // The writer ends once nothing refers to it, after writing what is left.
    writer_.reset();
}

std::expected<LogGuard, std::string> log_init() { return log_init(log_options_from_env()); }

std::expected<LogGuard, std::string> log_init(const LogOptions& options) {
    const std::string text = options.filter_text.empty() ? default_log_filter() : options.filter_text;
    std::vector<std::string> rejected;
    auto filter = log::Filter::parse(text, &rejected);
    // No log is installed yet at this point, so rejected directives are reported on standard
    // error.
    for (const auto& r : rejected) log_note(fmt::format("ignoring the filter directive \"{}\"", r));
    // If no directive survived parsing, the default applies, so a mistyped setting does not leave
    // the log without a filter.
    if (filter.empty()) filter = log::Filter::parse(default_log_filter());

    auto file = UtcDailyFileSink::open(options.folder, std::string(log_file_prefix), options.clock);
    if (!file && !options.fallback_folder.empty() && options.fallback_folder != options.folder) {
        // An autostart from a read-only folder, or a login whose working folder is "/".
        const std::string cause = file.error();
        file = UtcDailyFileSink::open(options.fallback_folder, std::string(log_file_prefix), options.clock);
        if (file) {
            log_note(fmt::format("cannot log in {} ({}); logging in {}", options.folder.string(), cause,
                             options.fallback_folder.string()));
        } else {
            file = std::unexpected(cause + "; " + file.error());
        }
    }
    if (!file) return std::unexpected("initializing rolling file appender failed: " + file.error());
    auto writer = NonBlockingSink::start(*file, options.queue_capacity);
    if (!writer) return std::unexpected(writer.error());

    auto logger = std::make_shared<spdlog::logger>("plovin", *writer);
    // The logger lets every level through, leaving the selection to the installed filter.
    logger->set_level(spdlog::level::trace);
    // No record's level triggers a flush, which would make the logging thread wait for the writer.
    logger->flush_on(spdlog::level::off);
    log::install(logger, std::move(filter));

    static std::once_flag exit_hooks;
    // log_init may run more than once in a process; the exit hooks are registered only the first
    // time.
    std::call_once(exit_hooks, [] {
        std::atexit(log_flush);
        std::at_quick_exit(log_flush);
    });
    return LogGuard(std::move(logger), std::move(*writer));
}

void log_flush() { (void)log::flush_until(std::chrono::steady_clock::now() + log::final_flush_wait); }

void log_note(std::string_view text) { fmt::print(stderr, "plovin log: {}\n", text); }

std::string banner_text() {
    const std::string dashes(62, '-');
    return dashes + "app start" + dashes;
}

void log_banner() { LOG_INFO("Plovin", "{}", banner_text()); }

}  // namespace plovin::bootstrap
