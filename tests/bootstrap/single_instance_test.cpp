#include "bootstrap/single_instance.hpp"

#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace plovin::bootstrap {
namespace {

using namespace std::chrono_literals;


TEST(SingleInstance, SecondGuardHandsItsCommandLineToTheFirst) {
    testing::ScratchDir dir;
    std::vector<std::string> got_args;
    std::string got_cwd;
    int calls = 0;
    SingleInstanceGuard first(dir.path(), "id", [&](const std::vector<std::string>& a, const std::string& c) {
        got_args = a;
        got_cwd = c;
        ++calls;
    });
    ASSERT_EQ(first.check({"/bin/plovin"}, "/a", 2000ms), InstanceRole::first);

    SingleInstanceGuard second(dir.path(), "id", [](auto&, auto&) { FAIL() << "second instance called back"; });
    ASSERT_EQ(second.check({"/bin/plovin", "x|y", "--z"}, "/home/u", 30000ms), InstanceRole::handed_over);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got_cwd, "/home/u");
    // Pieces are split at every "|", as the message carries them.
    EXPECT_EQ(got_args, (std::vector<std::string>{"/bin/plovin", "x", "y", "--z"}));
}

TEST(SingleInstance, LockIsFreedWithTheFirstInstance) {
    testing::ScratchDir dir;
    {
        SingleInstanceGuard first(dir.path(), "id", [](auto&, auto&) {});
        ASSERT_EQ(first.check({}, "/", 2000ms), InstanceRole::first);
    }
    SingleInstanceGuard next(dir.path(), "id", [](auto&, auto&) {});
    EXPECT_EQ(next.check({}, "/", 2000ms), InstanceRole::first);
}

TEST(SingleInstance, HeldLockWithoutAnAnswerIsReported) {
    testing::ScratchDir dir;
    auto lock = platform::try_instance_lock(dir.path() / "id-sim.lock");  // held, but nobody listens
    ASSERT_TRUE(lock && *lock);
    SingleInstanceGuard second(dir.path(), "id", [](auto&, auto&) {});
    EXPECT_EQ(second.check({}, "/", 500ms), InstanceRole::unanswered);
}

TEST(SingleInstance, MessageJoinsFolderAndArguments) {
    EXPECT_EQ(single_instance_message("/w", {"/p", "a"}), "/w|/p|a");
    EXPECT_EQ(single_instance_message("/w", {}), "/w");
}

}  // namespace
}  // namespace plovin::bootstrap
