/*
 * Checks how the address of window "main" is put together, which options the window gets, and how
 * opening it treats the configuration store. The address tests vary one sample query and read the
 * result back as text or through Boost.URL. The last test fills the process-wide store, hands
 * open_main_window a builder that notes what it sees and returns a chosen answer, then looks at
 * the lock and the log. It empties the store at its end, so its values do not stay behind for
 * later tests.
 */
#include "services/window/main_window.hpp"

#include "runtime/log.hpp"
#include "services/window/main_page_watch.hpp"
#include "store/config_store.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"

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
    // Ten of the keys carry sample values; zoom=1.0 is added by the composer. "@", ":" and "/"
    // stay unescaped in values, so a change in the escaping fails here too.
    EXPECT_EQ(*url,
              "https://client.example.test?ver=1.2.0.559&channel=qztdefault"
              "&SetupName=Plovin_qztdefault_1.0.0.400@13rzk@.exe&mac=AA-BB-CC-DD-EE-FF&publishedState=1"
              "&timestamp=1700000000123&zoom=1.0&webapihost=https://webapi.example.test"
              "&cmsapihost=https://api.example.test&msgpipehost=wss://msg.example.test"
              "&paysuccesshost=https://pay.example.test");
}

TEST(MainWindowUrl, ValuesCannotChangeTheQueryStructure) {
    auto q = sample();
    // Written raw, the "&" would begin a further parameter b, and the "#" would turn the remaining
    // keys into a fragment.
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
    // The ten sample values plus zoom; a twelfth would mean that a value had split.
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

// The configuration store's lock is held from the reads until the window
// build has been answered, whatever the answer; then it is free again.
TEST(OpenMainWindow, BuildsUnderTheStoresLockAndLogsTheAnswer) {
    struct Case {
        const char* name;
        shell::Result answer;
        const char* logged;
    };
    const Case cases[] = {
        {"built", {}, "open_main_window success"},
        {"refused", std::unexpected(std::string("a window with label main already exists")),
         "open_main_window err: a window with label main already exists"},
    };
    testing::ScratchDir scratch;
    testing::ScopedEnv appdata("PLOVIN_APPDATA", (scratch.path() / "appdata").string());
    {
        // The guard lives until the closing brace. It must be gone before open_main_window runs,
        // which takes the same lock and would otherwise wait for this thread.
        auto store = store::config_store().lock_blocking();
        *store = store::Json{{"host_map",
                              {{"web_host", "web.test"},
                               {"api_host", "api.test"},
                               {"page_host", "page.test"},
                               {"msgpipe_host", "pipe.test"},
                               {"paysuccess_host", "pay.test"}}},
                             {"client_version", {{"major", 0}, {"minor", 0}, {"patch", 559}}},
                             {"channel", "demo"},
                             {"setup_name", "setup@1.exe"},
                             {"mac", "00-11-22-33-44-55"},
                             {"published_state", "1"}};
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays empty if the builder is never called, so the comparison with true below fails in
        // that case as well.
        std::optional<bool> held;
        std::string url;
        // New in each round, so the first case's record cannot satisfy the second.
        log::Capture capture;
        auto opened = runtime::block_on(open_main_window([&](const shell::WindowOptions& o) {
            held = !store::config_store().try_lock().has_value();
            url = o.page.url;
            return c.answer;
        }));
        // The outer result says that the coroutine ran to its end, the inner one is the builder's
        // answer: a refused window is still a completed run.
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->has_value(), c.answer.has_value());
        EXPECT_EQ(held, true) << "the store's lock was free during the build";
        EXPECT_TRUE(url.starts_with("https://page.test?ver=1.0.0.559&channel=demo&")) << url;
        EXPECT_TRUE(store::config_store().try_lock().has_value()) << "the store's lock is still held";
        bool logged = false;
        for (const auto& r : capture.records("Plovin::services::window")) logged |= r.field("msg") == c.logged;
        EXPECT_TRUE(logged);
    }
    main_page_ready();  // ends the watch of the built window
    *store::config_store().lock_blocking() = store::Json::object();
}

}  // namespace
}  // namespace plovin::services::window
