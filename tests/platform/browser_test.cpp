/*
 * Runs find_chrome_path against a made-up machine and checks both its answer and the lines it
 * prints. The fixture points the environment variables at folders under one temporary root and
 * builds a lookup whose absolute paths lie there too. The single test then walks a table: each row
 * wipes the root, lays out its files, shortcuts, registry value or running process, calls the
 * search and compares. Environment variables and the child process outlive a row, so they are
 * reset separately from the files.
 */
#include "platform/browser.hpp"

#include "platform/registry.hpp"

#include <gtest/gtest.h>

#include "support/lnk_builder.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace plovin::platform {
namespace {

namespace fs = std::filesystem;

// Each pass searches again from the start, so root must not itself contain the token, or the loop
// would never end. With root /tmp/x, "{root}/a" becomes "/tmp/x/a"; text without the token comes
// back unchanged.
std::string replace_root(std::string text, const std::string& root) {
    for (auto at = text.find("{root}"); at != std::string::npos; at = text.find("{root}"))
        text.replace(at, 6, root);
    return text;
}

class ChromeSearch : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = (fs::temp_directory_path() / ("plovin-browser-" + std::to_string(::getpid()))).string();
        // Clears what an earlier run with the same process id may have left.
        fs::remove_all(root_);
        fs::create_directories(root_ + "/public");
        fs::create_directories(root_ + "/desk");
        ::setenv("PLOVIN_LOCALAPPDATA", (root_ + "/local").c_str(), 1);
        ::setenv("PLOVIN_COMMON_DESKTOP", (root_ + "/public").c_str(), 1);
        ::setenv("XDG_DESKTOP_DIR", (root_ + "/desk").c_str(), 1);
        ::setenv("PLOVIN_REGISTRY_DIR", (root_ + "/reg").c_str(), 1);
        ::unsetenv("PLOVIN_BROWSER");
        // The process id keeps the name apart from other runs. The name is longer than the 15
        // bytes Linux keeps as a process's command name.
        process_name_ = "plovin-fake-browser-" + std::to_string(::getpid());
        // The install paths are absolute, while the second list is relative to the local data
        // folder: /fp/chrome is expected at {root}/local/fp/chrome. The first process name matches
        // nothing, so the running-browser row depends on the second one being tried.
        lookup_ = ChromeLookup{{root_ + "/opt/chrome", root_ + "/usr/chromium"},
                               {"/fp/chrome", "/fp/chromium"},
                               "Google Chrome.lnk",
                               {"no-such-browser", process_name_}};
    }
    void TearDown() override {
        // Also needed when a failed ASSERT leaves the test body in mid-row and skips the cleanup
        // at the end of the loop.
        stop_browser();
        for (const char* name : {"PLOVIN_LOCALAPPDATA", "PLOVIN_COMMON_DESKTOP", "XDG_DESKTOP_DIR",
                                 "PLOVIN_REGISTRY_DIR", "PLOVIN_BROWSER"})
            ::unsetenv(name);
        fs::remove_all(root_);
    }

    // The file gets no execute permission, so the rows that expect such a path rely on its
    // existence alone.
    void touch(const std::string& path) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << "#!/bin/sh\n";
    }

    // A running process whose executable is named like a browser.
    std::string start_browser() {
        const auto image = root_ + "/bin/" + process_name_;
        fs::create_directories(root_ + "/bin");
        // A copy, not a script, makes the process's executable the file under the root; a script
        // would show its interpreter instead.
        fs::copy_file("/bin/sleep", image);
        fs::permissions(image, fs::perms::owner_all);
        char* argv[] = {const_cast<char*>(process_name_.c_str()), const_cast<char*>("300"), nullptr};
        // EXPECT rather than ASSERT, because gtest's fatal checks need a function that returns
        // void.
        EXPECT_EQ(::posix_spawn(&browser_, image.c_str(), nullptr, nullptr, argv, environ), 0);
        return image;
    }
    void stop_browser() {
        // Zero means no child. The guard matters, as kill with 0 would signal the test's own
        // process group.
        if (browser_ > 0) {
            ::kill(browser_, SIGKILL);
            ::waitpid(browser_, nullptr, 0);
            browser_ = 0;
        }
    }

    std::string root_, process_name_;
    ChromeLookup lookup_;
    pid_t browser_ = 0;
};

TEST_F(ChromeSearch, CandidatesInOrder) {
    // Files, registry, env_browser and expected may hold {root}; the two shortcut targets are
    // written as they stand.
    struct Case {
        const char* what;
        std::vector<std::string> files;
        std::optional<std::string> common_lnk, user_lnk, registry, env_browser;
        bool garbage_user_lnk = false;
        bool running = false;
        std::optional<std::string> expected;
        int printed = 0;
    };
    // The counts follow the search order: two install paths, then two per-user ones. A hit on the
    // second install path gives 2 lines, on the first per-user path 3, and anything found later,
    // or nothing, gives 4. A usable setting wins before any line is printed, hence 0.
    const Case cases[] = {
        {"machine install", {"{root}/usr/chromium", "{root}/local/fp/chrome"}, {}, {}, {}, {}, false, false,
         "{root}/usr/chromium", 2},
        {"per-user install after three printed lines", {"{root}/local/fp/chromium"}, {}, {}, {}, {}, false, false,
         "{root}/local/fp/chromium", 4},
        {"first per-user install", {"{root}/local/fp/chrome", "{root}/local/fp/chromium"}, {}, {}, {}, {}, false,
         false, "{root}/local/fp/chrome", 3},
        {"shortcut target, even when gone", {}, {}, "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", {}, {},
         false, false, "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", 4},
        {"shared desktop first", {}, "C:\\shared\\chrome.exe", "C:\\mine\\chrome.exe", {}, {}, false, false,
         "C:\\shared\\chrome.exe", 4},
        {"unreadable shortcut, then registry", {"{root}/reg-chrome"}, {}, {}, "{root}/reg-chrome", {}, true, false,
         "{root}/reg-chrome", 4},
        {"registry value used only as an existing path", {"{root}/reg-chrome"}, {}, {},
         "\"{root}/reg-chrome\" --single-argument %1", {}, false, false, std::nullopt, 4},
        {"running portable browser", {}, {}, {}, "{root}/missing", {}, false, true, "(image of the running process)", 4},
        {"nothing at all", {}, {}, {}, {}, {}, false, false, std::nullopt, 4},
        {"setting tried first", {"{root}/usr/chromium", "{root}/custom/browser"}, {}, {}, {}, "{root}/custom/browser",
         false, false, "{root}/custom/browser", 0},
        {"setting naming nothing is passed over", {"{root}/usr/chromium"}, {}, {}, {}, "{root}/custom/none", false,
         false, "{root}/usr/chromium", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the previous row's registry folder as well, so its value cannot answer for this
        // row.
        fs::remove_all(root_);
        fs::create_directories(root_ + "/public");
        fs::create_directories(root_ + "/desk");
        for (const auto& f : c.files) touch(replace_root(f, root_));
        if (c.common_lnk) test_support::write_lnk_file(root_ + "/public/Google Chrome.lnk", *c.common_lnk);
        if (c.user_lnk) test_support::write_lnk_file(root_ + "/desk/Google Chrome.lnk", *c.user_lnk);
        if (c.garbage_user_lnk) std::ofstream(root_ + "/desk/Google Chrome.lnk") << "garbage";
        if (c.registry) {
            ASSERT_TRUE(registry_create_key(RegistryRoot::classes_root, "ChromeHTML\\shell\\open\\command"));
            ASSERT_TRUE(registry_set_value(RegistryRoot::classes_root, "ChromeHTML\\shell\\open\\command", "",
                                           RegistryValue::string(replace_root(*c.registry, root_))));
        }
        if (c.env_browser) ::setenv("PLOVIN_BROWSER", replace_root(*c.env_browser, root_).c_str(), 1);
        std::string image;
        if (c.running) image = start_browser();

        ::testing::internal::CaptureStdout();
        const auto found = find_chrome_path(lookup_);
        const auto printed = ::testing::internal::GetCapturedStdout();

        std::optional<std::string> expected;
        // For the running row the table's text is only a marker that a result is expected; the
        // real path is known once the process has started.
        if (c.expected) expected = c.running ? image : replace_root(*c.expected, root_);
        EXPECT_EQ(found, expected);
        int lines = 0;
        for (auto at = printed.find("browser_path: "); at != std::string::npos; at = printed.find("browser_path: ", at + 1))
            ++lines;
        EXPECT_EQ(lines, c.printed) << printed;
        if (c.printed > 0) {
            EXPECT_TRUE(printed.starts_with("browser_path: " + lookup_.install_paths[0] + "\n")) << printed;
        }
        stop_browser();
        ::unsetenv("PLOVIN_BROWSER");
    }
}

}  // namespace
}  // namespace plovin::platform
