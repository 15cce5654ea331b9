/*
 * Runs config_ini_load on real files in a scratch app-data folder and checks both of its results:
 * the values in the shared config store and the config.ini it writes back. The fixture points the
 * program at that folder and at a test certificate authority through environment variables, and
 * starts a local server that answers the host health check. A test usually writes an INI file,
 * calls load(), then compares store_copy() and the file's bytes. The store belongs to the whole
 * process, so SetUp empties it before each test.
 */
#include "bootstrap/config_ini.hpp"

#include "devkit/common/test_http_server.hpp"
#include "runtime/log.hpp"
#include "store/config_store.hpp"
#include "support/log_lines.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "tools/ini.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>

using namespace plovin;
using namespace std::chrono_literals;
using devkit::RecordedRequest;
using devkit::Reply;
using devkit::TestHttpServer;
using plovin::testing::ScopedEnv;
using plovin::testing::ScratchDir;
using plovin::testing::slurp;
using plovin::testing::spit;
using tools::ClientVersion;
using tools::Json;
using tools::ServerHostMap;

namespace {

// All five host keys, with no section header: it must follow text that has opened [static]. It
// ends with a line break, so further keys can be appended directly.
constexpr const char* all_hosts =
    "web_host=web.ini\r\napi_host=api.ini\r\npage_host=page.ini\r\nmsgpipe_host=pipe.ini\r\npaysuccess_host=pay.ini\r\n";

class ConfigIniTest : public ::testing::Test {
protected:
    // A failed ASSERT here makes GoogleTest skip the test body, so the tests may use ca_ and
    // healthy_ without checking them.
    void SetUp() override {
        auto certs = devkit::make_test_certificates(scratch_.path() / "ca");
        ASSERT_TRUE(certs) << certs.error();
        ca_ = std::make_unique<ScopedEnv>("PLOVIN_CA_FILE", certs->ca_cert);
        healthy_ = std::make_unique<TestHttpServer>(*certs);
        healthy_->on("/httpdns/health/check", [](const RecordedRequest&) { return Reply::text(200, "hello"); });
        *store::config_store().lock_blocking() = Json::object();
    }

    std::filesystem::path ini_path() const { return scratch_.path() / "appdata/com.plovin.client/config/config.ini"; }

    // All five default hosts are the one local server, so selection can succeed without leaving
    // the machine. No handler is registered for /pl/config.json.
    services::host::HostSelectionConfig hosts() const {
        const std::string h = "localhost:" + std::to_string(healthy_->port());
        return {ServerHostMap{h, h, h, h, h}, healthy_->url("/pl/config.json"), 5s, 5s};
    }

    // Two results are nested: the outer one tells whether the task ran, the inner one whether the
    // load succeeded. An outer error gets the prefix "task failed: " so that a test's output tells
    // them apart.
    std::expected<void, std::string> load() {
        auto r = runtime::block_on(bootstrap::config_ini_load(hosts()));
        if (!r) return std::unexpected("task failed: " + r.error());
        return *r;
    }

    // Copies under the lock, which is released when the statement ends; a test can then inspect
    // the values without holding it.
    static Json store_copy() { return *store::config_store().lock_blocking(); }

    ScratchDir scratch_;
    // Must stay below scratch_, whose path it uses. Destruction runs in reverse, so the variable
    // is restored before the folder goes.
    ScopedEnv appdata_{"PLOVIN_APPDATA", scratch_ / "appdata"};
    std::unique_ptr<ScopedEnv> ca_;
    std::unique_ptr<TestHttpServer> healthy_;
};

TEST_F(ConfigIniTest, NoFileGivesTheDefaultsAndCreatesTheFile) {
    ASSERT_TRUE(load());
    const Json s = store_copy();
    const std::string h = "localhost:" + std::to_string(healthy_->port());
    EXPECT_EQ(s["channel"], "qztdefault");
    EXPECT_EQ(s["setup_name"], "Plovin_qztdefault_1.0.0.400@13rzk@.exe");
    EXPECT_EQ(s["published_state"], "1");
    EXPECT_EQ(s["update_product_name"], "Plovin");
    // Only the type is checked, as the value depends on the machine.
    EXPECT_TRUE(s["mac"].is_string());
    EXPECT_EQ(store::store_get_host_map(s), (ServerHostMap{h, h, h, h, h}));
    EXPECT_EQ(store::store_get_client_version(s), bootstrap::app_version);
    // The keys go into the store in this order.
    std::vector<std::string> keys;
    for (const auto& [k, _] : s.items()) keys.push_back(k);
    // Relies on Json keeping insertion order; with sorted keys, client_version would come second.
    EXPECT_EQ(keys, (std::vector<std::string>{"channel", "setup_name", "published_state", "update_product_name", "mac",
                                              "host_map", "client_version"}));

    // The selected hosts, the setup name and the version reach the store but not the file: only
    // these two defaults are written.
    EXPECT_EQ(slurp(ini_path()), "[static]\r\nchannel=qztdefault\r\nupdate_product_name=Plovin\r\n");
}

TEST_F(ConfigIniTest, GivenHostsAreStoredWithoutAnyRequest) {
    spit(ini_path(), std::string("[static]\r\n") + all_hosts);
    ASSERT_TRUE(load());
    EXPECT_EQ(store::store_get_host_map(store_copy()),
              (ServerHostMap{"web.ini", "api.ini", "page.ini", "pipe.ini", "pay.ini"}));
    // With all five hosts given, not even the health check is asked.
    EXPECT_TRUE(healthy_->requests().empty());
}

// The path stands in its debug form once: quoted, with backslashes and
// quotes escaped, and not quoted a second time.
TEST_F(ConfigIniTest, LogLineShowsThePathInItsDebugForm) {
    // One folder name, app\data "x": on POSIX systems a backslash is an ordinary character in a
    // name. The expected line below shows it as app\\data \"x\".
    const std::string odd = scratch_ / "app\\data \"x\"";
    ScopedEnv appdata("PLOVIN_APPDATA", odd);
    spit(std::filesystem::path(odd) / "com.plovin.client/config/config.ini", std::string("[static]\r\n") + all_hosts);
    plovin::testing::LogLines log;
    ASSERT_TRUE(load());
    const std::string shown =
        R"(config_ini_path=")" + scratch_.str() + R"(/app\\data \"x\"/com.plovin.client/config/config.ini")";
    EXPECT_EQ(log.ending_with(" Plovin::bootstarp::config_ini: src/bootstrap/config_ini.cpp:N: " + shown).size(), 1U)
        << ::testing::PrintToString(log.lines());
}

TEST_F(ConfigIniTest, EncodingsReadAlikeAndAreRewrittenAsPlainUtf8) {
    const std::string text = std::string("[static]\r\nchannel=渠道\r\n") + all_hosts;
    // Writes the byte order mark, then each unit in the wanted order: "[" (0x5B) becomes 5B 00 in
    // little endian and 00 5B in big endian. One unit per character is enough because both Chinese
    // characters lie below U+10000 and need no surrogate pair.
    auto utf16 = [&](bool little) {
        std::u16string wide;
        for (char32_t c : std::u32string{U"[static]\r\nchannel=渠道\r\n"}) wide.push_back(static_cast<char16_t>(c));
        for (char c : std::string(all_hosts)) wide.push_back(static_cast<char16_t>(c));
        std::string bytes = little ? "\xFF\xFE" : "\xFE\xFF";
        for (char16_t c : wide) {
            const char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
            bytes += little ? std::string{lo, hi} : std::string{hi, lo};
        }
        return bytes;
    };
    const std::pair<const char*, std::string> cases[] = {
        {"utf-8", text},
        {"utf-8 with mark", "\xEF\xBB\xBF" + text},
        {"utf-16 le", utf16(true)},
        {"utf-16 be", utf16(false)},
    };
    for (const auto& [name, bytes] : cases) {
        spit(ini_path(), bytes);
        ASSERT_TRUE(load()) << name;
        EXPECT_EQ(store_copy()["channel"], "渠道") << name;
        const std::string written = slurp(ini_path());
        // The file has to begin with "[" itself, so a byte order mark carried over from the input
        // would fail here.
        EXPECT_TRUE(written.starts_with("[static]\r\nchannel=渠道\r\n")) << name << ": " << written;
    }
}

// A version needs exactly four parts. The first is dropped unread, so "x.1.2.3" gives {1, 2, 3};
// the other three must be plain numbers. An empty part ("1..2.3"), a letter or a sign gives
// app_version instead.
TEST_F(ConfigIniTest, ClientVersionRule) {
    const std::pair<const char*, ClientVersion> cases[] = {
        {"2.3.4.5", {3, 4, 5}},           {"1.0.0.400", {0, 0, 400}},     {"x.1.2.3", {1, 2, 3}},
        {"1.2.3", bootstrap::app_version}, {"1.2.3.4.5", bootstrap::app_version},
        {"1..2.3", bootstrap::app_version}, {"1.2.a.3", bootstrap::app_version},
        {"1.2.-3.4", bootstrap::app_version},
    };
    for (const auto& [text, want] : cases) {
        tools::IniDocument doc;
        tools::set_ini_value(doc, "static", "client_version", text);
        EXPECT_EQ(bootstrap::get_client_version(doc), want) << text;
    }
    EXPECT_EQ(bootstrap::get_client_version(tools::IniDocument{}), bootstrap::app_version);
    EXPECT_EQ(tools::client_version_text({3, 4, 5}), "1.3.4.5");
}

TEST_F(ConfigIniTest, RewriteDropsCommentsKeepsOtherKeysAndFillsEmptyDefaults) {
    // The empty channel must count as missing and get its default, while [app] and processName,
    // which the load does not fill in, must survive the rewrite.
    spit(ini_path(), std::string("; a comment\r\n[app]\r\nuse=1\r\n\r\n[static]\r\nchannel=\r\nprocessName=game.exe\r\n") +
                         all_hosts + "setup_name=My Setup.exe\r\n");
    ASSERT_TRUE(load());
    const Json s = store_copy();
    EXPECT_EQ(s["channel"], "qztdefault");
    EXPECT_EQ(s["setup_name"], "My Setup.exe");
    auto doc = tools::ini_load_file(ini_path());
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(*doc->get("app", "use"), "1");
    EXPECT_EQ(*doc->get("static", "processName"), "game.exe");
    EXPECT_EQ(*doc->get("static", "channel"), "qztdefault");
    EXPECT_EQ(*doc->get("static", "update_product_name"), "Plovin");
    EXPECT_EQ(slurp(ini_path()).find(';'), std::string::npos);
}

// The load still succeeds in both cases, but the file must keep its exact bytes. In the first, C3
// opens a two-byte UTF-8 sequence and 28 cannot continue it; in the second, the section header
// lacks its closing bracket.
TEST_F(ConfigIniTest, WhatCannotBeReadAsItWasIsNeverRewritten) {
    const std::pair<const char*, std::string> cases[] = {
        {"bytes that are not UTF-8", std::string("[static]\r\nchannel=\xC3\x28\r\n") + all_hosts},
        {"not INI text", std::string("[static\r\n") + all_hosts},
    };
    for (const auto& [name, bytes] : cases) {
        spit(ini_path(), bytes);
        ASSERT_TRUE(load()) << name;
        EXPECT_EQ(slurp(ini_path()), bytes) << name;
    }
}

// In place of config.ini something that is no regular file: the run takes
// the defaults, never waits on it and never writes it.
TEST_F(ConfigIniTest, WhatIsNoRegularFileCountsAsUnreadable) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        std::filesystem::file_type kind;  // what stays at the path
    };
    // Two of these would hang a plain read: opening a FIFO for reading waits for a writer, and
    // /dev/zero has no end. The dangling link shows that the load does not create the link's
    // target in place of the link.
    const Case cases[] = {
        {"folder", [](const auto& p) { std::filesystem::create_directory(p); }, std::filesystem::file_type::directory},
        {"fifo", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, std::filesystem::file_type::fifo},
        {"link to a device", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
         std::filesystem::file_type::symlink},
        {"dangling link", [](const auto& p) { std::filesystem::create_symlink("nowhere.ini", p); },
         std::filesystem::file_type::symlink},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes a link itself, not what it points to. The parent folder is made again because
        // the first round starts without one.
        std::filesystem::remove_all(ini_path());
        std::filesystem::create_directories(ini_path().parent_path());
        c.make(ini_path());
        // A new capture in each round, so the warning found below comes from this round's load.
        log::Capture capture;
        ASSERT_TRUE(load());
        // symlink_status does not follow links, so a link that was replaced by a regular file
        // would show up here.
        EXPECT_EQ(std::filesystem::symlink_status(ini_path()).type(), c.kind);
        EXPECT_FALSE(std::filesystem::exists(ini_path().string() + ".tmp"));
        // This local shares its name with the namespace, yet store::config_store() below still
        // compiles: lookup of a name before "::" ignores variables.
        const Json store = store_copy();
        EXPECT_EQ(store.value("channel", ""), "qztdefault");
        EXPECT_EQ(store.value("update_product_name", ""), "Plovin");
        const auto warned = std::ranges::any_of(capture.records(), [](const log::Record& r) {
            return r.level == log::Level::warn && r.message.starts_with("config.ini unreadable, defaults used: ");
        });
        EXPECT_TRUE(warned);
        *store::config_store().lock_blocking() = Json::object();
    }
}

TEST_F(ConfigIniTest, HostSelectionFailureStoresAndWritesNothing) {
    const std::string bytes = "[static]\r\nchannel=mine\r\nweb_host=web.ini\r\n";
    spit(ini_path(), bytes);
    auto failing = hosts();
    // web_host comes from the file, but the other four hosts are left to defaults on port 1, where
    // no server is expected to answer.
    failing.defaults = ServerHostMap{"", "localhost:1", "localhost:1", "localhost:1", "localhost:1"};
    auto r = runtime::block_on(bootstrap::config_ini_load(failing));
    // The task itself must finish; the failure is expected in the inner result, with a message.
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_FALSE(r->error().empty());
    // Even channel=mine, which was read without trouble, is not stored: a failed host selection
    // leaves neither a half-filled store nor a rewritten file.
    EXPECT_EQ(store_copy(), Json::object());
    EXPECT_EQ(slurp(ini_path()), bytes);
}

}  // namespace
