// End to end under X: the real plovin (gtk shell) against the stand-in
// service and strict stand-in plugins. The main page calls every command
// with hostile arguments (missing keys, wrong kinds, extreme numbers, 2 MB
// texts, JSON texts nested 100,000 deep, 100,000-key objects, lone
// surrogates, path and shell texts aimed outside the run's folders), one
// after the other and all at once; then the reboot and the exit alone.
// Every call settles with a well-formed answer, the program stays up until
// it is told to end, and nothing outside the run's folders changes.
//
// HOSTILE_VALUES=full takes the whole value table, HOSTILE_ROUNDS=N runs
// the row and the batch N times (scripts/hostile), HOSTILE_FILTER=pattern
// only the calls whose "command shape" match it.
#include "support/hostile_run.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

namespace plovin::testing {
namespace {

using namespace std::chrono_literals;

int rounds() {
    const char* text = std::getenv("HOSTILE_ROUNDS");
    const int n = text ? std::atoi(text) : 1;
    return n > 0 ? n : 1;
}

HostileRun::Values values() {
    const char* text = std::getenv("HOSTILE_VALUES");
    return text && std::string(text) == "full" ? HostileRun::Values::full_table : HostileRun::Values::short_table;
}

// What every run must show of the page's account.
void expect_sound(const Json& state, const std::string& what) {
    ASSERT_TRUE(state.is_object()) << what << ": not every call settled in time";
    EXPECT_EQ(state["settled"], state["calls"]) << what;
    EXPECT_EQ(state["hung"], Json::array()) << what << ": calls without an answer";
    EXPECT_EQ(state["malformed"], Json::array()) << what << ": answers of the wrong form";
    EXPECT_EQ(state["missing_accepted"], Json::array()) << what << ": calls run without their argument";
    EXPECT_EQ(state["stranger_accepted"], Json::array()) << what << ": names of no command run";
    EXPECT_FALSE(state.contains("error")) << what << ": " << state.value("error", "");
    std::cout << what << ": " << state["calls"] << " calls (" << state["resolved"] << " resolved, "
              << state["rejected"] << " rejected) in " << state["ms"] << " ms; slowest " << state["slowest"].dump()
              << std::endl;
}

TEST(HostileArgumentsEndToEnd, EveryCommandInARowAndAtOnceThenTheRebootAndTheExitAlone) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    const char* filter = std::getenv("HOSTILE_FILTER");
    HostileRun hostile(values(), filter ? filter : "");
    ASSERT_FALSE(std::filesystem::exists(HostileRun::escape_path())) << "left by an earlier run";
    const auto before = hostile.outside_snapshot();
    const auto top = HostileRun::top_names();
    ASSERT_TRUE(hostile.start()) << hostile.failure();
    const Json names = hostile.batch();
    ASSERT_EQ(names.size(), 61u + 1) << names.dump();

    for (int round = 1; round <= rounds(); ++round) {
        const std::string r = " (round " + std::to_string(round) + ")";
        expect_sound(hostile.run("row", names, 60min), "in a row" + r);
        ASSERT_TRUE(hostile.program().running()) << "plovin ended\n" << PageStress::tail(hostile.program().output());
        expect_sound(hostile.run("once", names, 60min), "all at once" + r);
        ASSERT_TRUE(hostile.program().running()) << "plovin ended\n" << PageStress::tail(hostile.program().output());
    }

    // The reboot runs the stand-in command whatever the page sent (and could send).
    const Json reboot = hostile.run("row", Json::array({"restart_computer"}), 10min);
    expect_sound(reboot, "restart_computer alone");
    EXPECT_EQ(reboot["rejected"], reboot["unsent"]) << reboot["rejections"].dump();
    EXPECT_TRUE(std::filesystem::exists(hostile.reboot_marker()));
    ASSERT_TRUE(hostile.program().running());

    EXPECT_EQ(hostile.outside_snapshot(), before) << "files outside the run's folders changed";
    EXPECT_FALSE(std::filesystem::exists(HostileRun::escape_path()));
    EXPECT_EQ(HostileRun::top_names(), top);

    // The exit, with arguments of no use to it, ends the program.
    (void)hostile.control().eval("main", "window.plovin.invoke('common_app_exit', {params: 'x'.repeat(2097152), "
                                         "appHandle: null}).catch(() => 0); 1");
    EXPECT_EQ(hostile.program().wait_exit(60s), 0) << PageStress::tail(hostile.program().output());
    EXPECT_EQ(hostile.outside_snapshot(), before) << "files outside the run's folders changed at exit";
}

}  // namespace
}  // namespace plovin::testing
