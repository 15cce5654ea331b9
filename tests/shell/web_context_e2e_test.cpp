// End to end under X: the real plovin (gtk shell) against the stand-in
// service runs one network process per data folder. The loading window has
// no data folder of its own; once it has closed, window "main" (its own
// folder, its page's start-up calls answered) is the only user of the web
// engine.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "main/child_process.hpp"
#include "support/plovin_run.hpp"
#include "support/served_run.hpp"
#include "support/process_tree.hpp"
#include "support/stand_in_service.hpp"
// Xlib's macros clash with gtest's names: include it last.
#include "support/x_windows.hpp"

namespace {

using namespace std::chrono;
using namespace plovin::testing;

int network_processes(pid_t pid) { return count_below(pid, &is_network_process); }

TEST(WebContextEndToEnd, OneNetworkProcessPerDataFolderAfterStartUp) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    auto service = StandInService::start();
    ASSERT_TRUE(service) << service.error();

    TempFolder scratch("plovin-context-");
    const auto control_path = scratch.path / "control.sock";
    PlovinRunOptions options = run_options(**service, control_path);
    XMapWatcher watcher;
    ASSERT_TRUE(watcher.ok());
    PlovinRun run(options);
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(watcher.wait_for_map(1520, 828, steady_clock::now() + seconds(120)))
        << "main window not mapped\n" << run.output();
    Control control;
    ASSERT_TRUE(control.connect(control_path, seconds(30)));
    ASSERT_TRUE(wait_until(
        [&] { return !control.request({{"op", "windows"}})["value"].contains("loading"); }, seconds(60)))
        << "loading window still open";

    // Only window "main" with its own folder is left: one network process.
    ASSERT_TRUE(wait_until([&] { return network_processes(run.pid()) == 1; }, seconds(60)))
        << network_processes(run.pid()) << " network processes";
    EXPECT_TRUE(run.running()) << run.output();
}

}  // namespace
