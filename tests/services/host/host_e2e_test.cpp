// End to end under X: the real plovin (gtk shell) settles hosts that
// config.ini leaves empty through the health checks of stand-in services
// and the remote backup host file, and opens the main page on the result.
#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "main/child_process.hpp"
#include "support/page_script.hpp"
#include "support/plovin_run.hpp"
#include "support/scratch_dir.hpp"
#include "support/stand_in_service.hpp"
// Xlib's macros clash with gtest's names: include it last.
#include "support/x_windows.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

namespace plovin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kHealth = "/httpdns/health/check";

void write_file(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// A host whose service is gone: connections to it are refused.
std::string dead_host() {
    auto service = StandInService::start();
    return service ? (*service)->host() : "localhost:1";
}

// A stand-in service whose health check and backup host file are the
// given ones ("" keeps the shared fixture's "hello" / leaves the file out).
struct HostService {
    ScratchDir overlay;
    std::unique_ptr<StandInService> service;

    static std::unique_ptr<HostService> start(const std::string& health, const std::string& backup_file) {
        auto s = std::make_unique<HostService>();
        if (!health.empty()) write_file(s->overlay.path() / "httpdns" / "health" / "check", health);
        write_file(s->overlay.path() / "pl" / "config.json", backup_file.empty() ? "{}" : backup_file);
        auto started = StandInService::start(StandInService::default_fixtures(), 0, s->overlay.path());
        if (!started) return nullptr;
        s->service = std::move(*started);
        return s;
    }
    std::string host() const { return service->host(); }

    std::size_t requests(const std::string& target, const std::string& host_header) const {
        std::size_t n = 0;
        for (const auto& r : service->requests())
            n += r.value("target", "") == target && r["headers"].value("host", "") == host_header;
        return n;
    }
};

// One file trusting every given service's authority.
fs::path authority_bundle(const fs::path& folder, const std::vector<const StandInService*>& services) {
    std::string pem;
    for (const auto* s : services) {
        std::ifstream in(s->ca_file(), std::ios::binary);
        pem += std::string(std::istreambuf_iterator<char>(in), {});
    }
    write_file(folder / "authorities.pem", pem);
    return folder / "authorities.pem";
}

std::size_t count_lines_with(const std::string& log, const std::vector<std::string>& parts) {
    std::size_t n = 0;
    std::size_t at = 0;
    while (at < log.size()) {
        std::size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        const std::string_view line(log.data() + at, end - at);
        bool all = true;
        for (const auto& p : parts) all = all && line.find(p) != std::string_view::npos;
        n += all;
        at = end + 1;
    }
    return n;
}

std::string q(const std::string& host) { return "\"" + host + "\""; }

// The healthy service M serves the pages; S answers its health check with
// "hello" and a line break (not healthy) and serves the backup host file;
// D is gone. Given: paysuccess_host = D (used unprobed). Defaults: web M,
// api S, page D, msgpipe M. Backup: api [D, M], clientpage [S, M, M by
// address]; its lists for the fields the defaults filled are not looked at.
TEST(HostSelectionEndToEnd, EmptyHostsTakeHealthyDefaultsThenBackupCandidates) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    auto main = StandInService::start();
    ASSERT_TRUE(main) << main.error();
    const auto& m = **main;
    const std::string M = m.host();
    const std::string M_by_address = "127.0.0.1:" + std::to_string(m.port());
    const std::string D = dead_host();
    const std::string backup = "{\"webapi\":[\"localhost:{{PORT}}\"],\"api\":[" + q(D) + "," + q(M) +
                               "],\"clientpage\":[\"localhost:{{PORT}}\"," + q(M) + "," + q(M_by_address) +
                               "],\"msgpipe\":[\"localhost:{{PORT}}\"],\"paysuccess\":[\"localhost:{{PORT}}\"],"
                               "\"later\":[1]}";
    auto sick = HostService::start("hello\n", backup);
    ASSERT_TRUE(sick);
    const std::string S = sick->host();

    ScratchDir home;
    PlovinRunOptions options;
    options.static_keys = {{"web_host", ""}, {"page_host", ""}, {"msgpipe_host", ""}, {"paysuccess_host", D}};
    options.ca_file = authority_bundle(home.path(), {&m, sick->service.get()});
    options.extra_env = {{"PLOVIN_DEFAULT_WEB_HOST", M},     {"PLOVIN_DEFAULT_API_HOST", S},
                         {"PLOVIN_DEFAULT_PAGE_HOST", D},    {"PLOVIN_DEFAULT_MSGPIPE_HOST", M},
                         {"PLOVIN_DEFAULT_PAYSUCCESS_HOST", S}, {"PLOVIN_BACKUP_HOST_ENDPOINT", S},
                         {"PLOVIN_TEST_CONTROL", (home.path() / "control.sock").string()}};
    PlovinRun run(options);
    ASSERT_TRUE(run.start());
    const auto dump = [&] { return "\nlog:\n" + run.log_text() + "\noutput:\n" + run.output(); };
    ASSERT_TRUE(run.wait_for_log("main window open success", 180s)) << dump();

    // The main page comes from the page host M and names the settled hosts.
    const auto page = m.wait_for_request([](const Json& r) { return r.value("target", "").starts_with("/?"); });
    ASSERT_TRUE(page) << dump();
    auto url = boost::urls::parse_origin_form(page->at("target").get<std::string>());
    ASSERT_TRUE(url);
    const auto param = [&](const char* key) {
        auto it = url->params().find(key);
        return it == url->params().end() ? std::string("(none)") : std::string((*it).value);
    };
    EXPECT_EQ(param("webapihost"), "https://" + M);
    EXPECT_EQ(param("cmsapihost"), "https://" + M);
    EXPECT_EQ(param("msgpipehost"), "wss://" + M);
    EXPECT_EQ(param("paysuccesshost"), "https://" + D);

    // The page calls from there; the store holds the settled map.
    Control control;
    ASSERT_TRUE(control.connect(home.path() / "control.sock", 30s));
    auto config = run_page_script(control, "main", "return await call('common_get_client_config', {});");
    ASSERT_TRUE(config) << config.error() << dump();
    EXPECT_EQ((*config)["ok"]["data"]["host_map"],
              (Json{{"web_host", M}, {"api_host", M}, {"page_host", M}, {"msgpipe_host", M}, {"paysuccess_host", D}}))
        << config->dump();

    // Health checks: M for the web and msgpipe defaults and the api and page
    // candidates; S for the api default and the first page candidate; the
    // page list's third candidate never; the backup file once.
    EXPECT_EQ(sick->requests(kHealth, S), 2u);
    EXPECT_EQ(sick->requests("/pl/config.json", S), 1u);
    std::size_t m_checks = 0, m_by_address_checks = 0;
    for (const auto& r : m.requests()) {
        if (r.value("target", "") != kHealth) continue;
        m_checks += r["headers"].value("host", "") == M;
        m_by_address_checks += r["headers"].value("host", "") == M_by_address;
    }
    EXPECT_EQ(m_checks, 4u);
    for (const auto& r : sick->service->requests()) {
        EXPECT_EQ(r["headers"].value("user-agent", ""), "plovin-client") << r.dump();
        EXPECT_EQ(r["headers"].value("accept", ""), "application/json, text/plain, */*") << r.dump();
    }
    EXPECT_EQ(m_by_address_checks, 0u);

    // D was tried three times for each of its two lists: retries 1 and 2 twice.
    const std::string log = run.log_text();
    EXPECT_EQ(count_lines_with(log, {"有host访问不通，读取远程备份host"}), 1u) << log;
    EXPECT_EQ(count_lines_with(log, {"check_host_valid", q(D), "开始第1次重试"}), 2u) << log;
    EXPECT_EQ(count_lines_with(log, {"check_host_valid", q(D), "开始第2次重试"}), 2u) << log;
    EXPECT_EQ(count_lines_with(log, {"开始第3次重试"}), 0u) << log;
}

// Start-up ends (code 1001: the failure dialog, then exit code 0, no main
// window) when the backup host file cannot fill what the defaults left
// empty; the runs go at once.
TEST(HostSelectionEndToEnd, BackupFileThatCannotHelpEndsTheStart) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    auto main = StandInService::start();
    ASSERT_TRUE(main) << main.error();
    const std::string M = (*main)->host();
    const std::string D = dead_host();
    const std::string others = "\"api\":[],\"clientpage\":[],\"msgpipe\":[]";
    struct Case {
        const char* name;
        std::string backup_file;  // served by the endpoint; none: the endpoint is D
        std::string failure;      // the text the start ends with (its beginning)
        std::size_t backup_tries;
        std::string logged;       // an ERROR record of the selection
    };
    const Case cases[] = {
        {"endpoint unreachable", "", "接口请求失败", 0, "远程备份host读取失败"},
        {"a key missing", "{\"webapi\":[" + q(M) + "]," + others + "}", "远程备份host读取失败", 1, "远程备份host读取失败"},
        {"no candidate", "{\"webapi\":[]," + others + ",\"paysuccess\":[]}", "获取host失败", 1, "web_host: \"\""},
    };
    struct Running {
        const Case* c;
        std::unique_ptr<HostService> endpoint;
        ScratchDir home;
        std::unique_ptr<PlovinRun> run;
    };
    std::vector<std::unique_ptr<Running>> runs;
    for (const auto& c : cases) {
        auto r = std::make_unique<Running>();
        r->c = &c;
        std::vector<const StandInService*> trusted{main->get()};
        std::string endpoint = D;
        if (!c.backup_file.empty()) {
            r->endpoint = HostService::start("", c.backup_file);
            ASSERT_TRUE(r->endpoint) << c.name;
            trusted.push_back(r->endpoint->service.get());
            endpoint = r->endpoint->host();
        }
        PlovinRunOptions options;
        options.hosts = M;
        options.static_keys = {{"web_host", ""}};
        options.ca_file = authority_bundle(r->home.path(), trusted);
        options.extra_env = {{"PLOVIN_DEFAULT_WEB_HOST", D}, {"PLOVIN_BACKUP_HOST_ENDPOINT", endpoint}};
        r->run = std::make_unique<PlovinRun>(options);
        ASSERT_TRUE(r->run->start()) << c.name;
        runs.push_back(std::move(r));
    }
    for (auto& r : runs) {
        const Case& c = *r->c;
        SCOPED_TRACE(c.name);
        PlovinRun& run = *r->run;
        EXPECT_EQ(dismiss_dialog(run, "程序异常退出", 180s), std::optional<int>(0)) << run.log_text() << run.output();
        const std::string log = run.log_text();
        EXPECT_EQ(count_lines_with(log, {"code=1001"}), 1u) << log;
        EXPECT_EQ(count_lines_with(log, {"ERROR", "Plovin::controller::common", "msg=\"" + c.failure}), 1u) << log;
        EXPECT_EQ(count_lines_with(log, {"ERROR", "Plovin::services::host", c.logged}), 1u) << log;
        EXPECT_EQ(log.find("main window open success"), std::string::npos);
        if (r->endpoint) EXPECT_EQ(r->endpoint->requests("/pl/config.json", r->endpoint->host()), c.backup_tries);
        else EXPECT_EQ(count_lines_with(log, {"get_final_host_map", "开始第3次重试"}), 1u) << log;
    }
}

}  // namespace
}  // namespace plovin::testing
