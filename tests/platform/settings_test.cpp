/*
 * Tests reading a time in seconds and a count from an environment variable, with the caller's
 * fallback used for text that is not acceptable.
 */
#include "platform/settings.hpp"

#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

namespace plovin::platform {
namespace {

using namespace std::chrono_literals;

TEST(Settings, BoundsInSecondsAndCountsFallBackOnAnythingUnusable) {
    constexpr const char* kName = "PLOVIN_TEST_SETTING_VALUE";
    struct Case {
        std::string value;
        std::chrono::milliseconds seconds;
        std::uint64_t count;
    };
    // A result of 7000ms or 9 is the fallback. The two readers judge the same text separately:
    // 0.25 is 250 ms but no count, while 86401 is a count but just above the longest time
    // accepted, 86400 seconds.
    const Case cases[] = {
        {"", 7000ms, 9},  // not set
        {"2", 2000ms, 2},
        {"0.25", 250ms, 9},
        {"86400", 86'400'000ms, 86400},
        {"86401", 7000ms, 86401},
        {"0", 7000ms, 9},
        {"0.0001", 7000ms, 9},  // rounds to nothing
        {"-3", 7000ms, 9},
        {"+3", 7000ms, 9},
        {"3s", 7000ms, 9},
        {" 3", 7000ms, 9},
        {"1e3", 7000ms, 9},
        {"nan", 7000ms, 9},
        {"18446744073709551616", 7000ms, 9},  // above 64 bits
    };
    for (const auto& c : cases) {
        testing::ScopedEnv env(kName, c.value);
        EXPECT_EQ(setting_seconds(kName, 7000ms), c.seconds) << c.value;
        EXPECT_EQ(setting_count(kName, 9), c.count) << c.value;
    }
}

}  // namespace
}  // namespace plovin::platform
