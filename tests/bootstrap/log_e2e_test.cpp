// End to end under X: the real plovin (gtk shell) against the stand-in
// service, with a log file that cannot take lines. A full disk (the file is
// /dev/full) is told on standard error once, and again with the count of
// lost lines once the file can be written; a log file whose writes never
// return (a FIFO nobody reads) holds up no exit.
#include <gtest/gtest.h>

#include "bootstrap/log.hpp"
#include "main/child_process.hpp"
#include "support/plovin_run.hpp"
#include "support/served_run.hpp"
#include "support/scratch_dir.hpp"
#include "support/stand_in_service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

namespace plovin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path todays_log(const PlovinRun& run) {
    return bootstrap::daily_file_path(run.dir() / "logs", bootstrap::log_file_prefix, std::chrono::system_clock::now());
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(LogEndToEnd, ALogFileWithoutRoomSaysSoOnceAndCountsTheLostLinesWhenItHasRoomAgain) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    auto service = StandInService::start(StandInService::default_fixtures());
    ASSERT_TRUE(service) << service.error();
    ScratchDir home;
    PlovinRunOptions options = run_options(**service, home.path() / "control.sock");
    // An update check (and its log line) every second.
    options.extra_env["PLOVIN_UPDATE_CHECK_INTERVAL"] = "1";
    PlovinRun run(options);
    const fs::path file = todays_log(run);
    fs::create_symlink("/dev/full", file);
    ASSERT_TRUE(run.start());
    const auto dump = [&] { return "\noutput:\n" + run.output() + "\nlog:\n" + run.log_text(); };

    const std::string failed = "cannot write the log file " + file.string();
    ASSERT_TRUE(wait_until([&] { return run.output().find(failed) != std::string::npos; }, 120s)) << dump();
    // The program goes on without its log: start-up asks for updates.
    ASSERT_TRUE((*service)->wait_for_request(
        [](const Json& r) { return r.value("target", "").starts_with("/anon/build/version/get"); }, 120s))
        << dump();

    // Room again: the name now holds a file that takes lines.
    spit(fs::path(file.string() + ".new"), "");
    fs::rename(file.string() + ".new", file);
    const std::regex again("the log file " + std::regex_replace(file.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                           " can be written again; ([0-9]+) log lines were lost");
    std::smatch found;
    std::string out;
    ASSERT_TRUE(wait_until(
        [&] {
            out = run.output();
            return std::regex_search(out, found, again);
        },
        120s))
        << dump();
    EXPECT_GE(std::stoul(found[1]), 1u);
    EXPECT_EQ(count(out, failed), 1u) << out;
    // The lines after it are in the file; the banner, written before, was lost.
    ASSERT_TRUE(wait_until([&] { return run.log_text().find("update_uri") != std::string::npos; }, 60s)) << dump();
    EXPECT_EQ(run.log_text().find("app start"), std::string::npos);
    EXPECT_TRUE(run.running());
    run.terminate();
}

TEST(LogEndToEnd, AWriterStuckOnTheLogFileHoldsUpNoExit) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    auto service = StandInService::start(StandInService::default_fixtures());
    ASSERT_TRUE(service) << service.error();
    ScratchDir home;
    PlovinRun run(run_options(**service, home.path() / "control.sock"));
    const fs::path file = todays_log(run);
    // A FIFO that is full and that nobody reads: the first line's write never returns.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    const int reader = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const int filler = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    const std::string bytes(4096, '#');
    while (::write(filler, bytes.data(), bytes.size()) > 0) {
    }
    ::close(filler);

    ASSERT_TRUE(run.start());
    Control control;
    ASSERT_TRUE(control.connect(home.path() / "control.sock", 60s)) << run.output();
    ASSERT_TRUE(run.running());
    // A way out: the program ends by itself, within its bound (a loaded
    // machine given room), and with 0.
    ::kill(run.pid(), SIGTERM);
    const auto code = run.wait_exit(30s);
    EXPECT_EQ(code, std::optional<int>(0)) << run.output();
    ::close(reader);
    run.terminate();
}

}  // namespace
}  // namespace plovin::testing
