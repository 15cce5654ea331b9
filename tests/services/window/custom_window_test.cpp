/*
 * Checks the customService window from its options and page script up to opening it. Opening first
 * tests the address, so a bad one fails before the shell is asked for a window. The label is
 * fixed, which allows one such window at a time: a second open fails until the first is closed. A
 * headless shell takes the place of the real one, so the tests can look at the windows.
 */
#include "services/window/custom_window.hpp"

#include "shell/headless.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

namespace plovin::services::window {
namespace {

TEST(CustomWindowOptions, FixedFramelessCentredWithTheScript) {
    const auto o = custom_window_options("https://chat.example.test/room?id=1");
    EXPECT_EQ(o.label, "customService");
    EXPECT_EQ(o.page.url, "https://chat.example.test/room?id=1");
    EXPECT_TRUE(o.page.embedded.empty());
    EXPECT_EQ(o.title, "Plovin");
    EXPECT_EQ(o.width, 780);
    EXPECT_EQ(o.height, 500);
    EXPECT_FALSE(o.resizable);
    EXPECT_FALSE(o.decorations);
    EXPECT_TRUE(o.centered);
    EXPECT_TRUE(o.visible);
    EXPECT_TRUE(o.focused);
    EXPECT_TRUE(o.user_agent.empty());
    EXPECT_TRUE(o.data_directory.empty());
    EXPECT_FALSE(o.navigation_hook);
    ASSERT_EQ(o.init_scripts.size(), 1U);
    EXPECT_EQ(o.init_scripts[0], custom_window_script());
}

// Looks at the script's text without running it.
TEST(CustomWindowScript, TalksOnlyThroughDevtoolsAndTheWindowClose) {
    const std::string script(custom_window_script());
    EXPECT_THAT(script, ::testing::HasSubstr("\"common_toggle_devtools\""));
    EXPECT_THAT(script, ::testing::HasSubstr("windowName: \"customService\""));
    EXPECT_THAT(script, ::testing::HasSubstr("window.plovin.window.close()"));
    EXPECT_THAT(script, ::testing::HasSubstr("data-plovin-drag-region"));
    // No other command is named.
    std::size_t invokes = 0;
    // Counts the calls by searching on from one place after the last hit. A count of 1, with the
    // devtools command found above, shows that no other call was added.
    for (auto at = script.find(".invoke("); at != std::string::npos; at = script.find(".invoke(", at + 1)) ++invokes;
    EXPECT_EQ(invokes, 1U);
}

struct AddressCase {
    const char* name;
    std::string url;
    bool ok;
};
// Lets the test framework print a failing case by its name instead of its raw bytes.
std::ostream& operator<<(std::ostream& os, const AddressCase& c) { return os << c.name; }
class CustomWindowAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(CustomWindowAddress, OnlyAbsoluteWebAddresses) {
    EXPECT_EQ(is_custom_window_address(GetParam().url), GetParam().ok);
}

// The case names become part of the test names, so they use just letters, digits and underscores.
// The scheme may be in upper case, but a host is required, and a blank inside the address refuses
// it.
INSTANTIATE_TEST_SUITE_P(
    Cases, CustomWindowAddress,
    ::testing::Values(AddressCase{"https", "https://chat.example.test/room?id=1#top", true},
                      AddressCase{"http_with_port", "http://127.0.0.1:8080/chat", true},
                      AddressCase{"upper_case_scheme", "HTTPS://chat.example.test/", true},
                      AddressCase{"empty", "", false}, AddressCase{"relative", "/chat/room", false},
                      AddressCase{"no_scheme", "chat.example.test/room", false},
                      AddressCase{"file", "file:///etc/passwd", false},
                      AddressCase{"embedded_page", "plovin://app/loading.html", false},
                      AddressCase{"javascript", "javascript:alert(1)", false},
                      AddressCase{"no_host", "https:///path", false},
                      AddressCase{"blank_inside", "https://chat.example.test/a b", false}),
    [](const auto& info) { return std::string(info.param.name); });

class CustomWindowOpen : public ::testing::Test {
protected:
    std::shared_ptr<shell::HeadlessShell> ui = std::make_shared<shell::HeadlessShell>();
    // Each test gets a shell of its own, so a window left open by one cannot block the label in
    // the next.
    void SetUp() override { shell::install_shell(ui); }
    // There are two layers of failure, the runtime's and the call's own. Both come back as one
    // error text.
    std::expected<void, std::string> open(const std::string& url) {
        auto r = runtime::block_on(open_custom_window(url, app::AppHandle{"main"}));
        if (!r) return std::unexpected(r.error());
        return *r;
    }
};

TEST_F(CustomWindowOpen, SecondOpenFailsWithItsLineAndReopenAfterClose) {
    ASSERT_TRUE(open("https://chat.example.test/a"));
    EXPECT_EQ(ui->window("customService")->url, "https://chat.example.test/a");

    ::testing::internal::CaptureStdout();
    // Standard output is captured around this call alone, so the comparison below covers exactly
    // the line that the failed open prints.
    auto second = open("https://chat.example.test/b");
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "a window with label customService already exists");
    EXPECT_EQ(printed, "err: a window with label customService already exists\n");
    // The failed open must not load the new address into the existing window.
    EXPECT_EQ(ui->window("customService")->url, "https://chat.example.test/a");

    // Closing frees the label, after which the same address that failed before can be opened.
    ASSERT_TRUE(ui->close("customService"));
    ASSERT_TRUE(open("https://chat.example.test/b"));
    EXPECT_EQ(ui->window("customService")->url, "https://chat.example.test/b");
}

TEST_F(CustomWindowOpen, BadAddressOpensNothing) {
    auto r = open("file:///etc/passwd");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "url参数异常");
    // The error text alone would not show whether a window had been opened before the address was
    // refused.
    EXPECT_FALSE(ui->has_window("customService"));
}

}  // namespace
}  // namespace plovin::services::window
