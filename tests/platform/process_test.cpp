/*
 * Tests starting, finding, waiting for and killing processes, using a small helper program as the
 * child. With --exit=N the helper ends with that code; without arguments it keeps running until a
 * test kills it. The handle from spawn_process can tell the exit status, while one from
 * open_process can kill and wait but has no status to give.
 */
#include "platform/process.hpp"

#include "support/fake_process.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace plovin::platform {
namespace {

using plovin::testing::fake_helper_path;
using plovin::testing::ScratchDir;

// Upper limit for a wait, so a child that does not end fails the test and does not hang it.
constexpr auto kDeadline = std::chrono::seconds(30);

SpawnOptions options(std::vector<std::string> argv, std::string working_dir = {}) {
    SpawnOptions o;
    o.argv = std::move(argv);
    o.working_dir = std::move(working_dir);
    return o;
}

// Also false when no snapshot could be taken.
bool in_snapshot(std::uint32_t pid) {
    auto snapshot = process_snapshot();
    return snapshot && std::ranges::any_of(*snapshot, [&](const auto& e) { return e.pid == pid; });
}

TEST(PlatformProcess, ExitStatusIsTheCodeOrTheSignal) {
    auto exits = spawn_process(options({fake_helper_path(), "--exit=7"}));
    ASSERT_TRUE(exits);
    ASSERT_TRUE(exits->wait_exit(kDeadline));
    EXPECT_EQ(exits->exit_status(), 7);

    auto runs = spawn_process(options({fake_helper_path()}));
    ASSERT_TRUE(runs);
    // A wait of zero only asks whether the process has ended.
    EXPECT_FALSE(runs->wait_exit(std::chrono::milliseconds(0)));
    EXPECT_FALSE(runs->exit_status());
    EXPECT_TRUE(runs->kill());
    ASSERT_TRUE(runs->wait_exit(kDeadline));
    // Death by a signal is reported as 128 plus its number, as shells do: SIGKILL is 9, which
    // gives 137.
    EXPECT_EQ(runs->exit_status(), 128 + 9);
}

TEST(PlatformProcess, SnapshotNamesProcessesByTheirImageAndLeavesEndedOnesOut) {
    auto runs = spawn_process(options({fake_helper_path()}));
    ASSERT_TRUE(runs);
    auto snapshot = process_snapshot();
    ASSERT_TRUE(snapshot);
    auto it = std::ranges::find_if(*snapshot, [&](const auto& e) { return e.pid == runs->pid(); });
    ASSERT_NE(it, snapshot->end());
    EXPECT_EQ(it->name, "fake_helper");
    EXPECT_EQ(it->parent_pid, current_pid());
    EXPECT_EQ(it->uid, current_uid());
    EXPECT_TRUE(std::ranges::is_sorted(*snapshot, {}, &ProcessEntry::pid));

    // An ended child keeps its /proc folder until its parent has waited for it, so being listed
    // there does not mean it still runs.
    runs->kill();
    ASSERT_TRUE(runs->wait_exit(kDeadline));
    EXPECT_FALSE(in_snapshot(runs->pid()));  // ended, not yet reaped
    EXPECT_FALSE(process_name(runs->pid()));
}

TEST(PlatformProcess, DroppedChildIsReapedAfterItEnds) {
    std::uint32_t pid = 0;
    {
        auto runs = spawn_process(options({fake_helper_path()}));
        ASSERT_TRUE(runs);
        pid = runs->pid();
    }
    // Opening it by pid shows that dropping the handle did not end the process.
    auto opened = open_process(pid);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->kill());
    ASSERT_TRUE(opened->wait_exit(kDeadline));
    EXPECT_FALSE(opened->exit_status());  // not our child through this handle

    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    // The folder in /proc disappears once the child has been reaped. Snapshots are taken between
    // the checks, up to the deadline.
    while (std::filesystem::exists("/proc/" + std::to_string(pid)) && std::chrono::steady_clock::now() < deadline) {
        process_snapshot();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST(PlatformProcess, RelativeProgramIsTakenFromTheCallersFolder) {
    ScratchDir dir;
    const auto rel = std::filesystem::relative(fake_helper_path()).string();
    // The path needs a slash to count as a path; a bare name is by convention searched for in
    // PATH.
    ASSERT_NE(rel.find('/'), std::string::npos);
    // The child starts in another folder, from which rel would not lead to the helper.
    auto runs = spawn_process(options({rel, "--exit=0"}, dir.str()));
    ASSERT_TRUE(runs) << runs.error().text;
    ASSERT_TRUE(runs->wait_exit(kDeadline));
    EXPECT_EQ(runs->exit_status(), 0);

    // A program that cannot be run fails the spawn itself with the errno value, and no handle is
    // returned.
    auto missing = spawn_process(options({dir / "missing"}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
}

}  // namespace
}  // namespace plovin::platform
