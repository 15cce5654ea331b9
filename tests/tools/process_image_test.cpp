/*
 * Checks that processes are found and killed by the full path of their program, not by its file
 * name. The fixture starts two copies of one helper under the same name in the folders "ours" and
 * "other", and each test addresses one of them and verifies that the other is left alone. Teardown
 * ends both.
 */
#include "tools/process.hpp"

#include "support/fake_process.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace plovin::tools {
namespace {

namespace fs = std::filesystem;

// Two copies of one program under the same file name in two folders: only
// the copy at the asked path counts.
class ProcessImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The order matters: the tests rely on processes_[0] being "ours" and processes_[1] being
        // "other".
        for (const char* folder : {"ours", "other"}) {
            fs::create_directories(scratch_.path() / folder);
            const auto image = scratch_.path() / folder / "PLGameService.exe";
            fs::copy_file(testing::fake_helper_path(), image);
            auto started = platform::spawn_process({.argv = {image.string()}, .working_dir = {}, .new_session = true,
                                                    .inherit_handles = false, .null_stdio = true});
            // A fatal failure here skips the test body, but TearDown still runs and ends a copy
            // that was already started.
            ASSERT_TRUE(started.has_value()) << started.error().text;
            processes_.push_back(std::move(*started));
        }
    }
    void TearDown() override {
        for (auto& p : processes_) {
            p.kill();
            // Waiting lets the program end before its folder goes away with the fixture.
            p.wait_exit(std::chrono::seconds(10));
        }
    }
    std::string image(const char* folder) const { return (scratch_.path() / folder / "PLGameService.exe").string(); }

    testing::ScratchDir scratch_;
    std::vector<platform::Process> processes_;
};

TEST_F(ProcessImageTest, FindsOnlyTheProcessOfThatImage) {
    EXPECT_EQ(find_process_by_image(image("ours")), processes_[0].pid());
    EXPECT_EQ(find_process_by_image(image("other")), processes_[1].pid());
    // The same file through a detour.
    EXPECT_EQ(find_process_by_image((scratch_.path() / "other" / ".." / "ours" / "PLGameService.exe").string()),
              processes_[0].pid());
    // The file name matches two running processes, yet the folder does not, so the answer is 0,
    // meaning none.
    EXPECT_EQ(find_process_by_image((scratch_.path() / "missing" / "PLGameService.exe").string()), 0u);
    EXPECT_EQ(find_process_by_image(""), 0u);
}

TEST_F(ProcessImageTest, KillsOnlyTheProcessOfThatImage) {
    ASSERT_TRUE(kill_processes_by_image(image("ours")).has_value());
    // The exit is awaited first, since the lookups below would otherwise race with a process that
    // is still ending.
    EXPECT_TRUE(processes_[0].wait_exit(std::chrono::seconds(20)));
    EXPECT_FALSE(processes_[1].has_exited());
    EXPECT_EQ(find_process_by_image(image("ours")), 0u);
    EXPECT_EQ(find_process_by_image(image("other")), processes_[1].pid());
    EXPECT_TRUE(kill_processes_by_image(image("ours")).has_value()) << "none running is no failure";
}

}  // namespace
}  // namespace plovin::tools
