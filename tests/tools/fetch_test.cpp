/*
 * Runs the JSON, text and in-memory byte fetches and the download to a file against local servers,
 * and checks what goes out, how the reply is read and which failure text comes back. Handlers are
 * registered by path; the server's request log and counts then show what reached it. For the three
 * fetches the failure text names the stage: 接口请求失败 when no usable reply was obtained, 数据读取失败 when
 * a reply came but its body could not be read. The JSON fetch adds a description after that text,
 * while the other two return it bare.
 */
#include "tools/fetch.hpp"

#include "support/https_fixture.hpp"
#include "tools/download.hpp"

#include <gtest/gtest.h>


using namespace plovin;
using namespace std::chrono_literals;
using devkit::Reply;
using devkit::TestHttpServer;
using plovin::testing::generated;
using plovin::testing::generated_text;
using tools::Json;

namespace {

class FetchTest : public plovin::testing::HttpsFixture {};

}  // namespace

TEST_F(FetchTest, EachOperationSendsItsHeadersOnly) {
    server_->on("/h", [](auto&) { return Reply::json(200, "{}"); });
    auto dest = (work_ / "h.bin").string();
    // The log below is matched by position, so these four calls must keep the order of the want
    // table.
    ASSERT_TRUE(runtime::block_on(tools::fetch_get_json(url("/h"))).value());
    ASSERT_TRUE(runtime::block_on(tools::fetch_get_text(url("/h"))).value());
    ASSERT_TRUE(runtime::block_on(tools::fetch_download(url("/h"))).value());
    ASSERT_TRUE(runtime::block_on(tools::download_to_file({.url = url("/h"), .save_path = dest})).value());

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
        // The whole list is compared, order included, so an additional header sent by the HTTP
        // library would fail the test.
        EXPECT_EQ(names, want[i].names) << i;
        EXPECT_EQ(log[i].method, "GET");
        EXPECT_EQ(log[i].header("Accept"), want[i].accept) << i;
        EXPECT_EQ(log[i].header("User-Agent"), "plovin-client") << i;
        // Content-Type goes out with the JSON and text fetches although they are GET requests; the
        // two downloads leave it out.
        EXPECT_EQ(log[i].header("Content-Type").has_value(), want[i].content_type) << i;
    }
}

// Addresses a browser takes: every operation asks for their web form.
TEST_F(FetchTest, EveryOperationAsksForTheWebFormOfItsAddress) {
    struct Case {
        const char* given;      // path and query as a page or service writes them
        const char* requested;  // as the server must see them
    };
    // Spaces, brackets and non-ASCII bytes become percent escapes, and a space in the query does
    // too, while backslashes in the path become slashes. An escape already present stays as it is:
    // a%20b is not turned into a%2520b.
    const Case cases[] = {
        {"/files/a b.zip", "/files/a%20b.zip"},
        {"/files/a%20b.zip", "/files/a%20b.zip"},
        {"/files/[1]|a^b{c}.zip", "/files/%5B1%5D%7Ca%5Eb%7Bc%7D.zip"},
        {"/files\\sub\\c.zip", "/files/sub/c.zip"},
        {"/files/\xe5\x9b\xbe \"1\".zip?q=a b", "/files/%E5%9B%BE%20%221%22.zip?q=a%20b"},
    };
    auto dest = (work_ / "w.bin").string();
    for (const auto& c : cases) {
        const std::string path(c.requested);
        // The handler is registered for the path without the query. If there is no question mark,
        // find gives npos and substr keeps the whole string.
        server_->on(path.substr(0, path.find('?')), [](auto&) { return Reply::json(200, "{}"); });
        const std::string address = url(c.given);
        // The log grows across cases, so each case looks only at the entries from this index on.
        const std::size_t before = server_->requests().size();
        EXPECT_TRUE(runtime::block_on(tools::fetch_get_json(address)).value()) << c.given;
        EXPECT_TRUE(runtime::block_on(tools::fetch_get_text(address)).value()) << c.given;
        EXPECT_TRUE(runtime::block_on(tools::fetch_download(address)).value()) << c.given;
        EXPECT_TRUE(runtime::block_on(tools::download_to_file({.url = address, .save_path = dest})).value()) << c.given;
        const auto log = server_->requests();
        ASSERT_EQ(log.size(), before + 4) << c.given;
        for (std::size_t i = before; i < log.size(); ++i) EXPECT_EQ(log[i].target, c.requested) << c.given;
    }
}

TEST_F(FetchTest, JsonOutcomes) {
    server_->on("/ok", [](auto&) { return Reply::json(200, " {\"a\":[1,2]} \n"); });
    // The status does not decide the outcome: this 404 yields its JSON value, and the 500 below
    // fails because its HTML does not parse.
    server_->on("/404json", [](auto&) { return Reply::json(404, "{\"code\":404}"); });
    server_->on("/500html", [](auto&) { return Reply::text(500, "<html>oops</html>", "text/html"); });
    server_->on("/empty", [](auto&) { return Reply::json(200, ""); });
    server_->on("/trailing", [](auto&) { return Reply::json(200, "{} {}"); });
    // The explicit length of 10 keeps the NUL and the two bytes after it (7 + 1 + 2). Built from
    // the literal alone, the string would end at the NUL and be valid JSON.
    server_->on("/nul", [](auto&) { return Reply::json(200, std::string("{\"a\":1}\0{}", 10)); });
    // A bad byte at the end of 8 MiB: the failure text stays short.
    server_->on("/huge_bad", [](auto&) { return Reply::json(200, "[\"" + std::string(8u << 20, 'a') + "\"x]"); });
    // The JSON fetch does not decode by charset, so these GBK bytes fail as malformed UTF-8,
    // whereas the text fetch accepts such a body.
    server_->on("/gbk", [](auto&) { return Reply::text(200, "{\"k\":\"\xd6\xd0\"}", "application/json; charset=gbk"); });
    server_->on("/hop3", [this](auto&) { return Reply::redirect(302, url("/hop2")); });
    server_->on("/hop2", [this](auto&) { return Reply::redirect(301, url("/hop1")); });
    server_->on("/hop1", [this](auto&) { return Reply::redirect(307, url("/ok")); });
    server_->on("/loop", [this](auto&) { return Reply::redirect(302, url("/loop")); });
    // A server built without certificates speaks plain HTTP. The redirect to it must be refused
    // before a request is sent, which its request count of 0 confirms.
    TestHttpServer plain;
    plain.on("/ok", [](auto&) { return Reply::json(200, "{}"); });
    server_->on("/to-http", [&plain](auto&) { return Reply::redirect(302, plain.url("/ok")); });

    struct Case {
        std::string url;
        std::optional<Json> value;
        // Null for cases that give a value; otherwise the fixed start of the failure text, as the
        // description after it varies.
        const char* error_prefix;
    };
    const Case cases[] = {
        {url("/ok"), Json::parse("{\"a\":[1,2]}"), nullptr},
        {url("/404json"), Json::parse("{\"code\":404}"), nullptr},
        {url("/hop3"), Json::parse("{\"a\":[1,2]}"), nullptr},
        {url("/500html"), std::nullopt, "数据读取失败: "},
        {url("/empty"), std::nullopt, "数据读取失败: "},
        {url("/trailing"), std::nullopt, "数据读取失败: "},
        {url("/nul"), std::nullopt, "数据读取失败: "},
        {url("/huge_bad"), std::nullopt, "数据读取失败: "},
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
            // The limit includes the prefix and holds even for the 8 MiB body, so a failure text
            // must not quote the body in full.
            EXPECT_LT(r.error().size(), 512u) << c.url << ": " << r.error().substr(0, 1000);
        }
    }
    EXPECT_EQ(server_->request_count("/loop"), 11u);  // the first try and ten redirects
    EXPECT_EQ(plain.request_count("/ok"), 0u);
}

TEST_F(FetchTest, ServerOutsideTheTrustedAuthorityIsRefused) {
    // A second set of certificates, from an authority the client has not been told to accept.
    auto other = devkit::make_test_certificates(work_ / "other");
    ASSERT_TRUE(other);
    TestHttpServer stranger(*other);
    stranger.on("/ok", [](auto&) { return Reply::json(200, "{}"); });
    auto r = runtime::block_on(tools::fetch_get_json(stranger.url("/ok"))).value();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("接口请求失败: ")) << r.error();
    // The refusal comes while the TLS connection is set up, so no request reaches the handler.
    EXPECT_EQ(stranger.request_count("/ok"), 0u);
}

TEST_F(FetchTest, TextDecoding) {
    struct Case {
        const char* name;
        Reply reply;
        std::string want;
    };
    // A byte-order mark wins over the charset in the header, and an unknown charset is no failure.
    // FF FE marks little-endian UTF-16, so 2D 4E is U+4E2D, 中. The malformed literal is split
    // before its b because b is a hex digit and would be taken into the escape.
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
    // The length of 3 is needed because the first byte is NUL and the string would otherwise be
    // empty. A 404 is a failure here, unlike in the text fetch, which hands back the body of a
    // 503.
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

    // The head arrives at once, but ten pieces at 250 ms take longer than 1 s. The time-out of
    // this fetch therefore covers the body too, and the failure moves to the reading stage.
    auto json_body = runtime::block_on(tools::fetch_get_json(url("/slow-body"), 1s)).value();
    ASSERT_FALSE(json_body);
    EXPECT_TRUE(json_body.error().starts_with("数据读取失败: ")) << json_body.error();

    auto text = runtime::block_on(tools::fetch_get_text(url("/slow-body"), 1s)).value();
    EXPECT_EQ(text, std::unexpected(std::string("数据读取失败")));

    // A download reports a late head with a text of its own, not with the request failure of the
    // fetches.
    auto head =
        runtime::block_on(tools::download_to_file({.url = url("/slow-head"), .save_path = dest, .timeout = 1s})).value();
    EXPECT_EQ(head, std::unexpected(std::string("timeout")));

    // The time-out of a download bounds only the head.
    auto body =
        runtime::block_on(tools::download_to_file({.url = url("/slow-body"), .save_path = dest, .timeout = 1s})).value();
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(read_file(dest), generated_text(50));
}
