#include "support/scoped_env.hpp"
#include "support/stand_in_service.hpp"
#include "tools/crypto.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace {

using plovin::testing::StandInService;
using Json = StandInService::Json;

// The code says whether the transfer worked, the status what the server answered. An HTTP error is
// still a finished transfer: a 404 arrives as CURLE_OK with status 404. When the TLS handshake
// fails, status stays 0 and body stays empty.
struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string content_type;
    std::string body;
};

// Write callback for libcurl, which may call it several times for one body, so it appends. The
// data has no terminating NUL, hence the explicit length. Returning anything but the full byte
// count would make libcurl abort the transfer.
size_t append(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// One request; `ca` empty = the system trust store only.
Reply fetch(const std::string& url, const std::string& ca, const char* method = "GET") {
    Reply r;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Replaces just the method word in the request. With "POST" no body is sent; the transfer
    // otherwise runs like a GET.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "plovin-client");
    // Without this libcurl resolves dot segments before sending, and "/../CMakeLists.txt" would
    // leave as "/CMakeLists.txt". The path cases would then test libcurl instead of the service.
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    // Bounds the whole transfer, so a reply that is held back for good ends in an error instead of
    // hanging the test run.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    if (!ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
    r.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    // The handle owns this string, so it is copied before the cleanup below frees it. It stays
    // null when the reply carries no content type.
    char* type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
    if (type) r.content_type = type;
    curl_easy_cleanup(curl);
    return r;
}

// Holds one service for the whole suite. A test here must not count on an empty request log or
// change what the service serves.
class ServiceTest : public ::testing::Test {
protected:
    // A failed assertion leaves just this function, with service_ still null; SetUp turns that
    // into a failure of the test.
    static void SetUpTestSuite() {
        auto s = StandInService::start();
        ASSERT_TRUE(s) << s.error();
        service_ = std::move(*s);
    }
    // Ends the service when the suite is done, not during the destruction of statics at program
    // exit.
    static void TearDownTestSuite() { service_.reset(); }
    // A fatal failure here keeps the test body from running, so the bodies may dereference
    // service_ without a check.
    void SetUp() override { ASSERT_TRUE(service_); }
    static std::unique_ptr<StandInService> service_;
};
std::unique_ptr<StandInService> ServiceTest::service_;

TEST_F(ServiceTest, AnswersFromTheDefaultFixtures) {
    const std::string port = std::to_string(service_->port());
    // The served list has to carry the port of the running service: on port 8443 the answer must
    // be exactly ["localhost:8443"].
    const Json host_list = Json::array({"localhost:" + port});
    // A null check means that the status and content type are enough and the body is not looked
    // at.
    struct Case {
        std::string target;
        long status;
        std::string type_prefix;
        std::function<void(const std::string&)> check;
    };
    const Case cases[] = {
        {"/httpdns/health/check", 200, "text/plain", [](const std::string& b) { EXPECT_EQ(b, "hello"); }},
        {"/pl/config.json", 200, "application/json",
         [&](const std::string& b) {
             const auto j = Json::parse(b);
             for (const char* key : {"webapi", "clientpage", "api", "msgpipe", "paysuccess"})
                 EXPECT_EQ(j.at(key), host_list) << key;
         }},
        {"/anon/build/version/get?channel=update_qztdefault&product=Plovin&ver=1.0.0.559&type=2", 200,
         "application/json",
         [](const std::string& b) {
             const auto j = Json::parse(b);
             EXPECT_EQ(j.at("success"), true);
             EXPECT_EQ(j.at("result").at("version"), "");
         }},
        {"/?ver=1.0.0.559&channel=qztdefault", 200, "text/html",
         [](const std::string& b) { EXPECT_NE(b.find("/pages/demo.js"), std::string::npos); }},
        {"/pages/demo.js", 200, "text/javascript",
         [](const std::string& b) { EXPECT_NE(b.find("common_ui_load_complete"), std::string::npos); }},
        {"/anon/no/such/route", 404, "application/json",
         [](const std::string& b) { EXPECT_EQ(Json::parse(b).at("success"), false); }},
        // Nothing outside the fixture folder is reachable.
        {"/../CMakeLists.txt", 404, "application/json", nullptr},
        {"/%2e%2e/%2e%2e/CMakeLists.txt", 404, "application/json", nullptr},
        {"/pages/..%2f..%2fpl/config.json", 404, "application/json", nullptr},
        {"/pl//config.json", 404, "application/json", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto r = fetch(service_->url(c.target), service_->ca_file().string());
        // Fatal, because the status and body mean nothing after a failed transfer. It leaves the
        // whole test, so the targets after this one are not tried.
        ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
        EXPECT_EQ(r.status, c.status);
        // Searching backwards from position 0 can match at the start alone, which makes this a
        // prefix test: "text/html; charset=utf-8" passes for "text/html".
        EXPECT_EQ(r.content_type.rfind(c.type_prefix, 0), 0u) << r.content_type;
        // Calling an empty std::function throws, so the cases with nullptr have to be passed over.
        if (c.check) c.check(r.body);
    }
}

TEST_F(ServiceTest, PluginRecordsByModuleKeyNameTheBuiltPackageAndItsDigest) {
    // Follows the path a client takes: read the record, fetch the package from the address in it,
    // then compare digests. The digest is taken over the bytes received, so a record that no
    // longer fits the served package fails here.
    const auto r = fetch(service_->url("/anon/cms/getModDataByModId?modId=plovin_xgq_plugs_detail"),
                         service_->ca_file().string());
    ASSERT_EQ(r.status, 200);
    // Copied by value, since the parsed document is a temporary that is gone after this statement;
    // a reference into it would dangle.
    const auto properties = Json::parse(r.body).at("result").at("datas").at(0).at("properties");
    const std::string url = properties.at("url");
    EXPECT_EQ(url, service_->url("/plugins/xgq/xgq_core.zip"));
    const auto package = fetch(url, service_->ca_file().string());
    ASSERT_EQ(package.status, 200);
    EXPECT_EQ(package.content_type, "application/zip");
    EXPECT_EQ(properties.at("md5"), plovin::tools::md5_hex(package.body));

    // A module id has to name a known module. An unknown id, no id at all and ids shaped like
    // paths end in the same 404; the last one decodes to "../pl".
    for (const char* target : {"/anon/cms/getModDataByModId?modId=no_such_plugin", "/anon/cms/getModDataByModId",
                               "/anon/cms/getModDataByModId?modId=..", "/anon/cms/getModDataByModId?modId=%2e%2e%2fpl"}) {
        EXPECT_EQ(fetch(service_->url(target), service_->ca_file().string()).status, 404) << target;
    }
}

// Strict, the default: a JSON answer holds only what the program may count
// on; full adds what the real service may send besides.
TEST(ServiceModes, StrictAnswersLeaveOutWhatTheProgramMayNotCountOn) {
    const std::string record = "/anon/cms/getModDataByModId?modId=plovin_xgq_plugs_detail";
    struct Case {
        const char* mode;  // PLOVIN_STANDIN_MODE; "" unset
        bool extras;
    };
    for (const Case c : {Case{"", false}, Case{"strict", false}, Case{"full", true}}) {
        SCOPED_TRACE(c.mode);
        // Set before the start so that the new service can see it. Locals are destroyed in reverse
        // order, so the service is gone before this guard is.
        plovin::testing::ScopedEnv mode("PLOVIN_STANDIN_MODE", c.mode);
        auto service = StandInService::start();
        ASSERT_TRUE(service) << service.error();
        // Does not look at the transfer code: a failed transfer leaves an empty body, on which the
        // parser throws, and the test fails there.
        const auto answer = [&](const std::string& target) {
            return Json::parse(fetch((*service)->url(target), (*service)->ca_file().string()).body);
        };
        const Json plugin = answer(record);
        // Comparing with the flag checks both directions: an extra key in strict mode fails, and
        // so does a missing one in full mode. Keys expected in both modes are tested with
        // EXPECT_TRUE instead.
        EXPECT_EQ(plugin.contains("code"), c.extras) << plugin.dump();
        EXPECT_EQ(plugin.contains("msg"), c.extras) << plugin.dump();
        EXPECT_EQ(plugin.at("result").at("datas").at(0).contains("modId"), c.extras) << plugin.dump();
        EXPECT_TRUE(plugin.at("result").at("datas").at(0).at("properties").contains("md5")) << plugin.dump();
        const Json version = answer("/anon/game/list/version");
        EXPECT_EQ(version.contains("code"), c.extras) << version.dump();
        EXPECT_TRUE(version.at("result").contains("staticFileUrl")) << version.dump();
        // The error answer follows the same rule: success is there in both modes, path in full
        // mode alone.
        const Json missing = answer("/anon/no/such/route");
        EXPECT_EQ(missing.at("success"), false);
        EXPECT_EQ(missing.contains("path"), c.extras) << missing.dump();
    }
}

TEST_F(ServiceTest, CertificateChainsToTheWrittenAuthorityForNameAndAddress) {
    // The addresses are written out to vary the host part. libcurl also compares the host with the
    // certificate, so the certificate must cover both the name and the numeric address. The third
    // case drops the authority file and must fail, which shows that the first two pass because of
    // that file.
    const std::string port = std::to_string(service_->port());
    struct Case {
        std::string url;
        bool with_ca;
        CURLcode expect;
    };
    const Case cases[] = {
        {"https://localhost:" + port + "/httpdns/health/check", true, CURLE_OK},
        {"https://127.0.0.1:" + port + "/httpdns/health/check", true, CURLE_OK},
        {"https://localhost:" + port + "/httpdns/health/check", false, CURLE_PEER_FAILED_VERIFICATION},
    };
    for (const auto& c : cases) {
        const auto r = fetch(c.url, c.with_ca ? service_->ca_file().string() : std::string());
        EXPECT_EQ(r.code, c.expect) << c.url << " with_ca=" << c.with_ca << ": " << curl_easy_strerror(r.code);
    }
}

TEST_F(ServiceTest, LogsEveryRequestWithTargetAndHeaders) {
    // The log has to keep the target as it was sent. Had it decoded %26, the entry would read
    // "update_a&b" and the search below would not find it.
    const std::string target = "/anon/build/version/get?channel=update_a%26b&ver=1.0.0.1";
    ASSERT_EQ(fetch(service_->url(target), service_->ca_file().string()).code, CURLE_OK);
    const auto post = fetch(service_->url("/pl/config.json"), service_->ca_file().string(), "POST");
    EXPECT_EQ(post.status, 405);

    const auto logged = service_->wait_for_request([&](const Json& r) { return r.at("target") == target; });
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->at("method"), "GET");
    EXPECT_EQ(logged->at("status"), 200);
    // Header names are looked up in lower case; the value is the one fetch sets.
    EXPECT_EQ(logged->at("headers").at("user-agent"), "plovin-client");
    EXPECT_EQ(logged->at("headers").at("host"), service_->host());
    // Matches the method as well as the target, because another test of this suite fetches the
    // same target with GET.
    const auto logged_post = service_->wait_for_request(
        [](const Json& r) { return r.at("method") == "POST" && r.at("target") == "/pl/config.json"; });
    ASSERT_TRUE(logged_post);
    EXPECT_EQ(logged_post->at("status"), 405);
}

TEST(Service, ServesAGivenFixtureFolderReadAtEachRequestAndStopsOnTerm) {
    // The process id keeps test processes that run at the same time out of each other's folders.
    const auto dir = std::filesystem::temp_directory_path() / ("plovin-fixtures-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "anon" / "x");
    // The stream is a temporary, closed at the end of the statement, so the text is on file before
    // the next request goes out.
    auto write = [&](const std::filesystem::path& p, const std::string& text) {
        std::ofstream(dir / p, std::ios::binary | std::ios::trunc) << text;
    };
    // The route /anon/x/y is answered from this file, with the placeholder replaced by the port:
    // on port 8443 the body is {"port":"8443"}.
    write("anon/x/y.json", R"({"port":"{{PORT}}"})");
    auto s = StandInService::start(dir);
    ASSERT_TRUE(s) << s.error();
    const auto& service = **s;

    auto r = fetch(service.url("/anon/x/y"), service.ca_file().string());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"port":")" + std::to_string(service.port()) + R"("})");
    // Rewritten while the service runs; a body kept from the first request would fail the next
    // comparison.
    write("anon/x/y.json", R"({"changed":true})");
    r = fetch(service.url("/anon/x/y"), service.ca_file().string());
    EXPECT_EQ(r.body, R"({"changed":true})");
    // The default fixtures are not mixed in.
    EXPECT_EQ(fetch(service.url("/httpdns/health/check"), service.ca_file().string()).status, 404);

    // Stopped before the folder is removed, since the service reads its files while answering.
    EXPECT_EQ((*s)->stop(), 0);
    std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

TEST(Service, OverlayFilesComeFirstAndBodiesCanBePaced) {
    const auto dir = std::filesystem::temp_directory_path() / ("plovin-overlay-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "anon" / "build" / "version");
    std::filesystem::create_directories(dir / "files");
    std::ofstream(dir / "anon" / "build" / "version" / "get.json", std::ios::binary)
        << R"({"success":true,"result":{"version":"9.9"}})";
    const std::string package(3000, 'p');
    std::ofstream(dir / "files" / "setup.exe", std::ios::binary) << package;

    auto s = StandInService::start(StandInService::default_fixtures(), 0, dir);
    ASSERT_TRUE(s) << s.error();
    const auto& service = **s;
    const auto ca = service.ca_file().string();

    // The overlay's answer wins; the shared fixtures still answer the rest.
    EXPECT_EQ(Json::parse(fetch(service.url("/anon/build/version/get?channel=update_x"), ca).body)["result"]["version"],
              "9.9");
    EXPECT_EQ(fetch(service.url("/httpdns/health/check"), ca).body, "hello");

    // 3000 bytes in pieces of 1000, 300 ms apart: the same bytes, later.
    const auto started = std::chrono::steady_clock::now();
    const auto paced = fetch(service.url("/files/setup.exe?standin_piece_bytes=1000&standin_pause_ms=300"), ca);
    // Three pieces have two pauses between them, so 2 x 300 = 600 ms is the least it can take.
    // There is no upper limit, as a busy machine may need longer.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(600));
    EXPECT_EQ(paced.status, 200);
    EXPECT_EQ(paced.body, package);
    EXPECT_EQ(fetch(service.url("/files/setup.exe"), ca).body, package);

    // Held: the body goes out only once the gate file is there.
    std::chrono::steady_clock::time_point opened, answered;
    // The client thread writes held and answered, and this thread reads them after the join, so
    // they need no lock.
    Reply held;
    // The request blocks until the gate file exists, and this thread creates that file, so the
    // request needs a thread of its own.
    std::thread client([&] {
        held = fetch(service.url("/files/setup.exe?standin_hold=gate&standin_piece_bytes=1000"), ca);
        answered = std::chrono::steady_clock::now();
    });
    // Waits until the request has reached the service. If the gate were opened earlier, the body
    // might never be held and the test would show nothing. This needs the service to log a request
    // before its body is sent.
    ASSERT_TRUE(service.wait_for_request([](const Json& r) { return r["target"].get<std::string>().find("standin_hold") != std::string::npos; }));
    // Taken before the gate file is created, so a reply that was really held cannot carry an
    // earlier time.
    opened = std::chrono::steady_clock::now();
    std::ofstream(dir / "gate", std::ios::binary) << "";
    client.join();
    EXPECT_EQ(held.body, package);
    EXPECT_GE(answered, opened);

    EXPECT_EQ((*s)->stop(), 0);
    std::filesystem::remove_all(dir);
}

}  // namespace
