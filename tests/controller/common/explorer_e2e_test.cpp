// End to end under X: the real plovin (gtk shell) against the stand-in
// service, with a file manager that stays in the foreground. The main page
// asks for folders many at once; each call is answered after the bound, and
// every file manager is reaped once it ends.
#include "main/child_process.hpp"
#include "support/plovin_run.hpp"
#include "support/scratch_dir.hpp"
#include "support/stand_in_service.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>

namespace plovin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ExplorerEndToEnd, AFileManagerThatStaysHoldsNoCallAndIsReapedWhenItEnds) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    auto service = StandInService::start();
    ASSERT_TRUE(service) << service.error();
    ScratchDir scratch;
    fs::create_directories(scratch.path() / "games");
    const fs::path program = scratch.path() / "file manager";
    const fs::path pids_file = scratch.path() / "pids";
    std::ofstream(program) << "#!/bin/sh\necho $$ >> '" << pids_file.string() << "'\nexec sleep 600\n";
    fs::permissions(program, fs::perms::owner_all);
    const auto control_path = scratch.path() / "control.sock";

    PlovinRunOptions options;
    options.hosts = (*service)->host();
    options.ca_file = (*service)->ca_file();
    options.extra_env = {{"PLOVIN_EXPLORER", program.string()},
                         {"PLOVIN_EXPLORER_WAIT", "2"},
                         {"PLOVIN_TEST_CONTROL", control_path.string()}};
    PlovinRun run(options);
    ASSERT_TRUE(run.start());
    Control control;
    ASSERT_TRUE(control.connect(control_path, 60s)) << run.output();
    ASSERT_TRUE(run.wait_for_log("main window open success", 120s)) << run.log_text() << run.output();

    // More at once than the blocking pool has threads, twice.
    constexpr int kCalls = 40;
    const std::string path = (scratch.path() / "games" / "save.dat").string();
    const std::string script = "window.__replies = null; Promise.all(Array.from({length: " + std::to_string(kCalls) +
                               "}, function () { return window.plovin.invoke('common_explorer_local_file', {params: "
                               "{path: " + Json(path).dump() + "}}).then(function (v) { return v.msg; },"
                               " function (e) { return 'err ' + e; }); }))"
                               ".then(function (r) { window.__replies = r; }); 1";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(control.eval("main", script)["ok"], true);
        Json replies;
        ASSERT_TRUE(wait_until(
            [&] {
                replies = control.eval("main", "window.__replies")["value"];
                return replies.is_array();
            },
            120s))
            << run.log_text();
        ASSERT_EQ(replies.size(), static_cast<std::size_t>(kCalls));
        for (const auto& r : replies) EXPECT_EQ(r, "成功");
    }

    std::vector<int> pids;
    ASSERT_TRUE(wait_until(
        [&] {
            pids.clear();
            std::ifstream in(pids_file);
            for (int pid = 0; in >> pid;) pids.push_back(pid);
            return pids.size() == 2 * kCalls;
        },
        60s))
        << pids.size();
    for (int pid : pids) ::kill(pid, SIGKILL);
    // Each is reaped as it ends: none stays behind as a zombie.
    for (int pid : pids)
        EXPECT_TRUE(wait_until([&] { return !fs::exists("/proc/" + std::to_string(pid)); }, 60s)) << pid;
    EXPECT_TRUE(run.running());
    run.terminate();
}

}  // namespace
}  // namespace plovin::testing
