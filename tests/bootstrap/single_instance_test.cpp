#include "bootstrap/single_instance.hpp"

#include "runtime/log.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>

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

// The first instance holds the lock a moment before it serves its socket,
// and keeps it a moment after it stopped serving, while it winds down. A
// second start in either moment keeps asking until its deadline: it hands
// over once the socket is served, or becomes the first once the lock is free.
TEST(SingleInstance, ASecondStartWhileTheLockIsHeldWithoutASocketKeepsAsking) {
    enum class Then { serve, end };
    for (const Then then : {Then::serve, Then::end}) {
        testing::ScratchDir dir;
        std::atomic<int> calls{0};
        auto first = std::make_unique<SingleInstanceGuard>(dir.path(), "id", [&](auto&, auto&) { ++calls; });
        std::unique_ptr<platform::InstanceLock> starting;
        if (then == Then::serve) {
            auto lock = platform::try_instance_lock(dir.path() / "id-sim.lock");
            ASSERT_TRUE(lock && *lock);
            starting = std::move(*lock);
        } else {
            ASSERT_EQ(first->check({}, "/", 2000ms), InstanceRole::first);
            first->stop_serving();
        }

        log::Capture capture;
        auto second = std::async(std::launch::async, [&] {
            SingleInstanceGuard guard(dir.path(), "id", [](auto&, auto&) {});
            return guard.check({"/bin/plovin"}, "/home/u", 60000ms);
        });
        ASSERT_TRUE(capture.wait_for([](const log::Record& r) { return r.message.find("socket not served") != std::string::npos; }));
        if (then == Then::serve) {
            // The lock-holder gets as far as its socket.
            auto server = platform::serve_instance_socket(dir.path() / "id-siw.sock",
                                                          [&](std::uint32_t, const std::string&) { ++calls; });
            ASSERT_TRUE(server) << server.error();
            EXPECT_EQ(second.get(), InstanceRole::handed_over);
            EXPECT_EQ(calls.load(), 1);
        } else {
            first.reset();
            EXPECT_EQ(second.get(), InstanceRole::first);
            EXPECT_EQ(calls.load(), 0);
        }
    }
}

TEST(SingleInstance, MessageJoinsFolderAndArguments) {
    EXPECT_EQ(single_instance_message("/w", {"/p", "a"}), "/w|/p|a");
    EXPECT_EQ(single_instance_message("/w", {}), "/w");
}

}  // namespace
}  // namespace plovin::bootstrap
