/*
 * Runs the host selection against local test servers that use certificates made for the test. The
 * fixture's helpers start servers with a chosen health answer, put a JSON backup file on its own
 * server and build a selection config that points there; select() then runs the whole selection
 * and waits for its result. The tests judge that result together with the request counts on the
 * servers and the captured log records, so they also show which hosts were asked and how often.
 * The last test needs no server: it checks how environment settings change the built-in config.
 */
#include "services/host/host.hpp"

#include "devkit/common/test_http_server.hpp"
#include "runtime/log.hpp"
#include "support/log_lines.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "static_config/hosts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace plovin;
using namespace std::chrono_literals;
using devkit::RecordedRequest;
using devkit::Reply;
using devkit::TestHttpServer;
using services::host::HostSelectionConfig;
using tools::ServerHostMap;

namespace {

constexpr const char* health_path = "/httpdns/health/check";
// Log target of the selection's own records. The retry lines carry another one,
// "Plovin::tools::utils", so a capture filtered by this target leaves them out.
constexpr const char* target = "Plovin::services::host";

// Owns the certificates and servers of one test. Helpers read certs_ and backup_, so they work
// only once SetUp has filled both.
class HostSelectionTest : public ::testing::Test {
protected:
    // The order counts: the certificates come first, because the CA setting and each server are
    // made from them. A failed ASSERT here makes gtest skip the test body, so tests can use
    // backup_ without a null check.
    void SetUp() override {
        auto certs = devkit::make_test_certificates(scratch_.path() / "ca");
        ASSERT_TRUE(certs) << certs.error();
        certs_ = *certs;
        ::setenv("PLOVIN_CA_FILE", certs_.ca_cert.c_str(), 1);
        backup_ = std::make_unique<TestHttpServer>(certs_);
    }
    // The setting belongs to the whole process, so it is removed to keep this test's CA path from
    // reaching later tests.
    void TearDown() override { ::unsetenv("PLOVIN_CA_FILE"); }

    // A host answering its health check with `body` and `status`.
    TestHttpServer& host(std::string body, unsigned status = 200) {
        // The vector holds pointers, so the reference returned here stays valid when later calls
        // make the vector grow.
        auto& server = *servers_.emplace_back(std::make_unique<TestHttpServer>(certs_));
        // The handler runs after host() has returned, hence body and status are captured by copy.
        server.on(health_path, [body, status](const RecordedRequest&) { return Reply::text(status, body); });
        return server;
    }
    // Gives host and port without a scheme, the form the tests put into host lists and compare
    // with the picked host.
    static std::string name(const TestHttpServer& s) { return "localhost:" + std::to_string(s.port()); }

    // Registers the file on the server that backup_ holds at this moment. A test that replaces
    // backup_ must call this again afterwards.
    void backup_file(std::string json) {
        backup_->on("/pl/config.json", [json](const RecordedRequest&) { return Reply::json(200, json); });
    }

    // Reads the URL from the current backup_, whose port differs from server to server, so build
    // the config after replacing backup_ and not before.
    HostSelectionConfig config(ServerHostMap defaults) const {
        return {std::move(defaults), backup_->url("/pl/config.json"), 5s, 5s};
    }

    // Flattens two layers of failure. The outer one means the task itself did not finish and gets
    // the prefix "task failed: "; the inner one is the selection's own error and passes unchanged,
    // so tests can compare its text.
    static std::expected<ServerHostMap, std::string> select(ServerHostMap given, HostSelectionConfig config) {
        auto r = runtime::block_on(services::host::get_final_host_map(std::move(given), std::move(config)));
        if (!r) return std::unexpected("task failed: " + r.error());
        return *r;
    }

    // Declared first and so destroyed last, after the servers whose certificates were made in this
    // folder.
    plovin::testing::ScratchDir scratch_;
    devkit::TestCertificates certs_;
    std::unique_ptr<TestHttpServer> backup_;
    std::vector<std::unique_ptr<TestHttpServer>> servers_;
};

// A port nothing listens on: connections are refused at once.
std::string refused_host() { return "localhost:1"; }

// Both arguments are the raw inside of a JSON list, so callers supply the quotes themselves. With
// web empty and others "\"unused\"", webapi becomes [] and the other four lists become ["unused"].
std::string all_hosts_json(const std::string& web, const std::string& others) {
    return R"({"webapi":[)" + web + R"(],"api":[)" + others + R"(],"clientpage":[)" + others + R"(],"msgpipe":[)" +
           others + R"(],"paysuccess":[)" + others + "]}";
}

struct BodyCase {
    const char* body;
    unsigned status;
    bool passes;
};

// The comparison is exact and looks at the body alone: "hello" passes even with status 500, while
// a line break, a capital letter or a trailing blank fails with status 200.
TEST_F(HostSelectionTest, HealthyOnlyWhenTheBodyIsExactlyHello) {
    const BodyCase cases[] = {
        {"hello", 200, true},   {"hello", 500, true},   {"hello\n", 200, false},
        {"Hello", 200, false},  {"hello ", 200, false}, {"", 200, false},
    };
    for (const auto& c : cases) {
        // A new server for each case, so the request count below belongs to that case alone.
        auto& server = host(c.body, c.status);
        auto picked = runtime::block_on(services::host::check_host_valid({name(server)}, config({})));
        ASSERT_TRUE(picked);
        // Finding no healthy host is a normal result, an empty string inside a successful value,
        // not an error.
        EXPECT_EQ(*picked, c.passes ? name(server) : "") << "body \"" << c.body << "\" status " << c.status;
        // A body other than "hello" is an answer, not a failed try: no retry.
        EXPECT_EQ(server.request_count(health_path), 1U) << c.body;
    }
}

// Candidates are tried in list order. The refused host and the wrong answer are passed over, the
// third is picked, and the fourth gets no request.
TEST_F(HostSelectionTest, CheckHostValidTakesTheFirstPassingHostAndStops) {
    auto& bad = host("nope");
    auto& good = host("hello");
    auto& later = host("hello");
    auto picked = runtime::block_on(
        services::host::check_host_valid({refused_host(), name(bad), name(good), name(later)}, config({})));
    ASSERT_TRUE(picked);
    EXPECT_EQ(*picked, name(good));
    EXPECT_EQ(later.request_count(health_path), 0U);

    // An empty list gives the same empty string as a list in which nobody passes.
    auto none = runtime::block_on(services::host::check_host_valid({}, config({})));
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, "");
}

TEST_F(HostSelectionTest, GivenHostsAreUsedUnchangedWithoutAnyRequest) {
    auto& spare = host("hello");
    // The values would fail a probe or are not plain host names: a refused port, a scheme, a path.
    // Getting them back unchanged shows that given hosts are neither tested nor rewritten.
    ServerHostMap given{refused_host(), "api.given", "https://page.given/x", "ws://pipe.given", "pay.given"};
    ServerHostMap defaults{name(spare), name(spare), name(spare), name(spare), name(spare)};
    log::Capture capture;
    auto r = select(given, config(defaults));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, given);
    EXPECT_EQ(spare.request_count(health_path), 0U);
    EXPECT_TRUE(backup_->requests().empty());
    EXPECT_TRUE(capture.records(target).empty());
}

TEST_F(HostSelectionTest, EmptyFieldsTakeHealthyDefaultsAndLeaveGivenOnesAlone) {
    auto& web = host("hello", 503);
    auto& page = host("hello");
    ServerHostMap given{"", "api.given", "", "pipe.given", "pay.given"};
    // The refused defaults belong to fields that are already given. The two empty fields, web and
    // page, have defaults that pass, so the backup file is not needed.
    ServerHostMap defaults{name(web), refused_host(), name(page), refused_host(), refused_host()};
    auto r = select(given, config(defaults));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (ServerHostMap{name(web), "api.given", name(page), "pipe.given", "pay.given"}));
    EXPECT_TRUE(backup_->requests().empty());
}

TEST_F(HostSelectionTest, BackupFileFillsWhatTheDefaultsLeftEmpty) {
    auto& web_default = host("hello");
    auto& failing = host("bye");
    auto& candidate = host("hello");
    auto& unused = host("hello");
    auto& other_candidate = host("hello");
    // Only api and page are empty after the first pass; the backup file's
    // web list must not replace the healthy web default.
    backup_file(R"({"webapi":[")" + name(unused) + R"("],"api":[")" + refused_host() + R"(",")" + name(failing) +
                R"(",")" + name(candidate) + R"(",")" + name(unused) + R"("],"clientpage":[")" + name(other_candidate) +
                R"("],"msgpipe":[],"paysuccess":[],"extra":{"ignored":true}})");
    ServerHostMap given{"", "", "", "pipe.given", "pay.given"};
    // First pass: web passes, api answers "bye" and page is refused, which leaves api and page to
    // the backup file. The api list there is refused, failing, candidate, unused, so candidate
    // wins; clientpage offers other_candidate.
    ServerHostMap defaults{name(web_default), name(failing), refused_host(), "", ""};
    log::Capture capture;
    auto r = select(given, config(defaults));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (ServerHostMap{name(web_default), name(candidate), name(other_candidate), "pipe.given", "pay.given"}));
    EXPECT_EQ(backup_->request_count("/pl/config.json"), 1U);  // once for two empty fields
    // This host stands in two lists. The web list is skipped because web is settled, and the api
    // list ends at the candidate before it.
    EXPECT_EQ(unused.request_count(health_path), 0U);
    EXPECT_TRUE(capture.contains(log::Level::info, target, "有host访问不通，读取远程备份host"));
}

TEST_F(HostSelectionTest, FailedTriesAreRetriedTwice) {
    // The first two tries stall past the time-out; the third answers.
    auto& slow = *servers_.emplace_back(std::make_unique<TestHttpServer>(certs_));
    // The count already includes the request being answered: requests 1 and 2 stall, and request 3
    // gets "hello".
    slow.on(health_path, [&slow](const RecordedRequest&) {
        Reply r = Reply::text(200, "hello");
        if (slow.request_count(health_path) <= 2) r.stall_after = 0;
        return r;
    });
    HostSelectionConfig c = config({});
    // Each stalled try lasts until this time-out, so a short value keeps the two lost tries to
    // about a second.
    c.probe_timeout = 500ms;
    log::Capture capture;
    auto picked = runtime::block_on(services::host::check_host_valid({name(slow)}, c));
    ASSERT_TRUE(picked);
    EXPECT_EQ(*picked, name(slow));
    EXPECT_EQ(slow.request_count(health_path), 3U);
    EXPECT_TRUE(capture.contains(log::Level::info, "Plovin::tools::utils", "开始第1次重试"));
    EXPECT_TRUE(capture.contains(log::Level::info, "Plovin::tools::utils", "开始第2次重试"));
    EXPECT_FALSE(capture.contains(log::Level::info, "Plovin::tools::utils", "开始第3次重试"));
}

// The records of one failed selection, as the log file shows them: the
// debug forms stand once, unquoted, and the retry lines stand inside the
// spans of the probe that retries.
TEST_F(HostSelectionTest, LogLinesShowTheDebugFormsOnce) {
    // Must exist before the selection runs, or the lines to be checked are not collected.
    plovin::testing::LogLines log;
    backup_file(all_hosts_json("", "\"unused\""));
    // The last host contains one backslash, which the debug form shows as two. A map escaped twice
    // would show four and fail the comparison.
    auto r = select(ServerHostMap{"", "api.given", "page.given", "pipe.given", "pay\\given"},
                    config({refused_host(), "", "", "", ""}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "获取host失败");

    const std::string map_shown =
        R"(ServerHostMap { web_host: "", api_host: "api.given", page_host: "page.given", )"
        R"(msgpipe_host: "pipe.given", paysuccess_host: "pay\\given" })";
    const std::string outer = "get_final_host_map{server_host_map=" + map_shown + "}:";
    const std::string probe = outer + "check_host_valid{hosts=[\"" + refused_host() + "\"]}:";
    struct Line {
        const char* name;
        std::string tail;
    };
    // Only line ends are given, since the level and whatever else precedes the spans is not part
    // of the comparison.
    const Line expected[] = {
        {"first retry", probe + R"( Plovin::tools::utils: src/tools/utils.hpp:N: msg="开始第1次重试")"},
        {"second retry", probe + R"( Plovin::tools::utils: src/tools/utils.hpp:N: msg="开始第2次重试")"},
        {"backup needed", outer + " Plovin::services::host: src/services/host/host.cpp:N: 有host访问不通，读取远程备份host"},
        {"map at the end", outer + " Plovin::services::host: src/services/host/host.cpp:N: msg=" + map_shown},
    };
    const auto lines = log.lines();
    // Each search begins after the previous match, so the four lines must appear in this order,
    // though others may stand between them.
    std::size_t at = 0;
    for (const auto& e : expected) {
        auto found = std::find_if(lines.begin() + static_cast<std::ptrdiff_t>(at), lines.end(),
                                  [&](const std::string& l) { return l.ends_with(e.tail); });
        ASSERT_NE(found, lines.end()) << e.name << ": no line ending with\n" << e.tail << "\nin\n"
                                      << ::testing::PrintToString(lines);
        at = static_cast<std::size_t>(found - lines.begin()) + 1;
    }
    // The level opens the line. front() has a line to return because the loop above has already
    // matched this same tail.
    EXPECT_EQ(log.ending_with(expected[3].tail).front().substr(0, 5), "ERROR");
    EXPECT_TRUE(log.ending_with("开始第3次重试\"").empty());
}

// One way for the selection to fail. Only the beginning of the error is compared, so a case may
// carry further detail after it.
struct FailureCase {
    const char* name;
    std::string backup_body;  // "" = the backup file is not served (404 page, unreadable as JSON)
    std::string expected_prefix;
    std::size_t backup_requests;
};

TEST_F(HostSelectionTest, FailuresNameTheirCause) {
    // Only web_host is needed, yet a missing paysuccess list fails the whole file. A file that is
    // JSON but has the wrong shape is fetched once; one that cannot be parsed is fetched four
    // times, the first try and three retries.
    const FailureCase cases[] = {
        {"missing key", R"({"webapi":["a"],"api":[],"clientpage":[],"msgpipe":[]})", "远程备份host读取失败", 1},
        {"not a list", R"({"webapi":"a","api":[],"clientpage":[],"msgpipe":[],"paysuccess":[]})",
         "远程备份host读取失败", 1},
        {"unreadable file", "", "数据读取失败", 4},
        {"no candidate passes", all_hosts_json("\"" + refused_host() + "\"", ""), "获取host失败", 1},
    };
    for (const auto& c : cases) {
        // A fresh server starts the request count at zero for each case; config() below then picks
        // up its new address.
        backup_ = std::make_unique<TestHttpServer>(certs_);
        if (!c.backup_body.empty()) backup_file(c.backup_body);
        else backup_->on("/pl/config.json", [](const RecordedRequest&) { return Reply::text(200, "<html>"); });
        log::Capture capture;
        auto r = select(ServerHostMap{"", "api.given", "page.given", "pipe.given", "pay.given"},
                        config({refused_host(), "", "", "", ""}));
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().starts_with(c.expected_prefix)) << c.name << ": " << r.error();
        EXPECT_EQ(backup_->request_count("/pl/config.json"), c.backup_requests) << c.name;
        // Only this case gets past reading the file, so its error record shows the map with
        // web_host still empty. The others log the read failure, even where the returned error has
        // a different text.
        if (c.expected_prefix == "获取host失败") {
            auto errors = capture.records(target);
            bool shows_map = false;
            for (const auto& rec : errors)
                shows_map |= rec.level == log::Level::error && rec.field("msg").value_or("").find("web_host: \"\"") !=
                                                                   std::string::npos;
            EXPECT_TRUE(shows_map) << c.name;
        } else {
            EXPECT_TRUE(capture.contains(log::Level::error, target, "远程备份host读取失败")) << c.name;
        }
    }
}

}  // namespace

namespace {

// The built-in values, each steered only by its own setting.
TEST(BuiltinHostSelection, EachSettingSteersItsOwnValue) {
    // Taken before the loop changes any setting, as the base that every expected map is copied
    // from.
    const ServerHostMap builtin = plovin::static_config::default_server_hosts();
    const std::string builtin_backup = std::string("https://") + plovin::static_config::backup_host_endpoint + "/pl/config.json";
    struct Case {
        const char* setting;
        const char* value;
        ServerHostMap defaults;
        std::string backup_url;
    };
    // Copies the built-in map and changes the one field named by the member pointer. Comparing
    // whole maps then also catches a setting that leaks into a neighbouring field.
    auto with = [&](std::string ServerHostMap::*field, std::string value) {
        ServerHostMap m = builtin;
        m.*field = std::move(value);
        return m;
    };
    // The first row sets a variable to the empty string and expects the built-in value, so empty
    // counts as not set.
    const Case cases[] = {
        {"PLOVIN_DEFAULT_WEB_HOST", "", builtin, builtin_backup},
        {"PLOVIN_DEFAULT_WEB_HOST", "localhost:1001", with(&ServerHostMap::web_host, "localhost:1001"), builtin_backup},
        {"PLOVIN_DEFAULT_API_HOST", "localhost:1002", with(&ServerHostMap::api_host, "localhost:1002"), builtin_backup},
        {"PLOVIN_DEFAULT_PAGE_HOST", "localhost:1003", with(&ServerHostMap::page_host, "localhost:1003"), builtin_backup},
        {"PLOVIN_DEFAULT_MSGPIPE_HOST", "localhost:1004", with(&ServerHostMap::msgpipe_host, "localhost:1004"),
         builtin_backup},
        {"PLOVIN_DEFAULT_PAYSUCCESS_HOST", "localhost:1005", with(&ServerHostMap::paysuccess_host, "localhost:1005"),
         builtin_backup},
        {"PLOVIN_BACKUP_HOST_ENDPOINT", "localhost:1006", builtin, "https://localhost:1006/pl/config.json"},
    };
    for (const auto& c : cases) {
        // Set before the config is built and scoped to one round of the loop, so that each row
        // sees just its own setting.
        plovin::testing::ScopedEnv env(c.setting, c.value);
        const HostSelectionConfig config = services::host::builtin_host_selection();
        EXPECT_EQ(tools::debug_form(config.defaults), tools::debug_form(c.defaults)) << c.setting << "=" << c.value;
        EXPECT_EQ(config.backup_url, c.backup_url) << c.setting << "=" << c.value;
    }
}

}  // namespace
