// Page loads that go wrong, through the real web view (scripts/test runs the
// suite under Xvfb): plovin's gtk shell against the stand-in service, whose
// page host serves the stress page as window "main".
#include <gtest/gtest.h>

#include "devkit/common/test_http_server.hpp"
#include "support/page_stress.hpp"

#include <atomic>
#include <string>

namespace {

using namespace std::chrono_literals;
using plovin::testing::PageStress;
using plovin::testing::wait_until;

// A load the program starts (here the chat window's) whose request is never
// answered is stopped after the page-load time-out and loaded again; the
// second request is answered and shown.
TEST(PageLoadEndToEnd, AnUnansweredLoadIsStoppedAndLoadedAgain) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    plovin::devkit::TestHttpServer server;
    std::atomic<int> asked{0};
    server.on("/stalled", [&](const plovin::devkit::RecordedRequest&) {
        auto reply = plovin::devkit::Reply::text(200, "<title>answered</title><p>answered", "text/html");
        if (asked++ == 0) reply.head_delay = 10min;
        return reply;
    });
    PageStress stress;
    ASSERT_TRUE(stress.start({{"PLOVIN_PAGE_LOAD_TIMEOUT", "10"}})) << stress.failure();
    ASSERT_TRUE(stress.wait_ready()) << stress.failure() << "\nlog:\n" << stress.run().log_text();

    stress.eval("window.plovin.invoke('open_custom_window', {url: '" + server.url("/stalled") + "'}); 1");
    EXPECT_TRUE(wait_until([&] { return stress.eval("document.title", "customService") == "answered"; }, 120s))
        << "log:\n" << stress.run().log_text();
    EXPECT_EQ(asked.load(), 2);
    EXPECT_NE(stress.run().log_text().find("page load stalled: nothing arrived within 10 s; loading again"),
              std::string::npos)
        << stress.run().log_text();
    EXPECT_TRUE(stress.run().running());
    server.stop();
}

}  // namespace
