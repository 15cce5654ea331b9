// The daily log file: one file a day, named by its UTC date.
#include "bootstrap/log.hpp"

#include <fmt/chrono.h>

#include <cerrno>
#include <system_error>

namespace plovin::bootstrap {

std::string utc_date(std::chrono::system_clock::time_point t) {
    // Flooring to whole seconds first means a time just before midnight is not rounded into the
    // next day.
    std::tm tm = fmt::gmtime(std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t)));
    return fmt::format("{:%Y-%m-%d}", tm);
}

std::filesystem::path daily_file_path(const std::filesystem::path& folder, std::string_view prefix,
                                      std::chrono::system_clock::time_point t) {
    return folder / fmt::format("{}.{}", prefix, utc_date(t));
}

// An empty clock is replaced by the system clock, so clock_ can be called without a check.
UtcDailyFileSink::UtcDailyFileSink(std::filesystem::path folder, std::string prefix, Clock clock)
    : base_sink(std::make_unique<log::LineFormatter>()),
      folder_(std::move(folder)),
      prefix_(std::move(prefix)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

std::expected<std::shared_ptr<UtcDailyFileSink>, std::string> UtcDailyFileSink::open(std::filesystem::path folder,
                                                                                     std::string prefix,
                                                                                     Clock clock) {
    // The constructor is private, which rules out make_shared here.
    std::shared_ptr<UtcDailyFileSink> sink(new UtcDailyFileSink(std::move(folder), std::move(prefix), std::move(clock)));
    auto opened = sink->open_for(sink->clock_());
    if (!opened) return std::unexpected(opened.error());
    return sink;
}

UtcDailyFileSink::~UtcDailyFileSink() {
    if (lost_ > 0) log_note(fmt::format("{} log lines could not be written to {}", lost_, path_.string()));
    if (file_) std::fclose(file_);
}

std::filesystem::path UtcDailyFileSink::current_path() {
    // This is the base sink's mutex, also held while a line is written, so the path is not read in
    // the middle of a change of day.
    std::lock_guard lock(mutex_);
    return path_;
}

// The new file is opened before the old one is closed. On failure file_, path_ and date_ keep
// their values, and sink_it_ can go on writing to the previous day's file.
std::expected<void, std::string> UtcDailyFileSink::open_for(std::chrono::system_clock::time_point t) {
    auto path = daily_file_path(folder_, prefix_, t);
    std::FILE* f = std::fopen(path.c_str(), "ab");
    if (!f) {
        std::error_code ec;
        std::filesystem::create_directories(folder_, ec);
        // Only the error code is tested, because create_directories also returns false when the
        // folder already exists.
        if (ec) return std::unexpected(fmt::format("{}: {}", folder_.string(), ec.message()));
        f = std::fopen(path.c_str(), "ab");
        if (!f) return std::unexpected(fmt::format("{}: {}", path.string(), std::generic_category().message(errno)));
    }
    // Each line goes out in one write of its own (below), and a write that
    // fails leaves nothing behind to come out later.
    std::setvbuf(f, nullptr, _IONBF, 0);
    if (file_) std::fclose(file_);
    file_ = f;
    path_ = std::move(path);
    date_ = utc_date(t);
    return {};
}

void UtcDailyFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    auto now = clock_();
    auto today = utc_date(now);
    // Remembering the failed day limits the switch to one attempt per date; otherwise each line of
    // that day would retry and print a note.
    if (today != date_ && today != failed_date_) {
        auto opened = open_for(now);
        if (!opened) {
            failed_date_ = today;
            log_note(fmt::format("cannot start the file of {} ({}); staying with {}", today, opened.error(),
                             path_.string()));
        }
    }
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    auto written = write_line(std::string_view(buf.data(), buf.size()));
    if (!written) {
        // The counter is tested before it is raised, so only the first lost line of a run is
        // announced.
        if (lost_++ == 0)
            log_note(fmt::format("cannot write the log file {} ({}): log lines are lost until it can be written again",
                                 path_.string(), written.error()));
        return;
    }
    if (lost_ > 0) {
        // After three failed lines and one success the note says 3, and the reset lets a later
        // failure be announced again.
        log_note(fmt::format("the log file {} can be written again; {} log lines were lost", path_.string(), lost_));
        lost_ = 0;
    }
}

std::expected<void, std::string> UtcDailyFileSink::write_line(std::string_view line) {
    // While lines are lost, the file is opened anew now and then: the disk
    // may have room again, or the name another file.
    const auto now = std::chrono::steady_clock::now();
    // The first failing line finds lost_ at 0 and does not reopen; later ones do, at least a
    // second apart. The path stays the same, and if opening fails the old handle is kept.
    if (lost_ > 0 && now - reopened_ >= std::chrono::seconds(1)) {
        reopened_ = now;
        std::FILE* f = std::fopen(path_.c_str(), "ab");
        if (f) {
            std::setvbuf(f, nullptr, _IONBF, 0);
            if (file_) std::fclose(file_);
            file_ = f;
        }
    }
    if (!file_) return std::unexpected(std::string("no open file"));
    // One write per line, so that two processes appending to the same file
    // never mix their lines.
    errno = 0;
    const bool whole = std::fwrite(line.data(), 1, line.size(), file_) == line.size();
    // Saved at once, since later library calls may change errno.
    const int error = errno;
    // A stream's error flag stays set until cleared, so it is reset for the next line.
    std::clearerr(file_);
    if (!whole) return std::unexpected(error ? std::generic_category().message(error) : std::string("short write"));
    return {};
}

// The stream exists here: open() hands out a sink only after a file was opened, and file_ is
// replaced only by another open file.
void UtcDailyFileSink::flush_() { std::fflush(file_); }

}  // namespace plovin::bootstrap
