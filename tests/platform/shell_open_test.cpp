/*
 * Tests start_in_explorer with a shell script in place of the file manager, named through
 * PLOVIN_EXPLORER. The script writes down the arguments it got, and the tests read them back once
 * it has ended.
 */
#include "platform/shell_open.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace plovin::platform {
namespace {

namespace fs = std::filesystem;

class OpenInExplorer : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("plovin-explorer-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        // Stand-in file manager: records its arguments, one per line, and fails.
        program_ = dir_ / "file manager";
        // The count comes first, then the arguments. The file goes next to the script, whose name
        // has a space so that splitting the command at blanks would break the launch.
        std::ofstream(program_) << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > \"$0.args\"\nexit 3\n";
        fs::permissions(program_, fs::perms::owner_all);
        ::setenv("PLOVIN_EXPLORER", program_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("PLOVIN_EXPLORER");
        fs::remove_all(dir_);
    }
    std::string recorded() {
        std::ifstream in(program_.string() + ".args");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path dir_, program_;
};

TEST_F(OpenInExplorer, PassesThePathAsOneArgumentAndIgnoresTheExitCode) {
    // Were a shell to interpret one of these, touch would create the file "injected".
    const std::string paths[] = {
        "/tmp/does not exist",
        "C:\\Games\\x; touch " + (dir_ / "injected").string(),
        "$(touch " + (dir_ / "injected").string() + ") `id` 'q' \"d\"",
        "-x",
    };
    for (const auto& path : paths) {
        auto r = start_in_explorer(path);
        ASSERT_TRUE(r.has_value()) << r.error();
        // The record is complete only after the script ends; its exit code of 3 must not matter.
        ASSERT_TRUE(r->wait_exit(std::chrono::seconds(60)));
        EXPECT_EQ(recorded(), "1\n" + path + "\n");
    }
    EXPECT_FALSE(fs::exists(dir_ / "injected"));
}

TEST_F(OpenInExplorer, ProgramThatCannotStartIsAnError) {
    ::setenv("PLOVIN_EXPLORER", (dir_ / "missing").c_str(), 1);
    // A failed launch is reported by the call itself, with the system's error text.
    auto r = start_in_explorer("/tmp");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("No such file"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace plovin::platform
