#include "bootstrap/log.hpp"
#include "platform/settings.hpp"

#include "platform/known_folders.hpp"
#include "static_config/app.hpp"

#include <fmt/chrono.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace plovin::bootstrap {

namespace {

void note(std::string_view text) { fmt::print(stderr, "plovin log: {}\n", text); }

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

std::string utc_date(std::chrono::system_clock::time_point t) {
    std::tm tm = fmt::gmtime(std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t)));
    return fmt::format("{:%Y-%m-%d}", tm);
}

std::filesystem::path daily_file_path(const std::filesystem::path& folder, std::string_view prefix,
                                      std::chrono::system_clock::time_point t) {
    return folder / fmt::format("{}.{}", prefix, utc_date(t));
}

// ---- daily file --------------------------------------------------------------

UtcDailyFileSink::UtcDailyFileSink(std::filesystem::path folder, std::string prefix, Clock clock)
    : base_sink(std::make_unique<log::LineFormatter>()),
      folder_(std::move(folder)),
      prefix_(std::move(prefix)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

std::expected<std::shared_ptr<UtcDailyFileSink>, std::string> UtcDailyFileSink::open(std::filesystem::path folder,
                                                                                     std::string prefix,
                                                                                     Clock clock) {
    std::shared_ptr<UtcDailyFileSink> sink(new UtcDailyFileSink(std::move(folder), std::move(prefix), std::move(clock)));
    auto opened = sink->open_for(sink->clock_());
    if (!opened) return std::unexpected(opened.error());
    return sink;
}

UtcDailyFileSink::~UtcDailyFileSink() {
    if (file_) std::fclose(file_);
}

std::filesystem::path UtcDailyFileSink::current_path() {
    std::lock_guard lock(mutex_);
    return path_;
}

std::expected<void, std::string> UtcDailyFileSink::open_for(std::chrono::system_clock::time_point t) {
    auto path = daily_file_path(folder_, prefix_, t);
    std::FILE* f = std::fopen(path.c_str(), "ab");
    if (!f) {
        std::error_code ec;
        std::filesystem::create_directories(folder_, ec);
        if (ec) return std::unexpected(fmt::format("{}: {}", folder_.string(), ec.message()));
        f = std::fopen(path.c_str(), "ab");
        if (!f) return std::unexpected(fmt::format("{}: {}", path.string(), std::generic_category().message(errno)));
    }
    if (file_) std::fclose(file_);
    file_ = f;
    path_ = std::move(path);
    date_ = utc_date(t);
    return {};
}

void UtcDailyFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    auto now = clock_();
    auto today = utc_date(now);
    if (today != date_ && today != failed_date_) {
        auto opened = open_for(now);
        if (!opened) {
            failed_date_ = today;
            note(fmt::format("cannot start the file of {} ({}); staying with {}", today, opened.error(),
                             path_.string()));
        }
    }
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    // One write per line, so that two processes appending to the same file
    // never mix their lines.
    std::fwrite(buf.data(), 1, buf.size(), file_);
    std::fflush(file_);
}

void UtcDailyFileSink::flush_() { std::fflush(file_); }

// ---- non-blocking writer -----------------------------------------------------

NonBlockingSink::NonBlockingSink(std::shared_ptr<spdlog::sinks::sink> inner, std::size_t capacity)
    : inner_(std::move(inner)), capacity_(capacity) {}

std::expected<std::shared_ptr<NonBlockingSink>, std::string> NonBlockingSink::start(
    std::shared_ptr<spdlog::sinks::sink> inner, std::size_t capacity) {
    std::shared_ptr<NonBlockingSink> sink(new NonBlockingSink(std::move(inner), capacity));
    try {
        auto* raw = sink.get();
        sink->writer_ = std::thread([raw] { raw->run(); });
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("log writer thread failed to start: {}", e.what()));
    }
    return sink;
}

NonBlockingSink::~NonBlockingSink() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_writer_.notify_one();
    if (writer_.joinable()) writer_.join();
}

void NonBlockingSink::log(const spdlog::details::log_msg& msg) {
    Entry e{msg.time, msg.level, std::string(msg.payload.data(), msg.payload.size())};
    {
        std::lock_guard lock(mutex_);
        if (stop_ || queue_.size() >= capacity_) {
            ++dropped_;
            return;
        }
        queue_.push_back(std::move(e));
    }
    wake_writer_.notify_one();
}

void NonBlockingSink::flush() {
    if (std::this_thread::get_id() == writer_.get_id()) return;
    std::unique_lock lock(mutex_);
    const auto mine = ++flush_requested_;
    wake_writer_.notify_one();
    flushed_.wait(lock, [&] { return flush_done_ >= mine; });
}

void NonBlockingSink::set_pattern(const std::string& pattern) { inner_->set_pattern(pattern); }

void NonBlockingSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
    inner_->set_formatter(std::move(formatter));
}

std::size_t NonBlockingSink::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

std::size_t NonBlockingSink::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size() + (busy_ ? 1 : 0);
}

void NonBlockingSink::run() {
    log::set_thread_name("log-writer");
    auto write = [this](const Entry& e) {
        try {
            spdlog::details::log_msg msg(e.time, spdlog::source_loc{}, "", e.level,
                                         spdlog::string_view_t(e.payload.data(), e.payload.size()));
            inner_->log(msg);
        } catch (const std::exception& ex) {
            note(ex.what());
        }
    };
    auto flush_inner = [this] {
        try {
            inner_->flush();
        } catch (const std::exception& ex) {
            note(ex.what());
        }
    };
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_writer_.wait(lock, [&] { return stop_ || !queue_.empty() || flush_requested_ > flush_done_; });
        while (!queue_.empty()) {
            Entry e = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            lock.unlock();
            write(e);
            lock.lock();
            busy_ = false;
        }
        if (flush_requested_ > flush_done_) {
            const auto upto = flush_requested_;
            lock.unlock();
            flush_inner();
            lock.lock();
            flush_done_ = upto;
            flushed_.notify_all();
            continue;
        }
        if (stop_) break;
    }
    lock.unlock();
    flush_inner();
}

// ---- init ----------------------------------------------------------------------

LogOptions log_options_from_env() {
    LogOptions o;
    auto dir = platform::setting("PLOVIN_LOG_DIR");
    if (!dir.empty()) o.folder = dir;
    o.fallback_folder = fallback_log_folder();
    auto filter = platform::setting("PLOVIN_APP_LOG");
    if (valid_utf8(filter)) o.filter_text = filter;
    return o;
}

std::filesystem::path fallback_log_folder() {
    auto local = platform::get_app_data_local_path();
    if (!local || local->empty()) return {};
    return std::filesystem::path(*local) / std::string(static_config::app_identifier) / "logs";
}

LogGuard::LogGuard(std::shared_ptr<spdlog::logger> logger, std::shared_ptr<NonBlockingSink> writer)
    : logger_(std::move(logger)), writer_(std::move(writer)) {}

LogGuard::LogGuard(LogGuard&& other) noexcept
    : logger_(std::move(other.logger_)), writer_(std::move(other.writer_)) {}

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
    if (this != &other) {
        release();
        logger_ = std::move(other.logger_);
        writer_ = std::move(other.writer_);
    }
    return *this;
}

LogGuard::~LogGuard() { release(); }

void LogGuard::release() {
    if (!logger_) return;
    logger_->flush();
    log::uninstall(logger_.get());
    logger_.reset();
    // The writer ends once nothing refers to it, after writing what is left.
    writer_.reset();
}

std::expected<LogGuard, std::string> log_init() { return log_init(log_options_from_env()); }

std::expected<LogGuard, std::string> log_init(const LogOptions& options) {
    const std::string text = options.filter_text.empty() ? default_log_filter() : options.filter_text;
    std::vector<std::string> rejected;
    auto filter = log::Filter::parse(text, &rejected);
    for (const auto& r : rejected) note(fmt::format("ignoring the filter directive \"{}\"", r));
    if (filter.empty()) filter = log::Filter::parse(default_log_filter());

    auto file = UtcDailyFileSink::open(options.folder, std::string(log_file_prefix), options.clock);
    if (!file && !options.fallback_folder.empty() && options.fallback_folder != options.folder) {
        // An autostart from a read-only folder, or a login whose working folder is "/".
        const std::string cause = file.error();
        file = UtcDailyFileSink::open(options.fallback_folder, std::string(log_file_prefix), options.clock);
        if (file) {
            note(fmt::format("cannot log in {} ({}); logging in {}", options.folder.string(), cause,
                             options.fallback_folder.string()));
        } else {
            file = std::unexpected(cause + "; " + file.error());
        }
    }
    if (!file) return std::unexpected("initializing rolling file appender failed: " + file.error());
    auto writer = NonBlockingSink::start(*file, options.queue_capacity);
    if (!writer) return std::unexpected(writer.error());

    auto logger = std::make_shared<spdlog::logger>("plovin", *writer);
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::off);
    log::install(logger, std::move(filter));

    static std::once_flag exit_hooks;
    std::call_once(exit_hooks, [] {
        std::atexit(log_flush);
        std::at_quick_exit(log_flush);
    });
    return LogGuard(std::move(logger), std::move(*writer));
}

void log_flush() { log::flush(); }

std::string banner_text() {
    const std::string dashes(62, '-');
    return dashes + "app start" + dashes;
}

void log_banner() { LOG_INFO("Plovin", "{}", banner_text()); }

}  // namespace plovin::bootstrap
