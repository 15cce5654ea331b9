#include "tools/fetch.hpp"

#include "devkit/common/test_http_server.hpp"
#include "runtime/retry.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace plovin;
using namespace std::chrono_literals;
using devkit::Reply;
using devkit::TestHttpServer;
using tools::Json;

namespace {

fs::path g_dir;
std::optional<devkit::TestCertificates> g_certs;

class FetchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_dir = fs::temp_directory_path() / ("plovin-fetch-" + std::to_string(std::random_device{}()));
        auto certs = devkit::make_test_certificates(g_dir / "ca");
        ASSERT_TRUE(certs) << certs.error();
        g_certs = *certs;
        ::setenv("PLOVIN_CA_FILE", g_certs->ca_cert.c_str(), 1);
        for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
            ::unsetenv(v);
    }
    static void TearDownTestSuite() {
        ::unsetenv("PLOVIN_CA_FILE");
        fs::remove_all(g_dir);
    }

    void SetUp() override {
        server_ = std::make_unique<TestHttpServer>(*g_certs);
        work_ = g_dir / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(work_);
    }

    std::string url(std::string_view path) const { return server_->url(path); }

    static std::string read_file(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
    std::size_t leftover_parts() const {
        std::size_t n = 0;
        for (const auto& e : fs::recursive_directory_iterator(work_)) n += e.path().extension() == ".part";
        return n;
    }

    std::unique_ptr<TestHttpServer> server_;
    fs::path work_;
};

Reply generated(std::uint64_t size, std::size_t piece, std::chrono::milliseconds pause) {
    Reply r;
    r.generated_size = size;
    r.piece_size = piece;
    r.piece_pause = pause;
    return r;
}

std::string generated_text(std::uint64_t size) {
    std::string s(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) s[i] = devkit::generated_byte(i);
    return s;
}

}  // namespace

TEST_F(FetchTest, EachOperationSendsItsHeadersOnly) {
    server_->on("/h", [](auto&) { return Reply::json(200, "{}"); });
    auto dest = (work_ / "h.bin").string();
    ASSERT_TRUE(runtime::block_on(tools::fetch_get_json(url("/h"))).value());
    ASSERT_TRUE(runtime::block_on(tools::fetch_get_text(url("/h"))).value());
    ASSERT_TRUE(runtime::block_on(tools::fetch_download(url("/h"))).value());
    ASSERT_TRUE(runtime::block_on(tools::download_to_file(url("/h"), dest)).value());

    struct Want {
        std::vector<std::string> names;
        const char* accept;
        bool content_type;
    };
    const Want want[] = {
        {{"Host", "Content-Type", "Accept", "User-Agent"}, "application/json, text/plain, */*", true},
        {{"Host", "Content-Type", "Accept", "User-Agent"}, "application/json, text/plain, */*", true},
        {{"Host", "Accept", "User-Agent"}, "application/octet-stream", false},
        {{"Host", "Accept", "User-Agent"}, "application/octet-stream,image/avif,image/webp,image/apng", false},
    };
    const auto log = server_->requests();
    ASSERT_EQ(log.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        std::vector<std::string> names;
        for (const auto& h : log[i].headers) names.push_back(h.first);
        EXPECT_EQ(names, want[i].names) << i;
        EXPECT_EQ(log[i].method, "GET");
        EXPECT_EQ(log[i].header("Accept"), want[i].accept) << i;
        EXPECT_EQ(log[i].header("User-Agent"), "plovin-client") << i;
        EXPECT_EQ(log[i].header("Content-Type").has_value(), want[i].content_type) << i;
    }
}

TEST_F(FetchTest, JsonOutcomes) {
    server_->on("/ok", [](auto&) { return Reply::json(200, " {\"a\":[1,2]} \n"); });
    server_->on("/404json", [](auto&) { return Reply::json(404, "{\"code\":404}"); });
    server_->on("/500html", [](auto&) { return Reply::text(500, "<html>oops</html>", "text/html"); });
    server_->on("/empty", [](auto&) { return Reply::json(200, ""); });
    server_->on("/trailing", [](auto&) { return Reply::json(200, "{} {}"); });
    server_->on("/gbk", [](auto&) { return Reply::text(200, "{\"k\":\"\xd6\xd0\"}", "application/json; charset=gbk"); });
    server_->on("/hop3", [this](auto&) { return Reply::redirect(302, url("/hop2")); });
    server_->on("/hop2", [this](auto&) { return Reply::redirect(301, url("/hop1")); });
    server_->on("/hop1", [this](auto&) { return Reply::redirect(307, url("/ok")); });
    server_->on("/loop", [this](auto&) { return Reply::redirect(302, url("/loop")); });
    TestHttpServer plain;
    plain.on("/ok", [](auto&) { return Reply::json(200, "{}"); });
    server_->on("/to-http", [&plain](auto&) { return Reply::redirect(302, plain.url("/ok")); });

    struct Case {
        std::string url;
        std::optional<Json> value;
        const char* error_prefix;
    };
    const Case cases[] = {
        {url("/ok"), Json::parse("{\"a\":[1,2]}"), nullptr},
        {url("/404json"), Json::parse("{\"code\":404}"), nullptr},
        {url("/hop3"), Json::parse("{\"a\":[1,2]}"), nullptr},
        {url("/500html"), std::nullopt, "数据读取失败: "},
        {url("/empty"), std::nullopt, "数据读取失败: "},
        {url("/trailing"), std::nullopt, "数据读取失败: "},
        {url("/gbk"), std::nullopt, "数据读取失败: "},
        {url("/loop"), std::nullopt, "接口请求失败: "},
        {url("/to-http"), std::nullopt, "接口请求失败: "},
        {"https://127.0.0.1:1/none", std::nullopt, "接口请求失败: "},
        {"not a url", std::nullopt, "接口请求失败: "},
    };
    for (const auto& c : cases) {
        auto r = runtime::block_on(tools::fetch_get_json(c.url)).value();
        if (c.value) {
            ASSERT_TRUE(r) << c.url << ": " << r.error();
            EXPECT_EQ(*r, *c.value) << c.url;
        } else {
            ASSERT_FALSE(r) << c.url;
            EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << c.url << ": " << r.error();
            EXPECT_GT(r.error().size(), std::string_view(c.error_prefix).size()) << "a description follows";
        }
    }
    EXPECT_EQ(server_->request_count("/loop"), 11u);  // the first try and ten redirects
    EXPECT_EQ(plain.request_count("/ok"), 0u);
}

TEST_F(FetchTest, ServerOutsideTheTrustedAuthorityIsRefused) {
    auto other = devkit::make_test_certificates(work_ / "other");
    ASSERT_TRUE(other);
    TestHttpServer stranger(*other);
    stranger.on("/ok", [](auto&) { return Reply::json(200, "{}"); });
    auto r = runtime::block_on(tools::fetch_get_json(stranger.url("/ok"))).value();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("接口请求失败: ")) << r.error();
    EXPECT_EQ(stranger.request_count("/ok"), 0u);
}

TEST_F(FetchTest, TextDecoding) {
    struct Case {
        const char* name;
        Reply reply;
        std::string want;
    };
    const Case cases[] = {
        {"charset gbk", Reply::text(200, "\xd6\xd0\xce\xc4", "text/plain; charset=GBK"), "中文"},
        {"quoted charset", Reply::text(200, "\xd6\xd0", "text/plain; charset=\"gb18030\""), "中"},
        {"utf-16le bom beats charset", Reply::text(200, std::string("\xff\xfe\x2d\x4e", 4), "text/plain; charset=gbk"), "中"},
        {"utf-8 default", Reply::text(200, "hello", "text/plain"), "hello"},
        {"malformed utf-8", Reply::text(200, "a\xff" "b", "text/plain"), "a\xEF\xBF\xBD" "b"},
        {"unknown charset falls back", Reply::text(200, "ok", "text/plain; charset=x-nothing"), "ok"},
        {"error status is a reply", Reply::text(503, "busy"), "busy"},
        {"empty body", Reply::text(200, ""), ""},
    };
    for (const auto& c : cases) {
        server_->on("/t", [r = c.reply](auto&) { return r; });
        auto got = runtime::block_on(tools::fetch_get_text(url("/t"))).value();
        ASSERT_TRUE(got) << c.name << ": " << got.error();
        EXPECT_EQ(*got, c.want) << c.name;
    }
}

TEST_F(FetchTest, DownloadBytes) {
    Reply truncated = Reply::text(200, "short");
    truncated.announced_length = 100;
    struct Case {
        const char* name;
        Reply reply;
        std::expected<std::string, std::string> want;
    };
    const Case cases[] = {
        {"body", Reply::text(200, std::string("\0\x01\x02", 3)), std::string("\0\x01\x02", 3)},
        {"empty", Reply::text(200, ""), std::string()},
        {"error status", Reply::text(404, "missing"), std::unexpected(std::string("接口请求失败"))},
        {"truncated", truncated, std::unexpected(std::string("数据读取失败"))},
    };
    for (const auto& c : cases) {
        server_->on("/b", [r = c.reply](auto&) { return r; });
        auto got = runtime::block_on(tools::fetch_download(url("/b"))).value();
        if (c.want) {
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            EXPECT_EQ(std::string(got->begin(), got->end()), *c.want) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), c.want.error()) << c.name;
        }
    }
}

TEST_F(FetchTest, TimeOutsBoundWhatEachOperationSays) {
    Reply slow_head = Reply::json(200, "{}");
    slow_head.head_delay = 20s;
    // Head at once, then a body that takes about 2.5 s.
    Reply slow_body = generated(50, 5, 250ms);
    server_->on("/slow-head", [slow_head](auto&) { return slow_head; });
    server_->on("/slow-body", [slow_body](auto&) { return slow_body; });
    const auto dest = (work_ / "slow.bin").string();

    auto json = runtime::block_on(tools::fetch_get_json(url("/slow-head"), 500ms)).value();
    ASSERT_FALSE(json);
    EXPECT_TRUE(json.error().starts_with("接口请求失败: ")) << json.error();

    auto json_body = runtime::block_on(tools::fetch_get_json(url("/slow-body"), 1s)).value();
    ASSERT_FALSE(json_body);
    EXPECT_TRUE(json_body.error().starts_with("数据读取失败: ")) << json_body.error();

    auto text = runtime::block_on(tools::fetch_get_text(url("/slow-body"), 1s)).value();
    EXPECT_EQ(text, std::unexpected(std::string("数据读取失败")));

    auto head = runtime::block_on(tools::download_to_file(url("/slow-head"), dest, 1s)).value();
    EXPECT_EQ(head, std::unexpected(std::string("timeout")));

    // The time-out of a download bounds only the head.
    auto body = runtime::block_on(tools::download_to_file(url("/slow-body"), dest, 1s)).value();
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(read_file(dest), generated_text(50));
}

TEST_F(FetchTest, DownloadOutcomesKeepTheTargetSafe) {
    Reply chunked = Reply::text(200, "abc");
    chunked.framing = Reply::Framing::chunked;
    Reply unframed = Reply::text(200, "abc");
    unframed.framing = Reply::Framing::none;
    Reply truncated = Reply::text(200, std::string(500, 'x'));
    truncated.announced_length = 1000;
    Reply overlong = Reply::text(200, std::string(1000, 'y'));
    overlong.announced_length = 500;
    Reply stalled = generated(1000, 100, 0ms);
    stalled.stall_after = 300;

    struct Case {
        const char* name;
        Reply reply;
        std::expected<std::string, std::string> want;  // the new file content, or the failure
    };
    const Case cases[] = {
        {"complete", Reply::text(200, "payload"), std::string("payload")},
        {"zero length", Reply::text(200, ""), std::string()},
        {"over-long body stops at the announced length", overlong, std::string(500, 'y')},
        {"error page", Reply::text(500, "<html>error</html>"), std::unexpected(std::string("接口请求失败"))},
        {"chunked", chunked, std::unexpected(std::string("获取文件大小失败"))},
        {"no length", unframed, std::unexpected(std::string("获取文件大小失败"))},
        {"truncated", truncated, std::unexpected(std::string("解析数据失败"))},
        {"stalled", stalled, std::unexpected(std::string("解析数据失败"))},
    };
    const auto target = work_ / "sub" / "dir" / "file.bin";
    for (const auto& c : cases) {
        fs::remove_all(work_ / "sub");
        if (!c.want) {
            fs::create_directories(target.parent_path());
            write_file(target, "old");
        }
        server_->on("/d", [r = c.reply](auto&) { return r; });
        auto got = runtime::block_on(tools::download_to_file(url("/d"), target.string(), std::nullopt, nullptr,
                                                             nullptr, tools::DownloadLimits{1s}))
                       .value();
        if (c.want) {
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            EXPECT_EQ(read_file(target), *c.want) << c.name;
        } else {
            EXPECT_EQ(got, std::unexpected(c.want.error())) << c.name;
            EXPECT_EQ(read_file(target), "old") << c.name;
        }
        EXPECT_EQ(leftover_parts(), 0u) << c.name;
    }

    // A target whose folder cannot be made.
    write_file(work_ / "plain-file", "x");
    auto blocked = runtime::block_on(tools::download_to_file(url("/d"), (work_ / "plain-file" / "f.bin").string())).value();
    EXPECT_EQ(blocked, std::unexpected(std::string("创建文件失败")));
}

namespace {

runtime::Async<void> record_progress(std::shared_ptr<std::vector<tools::DownloadProgress>> seen, tools::CancelFlag flag,
                                     tools::DownloadProgress p) {
    seen->push_back(p);
    if (flag) {
        auto guard = co_await flag->lock();
        *guard = true;
    }
}

}  // namespace

TEST_F(FetchTest, ProgressReportsAreSpacedAndGrow) {
    server_->on("/p", [](auto&) { return generated(4000, 100, 50ms); });  // about 2 s
    auto seen = std::make_shared<std::vector<tools::DownloadProgress>>();
    tools::ProgressCallback cb = [seen](tools::DownloadProgress p) { return record_progress(seen, nullptr, p); };
    const auto dest = work_ / "p.bin";
    auto r = runtime::block_on(tools::download_to_file(url("/p"), dest.string(), std::nullopt, nullptr, cb)).value();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(dest), generated_text(4000));
    ASSERT_GE(seen->size(), 2u);
    // Growing percentages; the last report falls before the body ends.
    for (std::size_t i = 1; i < seen->size(); ++i) EXPECT_GT((*seen)[i].percent, (*seen)[i - 1].percent);
    EXPECT_LT(seen->back().percent, 100.0);
    EXPECT_GT(seen->back().speed, 0.0);
}

TEST_F(FetchTest, CancellationIsFinalEvenUnderRetry) {
    server_->on("/c", [](auto&) { return generated(4000, 100, 50ms); });
    const auto target = work_ / "c.bin";
    write_file(target, "old");
    auto flag = std::make_shared<runtime::AsyncMutex<bool>>(false);
    auto seen = std::make_shared<std::vector<tools::DownloadProgress>>();
    tools::ProgressCallback cb = [seen, flag](tools::DownloadProgress p) { return record_progress(seen, flag, p); };

    auto attempt = [u = url("/c"), t = target.string(), flag, cb] {
        return tools::download_to_file(u, t, std::nullopt, flag, cb);
    };
    auto r = runtime::block_on(runtime::retry_async(3, 100ms, attempt, tools::download_should_retry)).value();
    EXPECT_EQ(r, std::unexpected(std::string("下载已取消")));
    EXPECT_EQ(seen->size(), 1u);
    EXPECT_EQ(server_->request_count("/c"), 1u);
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(leftover_parts(), 0u);
}

TEST_F(FetchTest, OtherFailuresAreRetried) {
    server_->on("/e", [](auto&) { return Reply::text(503, "busy"); });
    const auto dest = (work_ / "e.bin").string();
    auto attempt = [u = url("/e"), dest] { return tools::download_to_file(u, dest); };
    auto r = runtime::block_on(runtime::retry_async(3, 100ms, attempt, tools::download_should_retry)).value();
    EXPECT_EQ(r, std::unexpected(std::string("接口请求失败")));
    EXPECT_EQ(server_->request_count("/e"), 4u);
}

TEST_F(FetchTest, DroppedDownloadStopsAndCleansUp) {
    Reply stalled = generated(1000, 100, 0ms);
    stalled.stall_after = 200;
    server_->on("/s", [stalled](auto&) { return stalled; });
    const auto dest = (work_ / "s.bin").string();
    auto r = runtime::block_on(runtime::with_timeout(1s, tools::download_to_file(url("/s"), dest))).value();
    EXPECT_EQ(r, std::unexpected(std::string("timeout")));
    // The transfer notices within about a second that nobody waits for it.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (leftover_parts() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(leftover_parts(), 0u);
    EXPECT_FALSE(fs::exists(dest));
}
