/*
 * Exercises the log from the inside out: first the banner text, then the daily file sink, then the
 * queue that keeps callers from waiting on it, and last the whole log as log_init assembles it
 * from environment variables. The sink tests feed messages with fixed times through a clock the
 * test controls, so file names and stamps can be compared exactly. The queue tests put a sink with
 * a gate behind the writer thread, which makes a full or stuck writer a repeatable state. The
 * log_init tests redirect the folders through the environment before starting the log, and let its
 * guard go before they read the file.
 */
#include "bootstrap/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <sstream>
#include <thread>

namespace plovin::bootstrap {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Owns a temporary folder: made on construction, removed with all its contents on destruction.
class ScratchDir {
public:
    ScratchDir() {
        std::random_device rd;
        // Two random numbers in the name keep tests running at the same time out of each other's
        // folders.
        path_ = fs::temp_directory_path() / ("plovin-log-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~ScratchDir() {
        // The error_code overload reports a failed removal without throwing, which would end the
        // process if it left a destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Sets an environment variable for the life of the object.
class EnvVar {
public:
    // A null value removes the variable, so a test can tell "unset" from "set but empty".
    EnvVar(const char* name, const char* value) : name_(name) {
        // The text is copied before the change, because setenv and unsetenv may invalidate the
        // pointer getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~EnvVar() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

private:
    std::string name_;
    // Empty when the variable did not exist before; the destructor then unsets it and does not
    // leave an empty value behind.
    std::optional<std::string> old_;
};

// Local time zone for the life of the object.
class TimeZone {
public:
    // The member initializer sets TZ before the body runs, so tzset reads the new zone.
    explicit TimeZone(const char* tz) : env_("TZ", tz) { ::tzset(); }
    ~TimeZone() { ::tzset(); }

private:
    EnvVar env_;
};

// A file that cannot be opened gives an empty list, so a missing log shows up as a wrong line
// count in the caller.
std::vector<std::string> read_lines(const fs::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// sys_days counts from the epoch in UTC, so the result does not depend on the TimeZone in force.
system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
    return sys_days(year{y} / month{mo} / day{d}) + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

// The message only views the payload. A temporary string is fine as an argument because it lives
// until the end of the full log() call, but the result must not be kept longer than its text.
spdlog::details::log_msg message_at(system_clock::time_point t, std::string_view payload) {
    return spdlog::details::log_msg(t, spdlog::source_loc{}, "", spdlog::level::info,
                                    spdlog::string_view_t(payload.data(), payload.size()));
}

TEST(LogBanner, IsSixtyTwoDashesAroundAppStartAtInfoForPlovin) {
    const auto text = banner_text();
    // 62 dashes, the 9 characters of "app start" and 62 dashes again make 133.
    EXPECT_EQ(text.size(), 133u);
    std::string expected(62, '-');
    expected += "app start";
    expected.append(62, '-');
    EXPECT_EQ(text, expected);

    log::Capture capture;
    log_banner();
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::info);
    EXPECT_EQ(records[0].target, "Plovin");
    EXPECT_EQ(records[0].message, text);
}

TEST(DailyFile, NamedByUtcDateWhileLinesKeepLocalTime) {
    struct Case {
        const char* tz;  // POSIX form: "XXX-10" is ten hours ahead of UTC
        system_clock::time_point at;
        const char* file;
        const char* stamp;
    };
    // The first two cases put the UTC and local dates on different days, in both directions: 20:30
    // UTC plus ten hours is 06:30 on May 2, yet the file is May 1's; 02:00 UTC minus five hours is
    // 21:00 on May 1, yet the file is May 2's.
    const Case cases[] = {
        {"XXX-10", utc(2024, 5, 1, 20, 30, 0, 250), "tracing.log.2024-05-01", "2024-05-02T06:30:00.250"},
        {"XXX+5", utc(2024, 5, 2, 2, 0, 0, 7), "tracing.log.2024-05-02", "2024-05-01T21:00:00.007"},
        {"UTC0", utc(2023, 12, 31, 23, 59, 59, 999), "tracing.log.2023-12-31", "2023-12-31T23:59:59.999"},
    };
    for (const auto& c : cases) {
        TimeZone zone(c.tz);
        ScratchDir dir;
        auto sink = UtcDailyFileSink::open(dir.path() / "logs", "tracing.log", [&] { return c.at; });
        ASSERT_TRUE(sink.has_value()) << sink.error();
        (*sink)->log(message_at(c.at, "Plovin: f.cpp:1: hello"));
        (*sink)->flush();
        EXPECT_EQ((*sink)->current_path(), dir.path() / "logs" / c.file) << c.tz;
        auto lines = read_lines(dir.path() / "logs" / c.file);
        ASSERT_EQ(lines.size(), 1u) << c.tz;
        EXPECT_EQ(lines[0], std::string(c.stamp) + "  INFO Plovin: f.cpp:1: hello") << c.tz;
    }
}

TEST(DailyFile, MovesToANewFileAtUtcMidnightAndStaysWhenItCannot) {
    // Ten hours ahead, local time reads May 2 both before and after UTC midnight (09:59:59 and
    // 10:00:01). The change of file between "one" and "two" can therefore only come from the UTC
    // date.
    TimeZone zone("XXX-10");
    ScratchDir dir;
    auto now = utc(2024, 5, 1, 23, 59, 59);
    // The clock captures now by reference, so each assignment to now below moves the sink's time
    // as well.
    auto sink = UtcDailyFileSink::open(dir.path(), "tracing.log", [&] { return now; });
    ASSERT_TRUE(sink.has_value()) << sink.error();
    (*sink)->log(message_at(now, "one"));
    now = utc(2024, 5, 2, 0, 0, 1);
    (*sink)->log(message_at(now, "two"));
    // The third day's name is taken by a folder: its file cannot be created.
    fs::create_directory(dir.path() / "tracing.log.2024-05-03");
    now = utc(2024, 5, 3, 0, 0, 1);
    (*sink)->log(message_at(now, "three"));
    (*sink)->flush();

    EXPECT_EQ(read_lines(dir.path() / "tracing.log.2024-05-01"),
              std::vector<std::string>{"2024-05-02T09:59:59.000  INFO one"});
    // "three" carries its own day's stamp but sits in the second day's file: a failed change of
    // file keeps the old one in use and loses no line.
    EXPECT_EQ(read_lines(dir.path() / "tracing.log.2024-05-02"),
              (std::vector<std::string>{"2024-05-02T10:00:01.000  INFO two", "2024-05-03T10:00:01.000  INFO three"}));
}

// A file without room (/dev/full): the first lost line is told on standard
// error, and once the name takes lines again, how many were lost; lines
// still lost when the sink ends are counted then.
TEST(DailyFile, LinesThatCannotBeWrittenAreToldOnceAndCountedWhenWritingWorksAgain) {
    TimeZone zone("UTC0");
    ScratchDir dir;
    const auto now = utc(2024, 5, 1, 12, 0, 0);
    const fs::path file = dir.path() / "tracing.log.2024-05-01";
    // Opening /dev/full succeeds and each write to it fails with "No space left on device", so the
    // sink starts normally and fails only at its first line.
    fs::create_symlink("/dev/full", file);
    auto sink = UtcDailyFileSink::open(dir.path(), "tracing.log", [&] { return now; });
    ASSERT_TRUE(sink.has_value()) << sink.error();

    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) (*sink)->log(message_at(now, "lost " + std::to_string(i)));
    // This removes the link, not the device. The sink still holds the device open, so it has to
    // open the name again before it can reach the new file.
    fs::remove(file);
    std::ofstream(file).close();
    // The file is opened anew at most once a second: lines until then are lost too.
    int logged = 3;
    const auto deadline = steady_clock::now() + 30s;
    // The size is checked straight after log() without a flush, so the first line that succeeds
    // must reach the file within that call, or a second one would follow and break the count of
    // one below.
    while (fs::file_size(file) == 0 && steady_clock::now() < deadline) {
        (*sink)->log(message_at(now, "line " + std::to_string(logged++)));
        if (fs::file_size(file) == 0) std::this_thread::sleep_for(20ms);
    }
    // Taking the text ends the capture, so it is done before the assertions, which may leave the
    // test early.
    const std::string told = ::testing::internal::GetCapturedStderr();
    ASSERT_GT(fs::file_size(file), 0u);
    const auto lines = read_lines(file);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "2024-05-01T12:00:00.000  INFO line " + std::to_string(logged - 1));
    EXPECT_EQ(told, "plovin log: cannot write the log file " + file.string() +
                        " (No space left on device): log lines are lost until it can be written again\n"
                        "plovin log: the log file " + file.string() + " can be written again; " +
                        std::to_string(logged - 1) + " log lines were lost\n");

    // Lost until the end.
    ScratchDir full;
    fs::create_symlink("/dev/full", full.path() / "tracing.log.2024-05-01");
    auto stays_full = UtcDailyFileSink::open(full.path(), "tracing.log", [&] { return now; });
    ASSERT_TRUE(stays_full.has_value()) << stays_full.error();
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 2; ++i) (*stays_full)->log(message_at(now, "lost"));
    // The arrow on the expected reaches the smart pointer, so this ends the sink itself, and does
    // so while standard error is still captured.
    stays_full->reset();
    const std::string at_end = ::testing::internal::GetCapturedStderr();
    // A search and not an exact match, since the notice of the first lost line is in the captured
    // text too.
    EXPECT_NE(at_end.find("plovin log: 2 log lines could not be written to " +
                          (full.path() / "tracing.log.2024-05-01").string() + "\n"),
              std::string::npos)
        << at_end;
}

// A sink that holds the writer inside log() until opened.
class GatedSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    void open_gate() {
        {
            // The flag changes under the mutex, so the writer cannot miss the wake-up between
            // testing open_ and going to sleep.
            std::lock_guard lock(gate_mutex_);
            open_ = true;
        }
        gate_.notify_all();
    }
    // entered_ is never cleared, so this also returns true when the writer arrived before the
    // call; false means the timeout passed.
    bool wait_entered(milliseconds timeout) {
        std::unique_lock lock(gate_mutex_);
        return gate_.wait_for(lock, timeout, [&] { return entered_; });
    }
    std::vector<std::string> written() {
        // mutex_ is the base sink's lock, which log() holds for as long as sink_it_ runs. While
        // the writer waits at the gate this call blocks, so open the gate first.
        std::lock_guard lock(mutex_);
        return written_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        {
            // The gate has its own mutex because the base lock is already held here. wait()
            // releases this one, which lets open_gate() in.
            std::unique_lock lock(gate_mutex_);
            entered_ = true;
            // One condition variable serves both directions: this wakes wait_entered(), and
            // open_gate() later wakes the wait below. Once open, the gate stays open and later
            // lines pass straight through.
            gate_.notify_all();
            gate_.wait(lock, [&] { return open_; });
        }
        // The payload is a view into the message, so its characters are copied for keeping.
        written_.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}

private:
    std::mutex gate_mutex_;
    std::condition_variable gate_;
    bool entered_ = false;
    bool open_ = false;
    std::vector<std::string> written_;
};

// Polls for up to 30 seconds. The deadline only holds once the gate is open, because written()
// waits for the sink's lock.
bool wait_written(GatedSink& sink, std::size_t n) {
    const auto deadline = steady_clock::now() + 30s;
    while (sink.written().size() < n && steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return sink.written().size() >= n;
}

TEST(NonBlockingWriter, DropsNewLinesWhenFullWithoutBlockingTheCaller) {
    auto gated = std::make_shared<GatedSink>();
    auto writer = NonBlockingSink::start(gated, 4);
    ASSERT_TRUE(writer.has_value()) << writer.error();
    auto& w = **writer;

    const auto now = system_clock::now();
    w.log(message_at(now, "line 0"));
    ASSERT_TRUE(gated->wait_entered(30s));  // the writer is stuck on line 0

    // Logging runs on another thread so that a blocking log() shows as a timeout at the assertion.
    auto caller = std::async(std::launch::async, [&] {
        for (int i = 1; i <= 10; ++i) w.log(message_at(now, "line " + std::to_string(i)));
    });
    ASSERT_EQ(caller.wait_for(30s), std::future_status::ready) << "logging waited for the writer";
    // Of the ten new lines, 1 to 4 fill the four places and 5 to 10 are the six dropped. The count
    // of queued lines includes the one being written, hence five.
    EXPECT_EQ(w.queued(), 5u);  // line 0 being written, lines 1 to 4 waiting
    EXPECT_EQ(w.dropped(), 6u);

    gated->open_gate();
    // Waits for the writer to empty the queue, so it must come after the gate is opened.
    w.flush();
    EXPECT_EQ(gated->written(), (std::vector<std::string>{"line 0", "line 1", "line 2", "line 3", "line 4"}));
    EXPECT_EQ(w.queued(), 0u);
}

// A writer stuck inside a write (a hung file system): a bounded flush gives
// up at its deadline and the sink's end does not wait for the writer beyond
// its bound; the writer finishes on its own once the write returns.
TEST(NonBlockingWriter, AStuckWriterHoldsNoBoundedFlushAndNoEnd) {
    auto gated = std::make_shared<GatedSink>();
    auto writer = NonBlockingSink::start(gated, 16);
    ASSERT_TRUE(writer.has_value()) << writer.error();
    // Moved out of the result, so that w.reset() below gives up the test's hold on the sink.
    std::shared_ptr<NonBlockingSink> w = std::move(*writer);
    w->log(message_at(system_clock::now(), "stuck"));
    w->log(message_at(system_clock::now(), "behind it"));
    ASSERT_TRUE(gated->wait_entered(30s));

    auto flushed = std::async(std::launch::async, [&] { return w->flush_until(steady_clock::now() + 100ms); });
    ASSERT_EQ(flushed.wait_for(30s), std::future_status::ready) << "the flush waited past its deadline";
    // False says that lines were still unwritten at the deadline.
    EXPECT_FALSE(flushed.get());
    auto ended = std::async(std::launch::async, [&] { w.reset(); });
    ASSERT_EQ(ended.wait_for(30s), std::future_status::ready) << "the end waited for the stuck writer";

    gated->open_gate();
    // "behind it" was still waiting when the sink ended, so this shows that the detached writer
    // finishes its queue and not just the write it was stuck in.
    ASSERT_TRUE(wait_written(*gated, 2));
    EXPECT_EQ(gated->written(), (std::vector<std::string>{"stuck", "behind it"}));
    // The writer let go of the sink: its thread has ended.
    const auto deadline = steady_clock::now() + 30s;
    while (gated.use_count() > 1 && steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(gated.use_count(), 1);
}

// The log as log_init builds it from the environment, with its folder in a
// scratch folder.
class LogInit : public ::testing::Test {
protected:
    fs::path today_file() const { return daily_file_path(dir_.path() / "logs", "tracing.log", system_clock::now()); }

    fs::path fallback_file() const {
        return daily_file_path(dir_.path() / "local/com.plovin.client/logs", "tracing.log", system_clock::now());
    }

    // Must stay the first member: the two variables below build their values from its path.
    // Destruction runs in reverse, so the environment is restored before the folder goes.
    ScratchDir dir_;
    EnvVar log_dir_{"PLOVIN_LOG_DIR", (dir_.path() / "logs").c_str()};
    EnvVar local_{"PLOVIN_LOCALAPPDATA", (dir_.path() / "local").c_str()};
};

TEST_F(LogInit, FilterComesFromPlovinAppLog) {
    struct Case {
        const char* env;  // nullptr: unset
        bool debug_shown;
    };
    // Unset, empty, undecodable and malformed filters all act alike: info is shown and debug is
    // not. Only the valid "debug" opens debug lines, for the program's own targets and the HTTP
    // ones.
    const Case cases[] = {{nullptr, false}, {"", false}, {"debug", true}, {"\xff\xfe", false}, {"a b,=x", false}};
    for (const auto& c : cases) {
        // The log appends to the day's file, so lines from the case before would otherwise satisfy
        // the searches.
        fs::remove_all(dir_.path() / "logs");
        {
            // Set before log_init, which reads it. The inner scope then ends the guard, which gets
            // the queued lines into the file before it is read.
            EnvVar filter("PLOVIN_APP_LOG", c.env);
            auto guard = log_init();
            ASSERT_TRUE(guard.has_value()) << guard.error();
            LOG_INFO("Plovin::services::host", "own info");
            LOG_DEBUG("Plovin::services::host", "own debug");
            LOG_INFO(log::http_request_target, "http info");
            LOG_DEBUG(log::http_connection_target, "http debug");
        }
        std::ostringstream all;
        for (const auto& l : read_lines(today_file())) all << l << "\n";
        const auto text = all.str();
        // A std::string must not be built from a null pointer, so the unset case gets a label.
        const std::string env = c.env ? c.env : "(unset)";
        EXPECT_NE(text.find("own info"), std::string::npos) << env;
        EXPECT_NE(text.find("http info"), std::string::npos) << env;
        EXPECT_EQ(text.find("own debug") != std::string::npos, c.debug_shown) << env;
        EXPECT_EQ(text.find("http debug") != std::string::npos, c.debug_shown) << env;
    }
}

TEST_F(LogInit, TwoRunsOnOneDayAppendToTheSameFile) {
    // The guard ends with each pass, so the second log_init stands for a new run of the program
    // and finds the first run's file in place. Two runs of two lines make four.
    for (const char* run : {"first run", "second run"}) {
        auto guard = log_init();
        ASSERT_TRUE(guard.has_value()) << guard.error();
        log_banner();
        LOG_INFO("Plovin", "{}", run);
    }
    auto lines = read_lines(today_file());
    ASSERT_EQ(lines.size(), 4u);
    // The location is that of the logging statement inside log_banner, not of the call in this
    // test.
    EXPECT_NE(lines[0].find(" INFO Plovin: src/bootstrap/log.cpp:"), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(banner_text()));
    EXPECT_TRUE(lines[1].ends_with(": first run"));
    EXPECT_TRUE(lines[2].ends_with(banner_text()));
    EXPECT_TRUE(lines[3].ends_with(": second run"));
}

// A log folder that cannot be made or written sends the log to the local
// application data folder; only when that fails too does the log not start.
TEST_F(LogInit, UnusableLogFolderFallsBackToTheLocalDataFolder) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& dir)> prepare;
        bool starts;
    };
    auto file_at = [](const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "a file where a folder should be";
    };
    const Case cases[] = {
        {"logs is a file", [&](const fs::path& d) { file_at(d / "logs"); }, true},
        {"logs lies below a file", [&](const fs::path& d) {
             file_at(d / "logs");
             ::setenv("PLOVIN_LOG_DIR", (d / "logs" / "deeper").c_str(), 1);
         },
         true},
        {"both unusable", [&](const fs::path& d) {
             file_at(d / "logs");
             // A file in the place of the parent folder keeps the fallback's "logs" folder from
             // being created.
             file_at(d / "local/com.plovin.client");
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_.path() / "logs");
        fs::remove_all(dir_.path() / "local");
        // Set before prepare, which may point the variable elsewhere; its destructor undoes that
        // change too, so the next case starts from the same environment.
        EnvVar log_dir("PLOVIN_LOG_DIR", (dir_.path() / "logs").c_str());
        c.prepare(dir_.path());
        {
            auto guard = log_init();
            ASSERT_EQ(guard.has_value(), c.starts);
            if (!guard) {
                EXPECT_TRUE(guard.error().starts_with("initializing rolling file appender failed: ")) << guard.error();
                // With both folders unusable there is no log file to look at, so the checks below
                // are skipped.
                continue;
            }
            log_banner();
        }
        const auto lines = read_lines(fallback_file());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].ends_with(banner_text()));
    }
}

using LogInitDeathTest = LogInit;

TEST_F(LogInitDeathTest, QueuedLinesAreWrittenWhenTheProcessExits) {
    // The statement runs in a child process, so its exit leaves the test program running, and the
    // parent reads the file the child wrote. A log that fails to start ends with code 3, which
    // does not match the expected 0.
    EXPECT_EXIT(
        {
            auto guard = log_init();
            if (!guard) std::_Exit(3);
            for (int i = 0; i < 20000; ++i) LOG_INFO("Plovin", "line {}", i);
            // The guard is never destroyed: std::exit skips this frame.
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    auto lines = read_lines(today_file());
    // The full count shows that neither the queue's limit nor the exit lost a line of this burst,
    // and the last line's number shows the tail was written too.
    ASSERT_EQ(lines.size(), 20000u);
    EXPECT_TRUE(lines.back().ends_with(": line 19999"));
}

}  // namespace
}  // namespace plovin::bootstrap
