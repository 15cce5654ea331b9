// End to end under X: the real plovin (gtk shell) against the stand-in
// service runs one network process per data folder. The loading window has
// no data folder of its own; once it has closed, window "main" (its own
// folder) is the only user of the web engine, while its page keeps calling.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "main/child_process.hpp"
#include "support/plovin_run.hpp"
#include "support/process_tree.hpp"
#include "support/stand_in_service.hpp"
// Xlib's macros clash with gtest's names: include it last.
#include "support/x_windows.hpp"

namespace {

using namespace std::chrono;
using namespace plovin::testing;

int network_processes(pid_t pid) { return count_below(pid, &is_network_process); }

// Calls common_get_download_path from the main page `calls` times, one after
// another when `in_a_row`, else all at once; the count of answers.
int page_calls(Control& control, int calls, bool in_a_row) {
    const std::string n = std::to_string(calls);
    const std::string loop =
        in_a_row ? "(async function () { for (let i = 0; i < " + n +
                       "; i++) { await window.plovin.invoke('common_get_download_path', null); window.__answers++; } })()"
                 : "Promise.all(Array.from({length: " + n +
                       "}, () => window.plovin.invoke('common_get_download_path', null)"
                       ".then(() => { window.__answers++; })))";
    control.eval("main", "window.__answers = 0; window.__failed = null; " + loop +
                             ".catch(e => { window.__failed = String(e); }); 1");
    Json answers;
    wait_until(
        [&] {
            answers = control.eval("main", "window.__failed || window.__answers")["value"];
            return !answers.is_number() || answers.get<int>() >= calls;
        },
        seconds(60));
    EXPECT_TRUE(answers.is_number()) << answers.dump();
    return answers.is_number() ? answers.get<int>() : 0;
}

TEST(WebContextEndToEnd, OneNetworkProcessPerDataFolderWhileThePageCalls) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    auto service = StandInService::start();
    ASSERT_TRUE(service) << service.error();

    TempFolder scratch("plovin-context-");
    const auto control_path = scratch.path / "control.sock";
    PlovinRunOptions options;
    options.hosts = (*service)->host();
    options.ca_file = (*service)->ca_file();
    options.extra_env["PLOVIN_TEST_CONTROL"] = control_path.string();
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
    EXPECT_EQ(page_calls(control, 25, true), 25);
    EXPECT_EQ(page_calls(control, 25, false), 25);
    EXPECT_EQ(network_processes(run.pid()), 1);
    EXPECT_TRUE(run.running()) << run.output();
}

}  // namespace
