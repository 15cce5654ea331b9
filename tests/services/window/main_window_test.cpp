#include "services/window/main_window.hpp"

#include <boost/url.hpp>
#include <gtest/gtest.h>

namespace plovin::services::window {
namespace {

MainWindowQuery sample() {
    return {"https://client.example.test",
            {2, 0, 559},
            "qztdefault",
            "Plovin_qztdefault_1.0.0.400@13rzk@.exe",
            "AA-BB-CC-DD-EE-FF",
            "1",
            1700000000123,
            "https://webapi.example.test",
            "https://api.example.test",
            "wss://msg.example.test",
            "https://pay.example.test"};
}

TEST(MainWindowUrl, QueryKeysInOrderWithVersionText) {
    auto url = compose_main_window_url(sample());
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(*url,
              "https://client.example.test?ver=1.2.0.559&channel=qztdefault"
              "&SetupName=Plovin_qztdefault_1.0.0.400@13rzk@.exe&mac=AA-BB-CC-DD-EE-FF&publishedState=1"
              "&timestamp=1700000000123&zoom=1.0&webapihost=https://webapi.example.test"
              "&cmsapihost=https://api.example.test&msgpipehost=wss://msg.example.test"
              "&paysuccesshost=https://pay.example.test");
}

TEST(MainWindowUrl, ValuesCannotChangeTheQueryStructure) {
    auto q = sample();
    q.channel = "a&b=c#d";
    q.setup_name = "name with space";
    auto url = compose_main_window_url(q);
    ASSERT_TRUE(url);
    auto parsed = boost::urls::parse_uri(*url);
    ASSERT_TRUE(parsed);
    auto params = parsed->params();
    auto it = params.find("channel");
    ASSERT_NE(it, params.end());
    EXPECT_EQ((*it).value, "a&b=c#d");
    EXPECT_EQ((*params.find("SetupName")).value, "name with space");
    EXPECT_EQ(std::distance(params.begin(), params.end()), 11);
    EXPECT_FALSE(parsed->has_fragment());
}

TEST(MainWindowUrl, PageHostWithPathKeepsIt) {
    auto q = sample();
    q.page_host_url = "http://localhost:8443/app/index.html";
    auto url = compose_main_window_url(q);
    ASSERT_TRUE(url);
    EXPECT_TRUE(url->starts_with("http://localhost:8443/app/index.html?ver=1.2.0.559&"));
}

TEST(MainWindowOptions, HiddenFramelessFixedMinimum) {
    auto o = main_window_options("https://x", "/tmp/t/chrome_user_dir");
    EXPECT_EQ(o.label, "main");
    EXPECT_FALSE(o.visible);
    EXPECT_FALSE(o.decorations);
    EXPECT_EQ(o.width, 1520);
    EXPECT_EQ(o.min_height, 828);
    EXPECT_EQ(std::string(main_window_user_agent).size(), 123u);
    EXPECT_EQ(o.data_directory, "/tmp/t/chrome_user_dir");
}

}  // namespace
}  // namespace plovin::services::window
