// The test binary's setenv and unsetenv: settings changed while other
// threads read the environment.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(ThreadSafeEnv, SetReplaceKeepAndUnsetAsTheLibraryDoes) {
    ASSERT_EQ(::setenv("PLOVIN_ENV_CASE", "one", 1), 0);
    EXPECT_STREQ(std::getenv("PLOVIN_ENV_CASE"), "one");
    ASSERT_EQ(::setenv("PLOVIN_ENV_CASE", "two", 0), 0);
    EXPECT_STREQ(std::getenv("PLOVIN_ENV_CASE"), "one") << "no overwrite keeps the value";
    ASSERT_EQ(::setenv("PLOVIN_ENV_CASE", "", 1), 0);
    EXPECT_STREQ(std::getenv("PLOVIN_ENV_CASE"), "");
    ASSERT_EQ(::unsetenv("PLOVIN_ENV_CASE"), 0);
    EXPECT_EQ(std::getenv("PLOVIN_ENV_CASE"), nullptr);
    EXPECT_EQ(::unsetenv("PLOVIN_ENV_CASE"), 0) << "an absent name is no error";
    for (const char* bad : {"", "A=B"}) {
        errno = 0;
        EXPECT_EQ(::setenv(bad, "x", 1), -1) << bad;
        EXPECT_EQ(errno, EINVAL) << bad;
        errno = 0;
        EXPECT_EQ(::unsetenv(bad), -1) << bad;
        EXPECT_EQ(errno, EINVAL) << bad;
    }
}

// Readers look a setting up without pause while the main thread adds and
// removes other names (which makes the library's own setenv move and free
// the array); every read sees the setting whole.
TEST(ThreadSafeEnv, ReadersAlwaysSeeASettingWhileOthersComeAndGo) {
    ASSERT_EQ(::setenv("PLOVIN_ENV_STEADY", "steady value", 1), 0);
    std::atomic<bool> stop{false};
    std::atomic<long> wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                const char* v = std::getenv("PLOVIN_ENV_STEADY");
                if (v == nullptr || std::string(v) != "steady value") wrong.fetch_add(1);
            }
        });
    for (int i = 0; i < 2000; ++i) {
        const std::string name = "PLOVIN_ENV_CHURN_" + std::to_string(i % 50);
        ::setenv(name.c_str(), std::to_string(i).c_str(), 1);
        if (i % 3 == 0) ::unsetenv(name.c_str());
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    for (int i = 0; i < 50; ++i) ::unsetenv(("PLOVIN_ENV_CHURN_" + std::to_string(i)).c_str());
    ::unsetenv("PLOVIN_ENV_STEADY");
}

}  // namespace
