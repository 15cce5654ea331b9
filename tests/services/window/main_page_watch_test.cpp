#include "services/window/main_page_watch.hpp"

#include "runtime/log.hpp"
#include "services/app/exit.hpp"
#include "shell/headless.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace plovin::services::window {
namespace {

using namespace std::chrono_literals;

constexpr const char* target = "Plovin::services::window";
constexpr const char* reloaded = "main page failed; loading it again";
constexpr const char* gave_up = "main page failed after every reload";
constexpr const char* late = "main page has made calls but not reported its load; still waiting for it";
constexpr const char* failed_after_calls = "main page load failed after the page made calls; not loaded again";
const std::string first_url = "https://page.test/?first";
const std::string watched_url = "https://page.test/?watched";

// Window "main" on the headless shell, watched with `options`; the exit is
// observed instead of taken.
class MainPageWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        shell::install_shell(shell_);
        shell::WindowOptions main;
        main.label = "main";
        main.page.url = first_url;
        main.visible = false;
        ASSERT_TRUE(shell_->open_window(main));
        app::set_final_exit([this](shell::Shell&, int code) { exit_code_ = code; });
    }
    void TearDown() override {
        main_page_ready();
        app::set_final_exit({});
        app::app_exit_reset();
    }
    void watch(std::chrono::milliseconds bound, int reloads) {
        arm_main_page_watch();
        start_main_page_watch(watched_url, MainPageWatchOptions{bound, reloads});
    }
    // Waits for the `n`th record with `message`; its fields' text.
    std::optional<std::string> wait_record(const std::string& message, std::size_t n = 1) {
        std::size_t seen = 0;
        std::string text;
        const bool found = capture_.wait_for(
            [&](const log::Record& r) {
                if (r.target != target || r.message != message || ++seen < n) return false;
                text = r.text();
                return true;
            },
            60s);
        if (!found) return std::nullopt;
        return text;
    }
    std::size_t count(const std::string& message) const {
        std::size_t n = 0;
        for (const auto& r : capture_.records(target)) n += r.message == message;
        return n;
    }
    std::string url() const { return shell_->window("main")->url; }
    // The reload's navigation, which follows its log record.
    bool wait_navigated() const {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (url() != watched_url && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        return url() == watched_url;
    }

    std::shared_ptr<shell::HeadlessShell> shell_ = std::make_shared<shell::HeadlessShell>();
    log::Capture capture_;
    std::atomic<int> exit_code_{-1};
};

TEST_F(MainPageWatchTest, AFailedLoadBeforeAnyCallIsLoadedAgainUntilTheStartFails) {
    watch(60s, 1);
    main_page_load_failed("the page host answered status 503");
    auto again = wait_record(reloaded);
    ASSERT_TRUE(again);
    EXPECT_NE(again->find("status 503"), std::string::npos) << *again;
    ASSERT_TRUE(wait_navigated());

    main_page_load_failed("Connection reset by peer");
    auto last = wait_record(gave_up);
    ASSERT_TRUE(last);
    EXPECT_NE(last->find("Connection reset by peer"), std::string::npos) << *last;
    // The start-up failure path: the dialog, code 1001.
    ASSERT_TRUE(capture_.wait_for([](const log::Record& r) { return r.field("code") == "1001"; }, 60s));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (exit_code_ == -1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(exit_code_, 0);
    ASSERT_EQ(shell_->dialogs().size(), 1u);
    EXPECT_EQ(shell_->dialogs()[0].title, app::abnormal_exit_title);
    EXPECT_EQ(count(reloaded), 1u);
}

// No call within the bound: loaded again. The new load starts without the
// old one's calls; a call then makes it alive, never loaded again.
TEST_F(MainPageWatchTest, APageWithoutACallIsLoadedAgainAndACallKeepsTheNextLoad) {
    watch(1s, 3);
    auto again = wait_record(reloaded);
    ASSERT_TRUE(again);
    EXPECT_NE(again->find("the page made no command call within 1 s"), std::string::npos) << *again;
    ASSERT_TRUE(wait_navigated());

    main_page_called();
    ASSERT_TRUE(wait_record(late));
    EXPECT_EQ(count(reloaded), 1u);
    EXPECT_EQ(exit_code_, -1);
}

// A page that has called is never loaded again: a failed load is a WARN,
// and the bound passing without its report one ERROR line.
TEST_F(MainPageWatchTest, APageThatHasCalledIsNeverLoadedAgain) {
    watch(1s, 3);
    main_page_called();
    main_page_load_failed("Connection reset by peer");
    ASSERT_TRUE(wait_record(failed_after_calls));
    main_page_load_failed("the page host answered status 503");
    ASSERT_TRUE(wait_record(failed_after_calls, 2));
    ASSERT_TRUE(wait_record(late));
    EXPECT_EQ(count(late), 1u);
    EXPECT_EQ(count(reloaded), 0u);
    EXPECT_EQ(url(), first_url);
    EXPECT_EQ(exit_code_, -1);
}

}  // namespace
}  // namespace plovin::services::window
