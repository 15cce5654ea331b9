/*
 * Writes shortcut files into a temporary directory and checks the path read back from each, then
 * checks that a plain text file and a path with no file both give an empty optional.
 */
#include "platform/shortcut.hpp"

#include <gtest/gtest.h>

#include "support/lnk_builder.hpp"

#include <filesystem>
#include <fstream>

namespace plovin::platform {
namespace {

namespace fs = std::filesystem;

TEST(Shortcut, ReadsTheLocalTargetPath) {
    const auto dir = fs::temp_directory_path() / ("plovin-lnk-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    struct Case {
        std::string base, suffix, expected;
    };
    // Base and suffix are joined as they stand: the second base already ends in a backslash, so
    // none is added before Game\game.exe.
    const Case cases[] = {
        {"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", "", "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe"},
        {"D:\\Games\\", "Game\\game.exe", "D:\\Games\\Game\\game.exe"},
    };
    for (const auto& c : cases) {
        const auto file = (dir / "Google Chrome.lnk").string();
        test_support::write_lnk_file(file, c.base, c.suffix);
        EXPECT_EQ(shortcut_local_path(file), c.expected);
    }

    std::ofstream(dir / "garbage.lnk") << "not a shortcut at all, just text";
    EXPECT_FALSE(shortcut_local_path((dir / "garbage.lnk").string()).has_value());
    EXPECT_FALSE(shortcut_local_path((dir / "missing.lnk").string()).has_value());
    fs::remove_all(dir);
}

}  // namespace
}  // namespace plovin::platform
