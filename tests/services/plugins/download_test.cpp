/*
 * Checks the two network steps of getting a plugin, reading its record and downloading its
 * package, against a loopback HTTPS server, and the small helpers around them without a server. A
 * record yields a CoreInfo with a list of addresses and a digest; the download tries the addresses
 * in order and replaces the target file only with bytes that match the digest. The fixture makes
 * the certificates first, then the server, then enters the server's port in the configuration
 * store, and the requests depend on that order.
 */
#include "services/plugins/download.hpp"

#include "devkit/common/test_http_server.hpp"
#include "runtime/log.hpp"
#include "shell/headless.hpp"
#include "store/config_store.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "tools/crypto.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>

namespace plovin::services::plugins {
namespace {

using namespace std::chrono_literals;
using devkit::RecordedRequest;
using devkit::Reply;
using plovin::testing::ScopedEnv;
using plovin::testing::ScratchDir;
using plovin::testing::slurp;
using plovin::testing::spit;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Without the query, because requests_to() cuts the query off before it compares.
constexpr const char* record_path = "/anon/cms/getModDataByModId";

// Wraps the properties in a reply with a single entry. Json::array is spelled out so that datas is
// an array even with one element, which a bare brace list would not guarantee.
Json record_reply(Json properties) {
    return Json{{"success", true},
                {"code", 0},
                {"result", {{"datas", Json::array({Json{{"modId", "k"}, {"properties", std::move(properties)}}})}}}};
}

// A loopback HTTPS server named as the web host of the configuration store.
class PluginFetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto certs = devkit::make_test_certificates(scratch_.path() / "ca");
        ASSERT_TRUE(certs) << certs.error();
        // Held in an optional because the path of the CA certificate is known only once the
        // certificates have been made. Clients need it to accept the server's certificate.
        ca_env_.emplace("PLOVIN_CA_FILE", certs->ca_cert.string());
        // With a proxy configured in the environment, requests for localhost could be sent there
        // instead of to the test server.
        for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
            ::unsetenv(v);
        server_ = std::make_unique<devkit::TestHttpServer>(*certs);
        const std::string host = "localhost:" + std::to_string(server_->port());
        // The lock lasts until SetUp returns, so the store is cleared and refilled in one go. The
        // local variable does not hide the namespace of the same name, since a name before :: is
        // looked up only among namespaces and types.
        auto store = store::config_store().lock_blocking();
        *store = Json::object();
        // The port is known only after the server has started, so the host map is written last.
        // All the hosts name the same server, which keeps requests on this machine.
        store::store_set(*store, "host_map",
                         Json{{"web_host", host}, {"api_host", host}, {"page_host", host}, {"msgpipe_host", host},
                              {"paysuccess_host", host}});
    }
    // GoogleTest runs TearDown even after a failed ASSERT in SetUp, and then there may be no
    // server yet.
    void TearDown() override {
        if (server_) server_->stop();
    }

    // Counts by path alone, so "/anon/cms/getModDataByModId?modId=k" matches record_path. Without
    // a question mark, find returns npos and substr keeps the whole target.
    std::size_t requests_to(std::string_view path) const {
        std::size_t n = 0;
        for (const auto& r : server_->requests())
            if (r.target.substr(0, r.target.find('?')) == path) ++n;
        return n;
    }

    static PluginFetchOptions quick() {
        // The number of retries stays at its default of five, which is where the six attempts in
        // the record table come from: one request and five retries.
        PluginFetchOptions o;
        o.retry_pause = 1ms;
        o.record_timeout = 5s;
        o.package_timeout = 5s;
        return o;
    }

    // value() unwraps the runtime's outer result and throws if the task itself failed. The inner
    // result, which the tests compare, is passed on unchanged.
    std::expected<CoreInfo, std::string> fetch(const std::string& mod_id, PluginFetchOptions o = quick()) {
        return runtime::block_on(get_cur_core_info_by_url(mod_id, o)).value();
    }
    std::expected<std::string, std::string> download(const std::string& file, CoreInfo info,
                                                     PluginFetchOptions o = quick()) {
        return runtime::block_on(download_plugins(file, std::move(info), o)).value();
    }

    // Members are destroyed in reverse order, so the server goes first, before the CA variable and
    // the folder that holds the certificates.
    ScratchDir scratch_;
    std::optional<ScopedEnv> ca_env_;
    std::unique_ptr<devkit::TestHttpServer> server_;
};

TEST(PluginRecord, SplitsTheAddressListAtEverySemicolon) {
    struct Case {
        const char* url;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"https://a/x.zip", {"https://a/x.zip"}},
        {"https://a/x.zip;https://b/x.zip", {"https://a/x.zip", "https://b/x.zip"}},
        {"https://a/x.zip;;https://b/x.zip", {"https://a/x.zip", "", "https://b/x.zip"}},
        {"https://a/x.zip;", {"https://a/x.zip", ""}},
        {";https://a/x.zip", {"", "https://a/x.zip"}},
        {" https://a/x.zip ", {" https://a/x.zip "}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_download_urls(c.url), c.want) << c.url;
}

TEST(PluginRecord, DebugFormNamesTheTypeAndBothFields) {
    // An empty address stays visible as a pair of quotes, so a stray semicolon in a record can be
    // recognised in the output.
    EXPECT_EQ(debug_form(CoreInfo{{"https://a/x.zip", ""}, "ab"}),
              R"(CoreInfo { download_url_list: ["https://a/x.zip", ""], md5: "ab" })");
}

// Three failures are told apart: a body that is not JSON, JSON without usable properties, and
// properties whose url or md5 is empty, missing or not a string. All of them are retried. The HTTP
// status plays no part, as a 500 with a complete record is accepted at the first attempt.
TEST_F(PluginFetchTest, RecordOfEachKindOfReply) {
    // Copied into std::string because std::unexpected takes its type from its argument, and the
    // results compared here carry a std::string.
    const std::string parse_failed = record_unreadable;
    const std::string empty_field = record_fields_empty;
    const std::string request_failed = record_request_failed;
    struct Case {
        const char* name;
        Reply reply;
        std::expected<CoreInfo, std::string> want;
        std::size_t attempts;
    };
    const Case cases[] = {
        {"two addresses", Reply::json(200, record_reply({{"url", "https://a/1.zip;https://b/2.zip"}, {"md5", "ABC"}}).dump()),
         CoreInfo{{"https://a/1.zip", "https://b/2.zip"}, "ABC"}, 1},
        {"other members are ignored",
         Reply::json(200, record_reply({{"url", "u"}, {"md5", "m"}, {"version", 3}}).dump()), CoreInfo{{"u"}, "m"}, 1},
        {"error status with a record still counts",
         Reply::json(500, record_reply({{"url", "u"}, {"md5", "m"}}).dump()), CoreInfo{{"u"}, "m"}, 1},
        {"datas empty", Reply::json(200, R"({"result":{"datas":[]}})"), std::unexpected(parse_failed), 6},
        {"no properties", Reply::json(200, R"({"result":{"datas":[{"modId":"k"}]}})"), std::unexpected(parse_failed), 6},
        {"properties not an object", Reply::json(200, R"({"result":{"datas":[{"properties":"x"}]}})"),
         std::unexpected(parse_failed), 6},
        {"result missing", Reply::json(200, R"({"success":false})"), std::unexpected(parse_failed), 6},
        {"md5 a number", Reply::json(200, record_reply({{"url", "u"}, {"md5", 5}}).dump()), std::unexpected(empty_field), 6},
        {"url empty", Reply::json(200, record_reply({{"url", ""}, {"md5", "m"}}).dump()), std::unexpected(empty_field), 6},
        {"md5 missing", Reply::json(200, record_reply({{"url", "u"}}).dump()), std::unexpected(empty_field), 6},
        {"body not JSON", Reply::text(200, "<html>busy</html>", "text/html"), std::unexpected(request_failed), 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one path and the server keeps its request list, so each case is judged
        // by the difference.
        const std::size_t before = requests_to(record_path);
        server_->on(record_path, [reply = c.reply](const RecordedRequest&) { return reply; });
        log::Capture capture;
        EXPECT_EQ(fetch("plovin_xgq_plugs_detail"), c.want);
        EXPECT_EQ(requests_to(record_path) - before, c.attempts);
        std::size_t retries = 0;
        // The text is taken from the msg field if the record has one, otherwise from the message
        // itself. A first attempt logs no such line, so 6 attempts give 5 lines and 1 attempt
        // gives none.
        for (const auto& r : capture.records())
            if (r.field("msg").value_or(r.message).starts_with("开始第")) ++retries;
        EXPECT_EQ(retries, c.attempts - 1);
    }
    const auto requests = server_->requests();
    // Stops here on an empty list, since front() on it would be undefined.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().target, "/anon/cms/getModDataByModId?modId=plovin_xgq_plugs_detail");
    EXPECT_EQ(requests.front().header("User-Agent"), "plovin-client");
}

TEST_F(PluginFetchTest, RecordRequestIsRetriedUntilItWorks) {
    std::atomic<int> calls{0};
    server_->on(record_path, [&](const RecordedRequest&) {
        // The counter is read before it is raised, so the calls that see 0 and 1 get a bad body
        // and the third gets the record. A total of 3 then shows that the retries end with the
        // first success.
        if (calls++ < 2) return Reply::text(200, "not json");
        return Reply::json(200, record_reply({{"url", "u"}, {"md5", "m"}}).dump());
    });
    EXPECT_EQ(fetch("k"), (CoreInfo{{"u"}, "m"}));
    EXPECT_EQ(calls.load(), 3);
}

TEST_F(PluginFetchTest, RecordRequestThatTimesOutFails) {
    server_->on(record_path, [](const RecordedRequest&) {
        Reply r = Reply::json(200, record_reply({{"url", "u"}, {"md5", "m"}}).dump());
        // The record itself is valid, so the 100 ms limit is the only thing that can make this
        // fetch fail. With one retry the test waits for two such limits and not for the full 2 s.
        r.head_delay = 2s;
        return r;
    });
    auto o = quick();
    o.record_timeout = 100ms;
    o.retries = 1;
    EXPECT_EQ(fetch("k", o), std::unexpected(std::string(record_request_failed)));
}

// Whatever goes wrong, the file already in place must survive, because a plugin that worked before
// should not be lost to a failed update. Success therefore means the new bytes, and failure means
// exactly the old ones.
TEST_F(PluginFetchTest, DownloadKeepsOnlyAVerifiedPackage) {
    // Not a real archive: the download judges the bytes by their digest alone, so a zip signature
    // with some text behind it is enough.
    const std::string package = "PK\x03\x04 the new package";
    const std::string old_package = "PK\x03\x04 the old package";
    const std::string md5 = tools::md5_hex(package);
    std::string upper = md5;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF. The upper-case digest shows that the comparison ignores case.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    server_->on("/pkg.zip", [&](const RecordedRequest&) { return Reply::text(200, package, "application/zip"); });
    server_->on("/page", [](const RecordedRequest&) { return Reply::text(200, "<html>维护中</html>", "text/html"); });
    server_->on("/slow.zip", [&](const RecordedRequest&) {
        Reply r = Reply::text(200, package, "application/zip");
        // Six times the 500 ms allowed below, so this address always times out and the next one
        // gets its turn.
        r.head_delay = 3s;
        return r;
    });
    const std::string good = server_->url("/pkg.zip");
    const std::string page = server_->url("/page");
    // No handler is registered for this path, so the server answers with an error status.
    const std::string missing = server_->url("/missing.zip");
    const std::string slow = server_->url("/slow.zip");
    const std::string ok = download_succeeded;
    const std::string failed = download_failed;
    struct Case {
        const char* name;
        std::vector<std::string> urls;
        std::string md5;
        std::expected<std::string, std::string> want;
    };
    // An address that is missing, empty or too slow just passes the turn to the next one. The page
    // with status 200 shows that the status is not enough: its bytes fail the digest, as the good
    // package does when the record names another digest.
    const Case cases[] = {
        {"one good address", {good}, md5, ok},
        {"upper-case record digest", {good}, upper, ok},
        {"missing then good", {missing, good}, md5, ok},
        {"empty address then good", {"", good}, md5, ok},
        {"timed out then good", {slow, good}, md5, ok},
        {"error page with status 200", {page}, md5, std::unexpected(failed)},
        {"error status", {missing}, md5, std::unexpected(failed)},
        {"digest differs", {good}, tools::md5_hex("something else"), std::unexpected(failed)},
        {"no address", {}, md5, std::unexpected(failed)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a folder of its own, so a file written by one case cannot satisfy the
        // next.
        const fs::path file = scratch_.path() / c.name / "xgq" / "xgq_core.zip";
        spit(file, old_package);
        const std::size_t before = server_->requests().size();
        auto o = quick();
        o.package_timeout = 500ms;
        o.retries = 1;
        EXPECT_EQ(download(file.string(), CoreInfo{c.urls, c.md5}, o), c.want);
        // The expected result converts to true when it holds a value, which here selects between
        // the new and the old content.
        EXPECT_EQ(slurp(file), c.want ? package : old_package);
        EXPECT_FALSE(fs::exists(file.string() + ".part"));
        // With an empty list the download fails without contacting the server at all.
        if (c.urls.empty()) {
            EXPECT_EQ(server_->requests().size(), before);
        }
    }
}

TEST_F(PluginFetchTest, DownloadMakesTheFolderAndReportsAnUnwritableTarget) {
    const std::string package = "package bytes";
    server_->on("/pkg.zip", [&](const RecordedRequest&) { return Reply::text(200, package, "application/zip"); });
    const CoreInfo info{{server_->url("/pkg.zip")}, tools::md5_hex(package)};

    // Neither "plugins" nor "xgq" exists yet, so the download has to create both levels before it
    // can write.
    const fs::path fresh = scratch_.path() / "plugins" / "xgq" / "xgq_core.zip";
    EXPECT_EQ(download(fresh.string(), info), std::string(download_succeeded));
    EXPECT_EQ(slurp(fresh), package);

    const fs::path folder = scratch_.path() / "taken";
    // The target is a folder with something in it, which a file cannot replace. The digest is
    // right, so the failure can only come from writing.
    fs::create_directories(folder / "inside");
    log::Capture capture;
    EXPECT_EQ(download(folder.string(), info), std::unexpected(std::string(download_failed)));
    EXPECT_TRUE(capture.contains(log::Level::error, "Plovin::services::plugins::download", "zip写入失败"));
    // The failed write must not clear the way by removing what stood there.
    EXPECT_TRUE(fs::is_directory(folder / "inside"));
}

// True means the package cannot be used, and that is also the answer when there is nothing to
// compare: a missing file or an empty expected digest. An empty file differs even from the correct
// digest of no bytes, so a zero-length download never passes.
TEST(PluginDigest, DiffersUnlessTheFileHasTheDigest) {
    ScratchDir dir;
    spit(dir.path() / "pkg.zip", "abc");
    spit(dir.path() / "empty.zip", "");
    const std::string md5 = tools::md5_hex("abc");
    std::string upper = md5;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        const char* file;
        std::string expected;
        bool differs;
    };
    // Cutting the first character leaves 31 of the 32 digits, which shows that a partial digest is
    // not accepted.
    const Case cases[] = {
        {"pkg.zip", md5, false},
        {"pkg.zip", upper, false},
        {"pkg.zip", md5.substr(1), true},
        {"pkg.zip", tools::md5_hex("abd"), true},
        {"pkg.zip", "", true},
        {"missing.zip", md5, true},
        {"empty.zip", tools::md5_hex(""), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(file_md5_differs(dir / c.file, c.expected), c.differs) << c.file << " / " << c.expected;
}

// The path helpers accept this type although it is defined only here, so all they need from a
// descriptor are these two optional members.
struct Descriptor {
    std::optional<std::string> exec_path;
    std::optional<std::string> zip_path;
};

// The resulting pair holds the package path first and the executable second, the reverse of the
// order in Descriptor. Both are plain strings, so swapping them would still compile.
TEST(PluginPaths, JoinTheDescriptorPathsToTheBase) {
    using Paths = std::expected<std::pair<std::string, std::string>, std::string>;
    const std::string base = "/data/plugins";
    struct Case {
        const char* name;
        Descriptor d;
        Paths want;
    };
    // Backslashes become slashes, and an absolute path is kept instead of being joined to the
    // base. If both paths are missing, the package path is the one reported.
    const Case cases[] = {
        {"core", {"xgq\\PlovinCore.exe", "xgq\\xgq_core.zip"},
         std::pair<std::string, std::string>{"/data/plugins/xgq/xgq_core.zip", "/data/plugins/xgq/PlovinCore.exe"}},
        {"absolute package path", {"a.exe", "/elsewhere/p.zip"},
         std::pair<std::string, std::string>{"/elsewhere/p.zip", "/data/plugins/a.exe"}},
        {"no exec path", {std::nullopt, "xgq\\xgq_core.zip"}, std::unexpected(std::string(exec_path_missing))},
        {"no zip path", {"xgq\\PlovinCore.exe", std::nullopt}, std::unexpected(std::string(zip_path_missing))},
        {"neither", {std::nullopt, std::nullopt}, std::unexpected(std::string(zip_path_missing))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plugin_zip_and_exec_path(c.d, base), c.want);
        using Path = std::expected<std::string, std::string>;
        // Builds the expectation from plugin_full_path, so both helpers must agree on the joined
        // path. A missing exec path does not matter here: that case still gives its package path.
        // std::unexpect constructs the error in place, so both branches have the type Path.
        const Path zip = c.d.zip_path ? Path(plugin_full_path(base, *c.d.zip_path)) : Path(std::unexpect, zip_path_missing);
        EXPECT_EQ(plugin_zip_path(c.d, base), zip);
    }
    // A slash at the end of the base is not doubled.
    EXPECT_EQ(plugin_full_path("/data/plugins/", "xgq/x"), "/data/plugins/xgq/x");
}

}  // namespace
}  // namespace plovin::services::plugins
