/*
 * Pins down who may call which command. check_page_call takes an access list, a window label, a
 * page's origin and a command name, and gives a value when the call is allowed or a refusal text
 * when it is not. One table of calls runs against a list of distinct origins, another against a
 * list that names the same origin twice. The last test covers origin_of, which turns a page
 * address into the kind of origin text these rules compare.
 */
#include "shell/access.hpp"

#include <gtest/gtest.h>

namespace plovin::shell {
namespace {

// Each entry holds an origin, the windows it may call from and the commands it may use. An empty
// command list sets no limit: vund_start passes for localhost in main, while the chat entry
// refuses it. The chat entry still gets shell:close, though its list does not name it.
const std::vector<PageAccess> access = {
    {"https://chat.example.com", {"customService"}, {"common_toggle_devtools"}},
    {std::string(embedded_origin), {"loading", "s-payment"}, {}},
    {"https://localhost", {"main"}, {}},
    {"https://page.example.com:8443", {"main"}, {}},
};

TEST(PageAccess, OriginAndWindowRules) {
    struct Case {
        const char* window;
        const char* origin;
        const char* name;
        bool allowed;
    } cases[] = {
        {"loading", "plovin://app", "common_loading_load_complete", true},
        {"s-payment", "plovin://app", "generator_s_payment_url", true},
        {"main", "plovin://app", "vund_start", false},            // embedded page in a window not listed for it
        {"main", "https://localhost:5173", "vund_start", true},   // entry without port: any port
        {"main", "https://LOCALHOST", "vund_start", true},        // host compared without case
        {"main", "http://localhost:5173", "vund_start", false},   // not https
        {"main", "https://evil.example.com", "vund_start", false},
        {"main", "https://localhost.evil.example.com", "vund_start", false},
        {"main", "https://page.example.com:8443", "vund_start", true},
        {"main", "https://page.example.com", "vund_start", false},  // port given in the entry
        {"loading", "https://localhost", "vund_start", false},      // right origin, wrong window
        {"customService", "https://chat.example.com", "common_toggle_devtools", true},
        {"customService", "https://chat.example.com", "shell:close", true},
        {"customService", "https://chat.example.com", "vund_start", false},  // outside its command list
        {"customService", "http://chat.example.com", "common_toggle_devtools", false},
        {"main", "", "vund_start", false},
        {"main", "file:///home/user/page.html", "vund_start", false},
        {"loading", "plovin://other", "common_loading_load_complete", false},
    };
    for (const auto& c : cases) {
        auto r = check_page_call(access, c.window, c.origin, c.name);
        EXPECT_EQ(r.has_value(), c.allowed) << c.window << " " << c.origin << " " << c.name;
        if (!r) {
            // The reason after this start differs from case to case, so only the fixed part is
            // compared here; the next test compares whole texts.
            EXPECT_TRUE(r.error().starts_with(std::string("command ") + c.name + " refused")) << r.error();
        }
    }
}

// Two entries of one host for different windows (a chat host set to the page
// host): each window keeps its own rights, whichever entry comes first.
TEST(PageAccess, OriginListedForTwoWindows) {
    // For customService and vund_start the first entry fits the window but its list lacks the
    // command, and the second entry, which has no command limit, must not lend its rights because
    // it lists only main. The window loading is in neither entry, so that refusal names the window
    // instead of the command.
    const std::vector<PageAccess> shared = {
        {"https://localhost", {"customService"}, {"common_toggle_devtools"}},
        {"https://localhost", {"main"}, {}},
    };
    struct Case {
        const char* window;
        const char* name;
        const char* refusal;  // nullptr: allowed
    } cases[] = {
        {"main", "vund_start", nullptr},
        {"main", "common_toggle_devtools", nullptr},
        {"customService", "common_toggle_devtools", nullptr},
        {"customService", "vund_start", "command vund_start refused: not allowed for origin https://localhost:5173"},
        {"loading", "vund_start",
         "command vund_start refused: origin https://localhost:5173 may not call from window loading"},
    };
    for (const auto& c : cases) {
        auto r = check_page_call(shared, c.window, "https://localhost:5173", c.name);
        if (c.refusal == nullptr) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // read from a result that holds a value.
            EXPECT_TRUE(r.has_value()) << c.window << " " << c.name << ": " << r.error();
        } else {
            // Has to stop the test here, because the next line reads error(), which exists only on
            // a refusal.
            ASSERT_FALSE(r.has_value()) << c.window << " " << c.name;
            EXPECT_EQ(r.error(), c.refusal);
        }
    }
}

// The host is lowered, an explicit port is kept, and path, query and fragment are cut. An address
// without a usable origin gives an empty text, which the first table shows being refused.
TEST(PageAccess, OriginOfAddress) {
    struct Case {
        const char* url;
        const char* origin;
    } cases[] = {
        {"plovin://app/loading.html", "plovin://app"},
        {"https://Page.Example.com:8443/a/b?x=1#f", "https://page.example.com:8443"},
        {"https://localhost/", "https://localhost"},
        {"about:blank", ""},
        {"not a url", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(origin_of(c.url), c.origin) << c.url;
}

}  // namespace
}  // namespace plovin::shell
