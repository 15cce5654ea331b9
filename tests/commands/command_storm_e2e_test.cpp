// End to end under X: the real plovin (gtk shell) against a stand-in service
// that offers no plugin. The main page calls every command at once, many
// times; every call is answered, the program stays up, and each plugin's
// preparation runs once for the calls that arrive while it runs instead of
// once per call (each run asks the service for the plugin's record six
// times: the first try and five retries).
#include "support/command_storm.hpp"

#include <gtest/gtest.h>

namespace plovin::testing {
namespace {

using namespace std::chrono_literals;

TEST(CommandStormEndToEnd, EveryCommandAtOnceIsAnsweredAndPreparationsAreShared) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    CommandStorm storm;
    ASSERT_TRUE(storm.start()) << storm.failure();
    constexpr int kCalls = 620;
    const Json out = storm.run_storm(kCalls, 15min);
    ASSERT_TRUE(out.is_object()) << "not every call settled; plovin " << (storm.run().running() ? "runs" : "ENDED")
                                 << "\n" << PageStress::tail(storm.run().log_text());
    EXPECT_EQ(out["ms"].size(), static_cast<std::size_t>(kCalls));
    EXPECT_TRUE(storm.run().running());

    // Calls per plugin (each command's share of the storm) against the
    // record requests its preparations made.
    const int per_command = kCalls / out["commands"].get<int>();
    struct Plugin {
        const char* record;
        int commands;  // the commands whose calls prepare it
    };
    const Plugin plugins[] = {
        {"plovin_cloud_save_plugins_detail", 15},  // 13 cloud-save commands, the share-game login and stop
        {"plovin_xgq_plugs_detail", 5},            // start, three requests and the process-list check
        {"plovin_speed_plugins_detail", 4},
    };
    for (const auto& p : plugins) {
        int requests = 0;
        for (const auto& r : storm.service().requests())
            requests += r.value("target", "").find("modId=" + std::string(p.record)) != std::string::npos;
        const int calls = per_command * p.commands;
        // Each call making its own run would be six requests a call.
        EXPECT_LT(requests, calls * 6 / 3) << p.record << ": " << requests << " requests for " << calls << " calls";
        EXPECT_GT(requests, 0) << p.record;
    }
}

}  // namespace
}  // namespace plovin::testing
