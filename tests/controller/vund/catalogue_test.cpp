// The title list and game details against the stand-in product service,
// which enciphers them with the test pass phrase; the cache folder lives in
// a scratch folder.
#include "controller/vund/catalogue.hpp"

#include "platform/network.hpp"
#include "runtime/log.hpp"
#include "static_config/vund_cache.hpp"
#include "store/config_store.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/stand_in_service.hpp"
#include "tools/crypto.hpp"
#include "tools/record.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace plovin::controller::vund {
namespace {

namespace fs = std::filesystem;
using plovin::testing::ScopedEnv;
using plovin::testing::ScratchDir;
using plovin::testing::slurp;
using plovin::testing::spit;
using plovin::testing::StandInService;

// The fixture puts this in the environment, sealed() enciphers with it and start() hands it to the
// service by default, so the program, the service and the expected cache texts agree unless a test
// passes another phrase to start().
constexpr const char* kPassphrase = "catalo2026";
constexpr const char* kVersion = "2026.12.1";
// Serves as the request target to count and as the path that offer() and info_text() put into
// addresses, hence the leading slash. The matching fixture is the same path without the slash and
// with .plain added.
const std::string kListPath = std::string("/static/game/title_list_") + kVersion + ".txt";

// The path must not begin with a slash: joining an absolute path would drop the fixtures folder in
// front of it.
std::string fixture(const std::string& relative) { return slurp(StandInService::default_fixtures() / relative); }
Json fixture_json(const std::string& relative) { return Json::parse(fixture(relative)); }
// Tests compare cache files with this result byte for byte, which relies on the same text and
// phrase giving the same ciphertext on each call.
std::string sealed(const std::string& plain) { return tools::encrypt_server_text(plain, kPassphrase).value(); }
// JSON text with a value nested past the reader's bound and a key after it.
std::string deep_json() { return R"({"x":)" + std::string(100'000, '[') + std::string(100'000, ']') + R"(,"y":1})"; }
Json success(Json data) { return Json{{"success", true}, {"msg", "成功"}, {"data", std::move(data)}}; }

// The answer as the page would get it: the InvokeResult, or the error text.
Json shown(const CatalogueResult& r) {
    // An error becomes a plain JSON string and a success an object, so one comparison tells both
    // the kind of answer and its content.
    if (!r) return Json(r.error());
    return tools::write_record(*r);
}

// Each test gets its own scratch folder, environment and rename counter, but no service until it
// calls start(). Texts that the service must encipher go into the overlay before that call; the
// JSON version reply may be rewritten afterwards through offer().
class Catalogue : public ::testing::Test {
protected:
    // The base folder of the cache is taken from dir_, which works because dir_ is declared, and
    // so built, before local_.
    Catalogue()
        : local_("PLOVIN_LOCALAPPDATA", dir_.str() + "/local"), passphrase_("PLOVIN_SERVER_TEXT_PASSPHRASE", kPassphrase) {
        // The real rename, counted: the list's cache write runs after the answer.
        static_config::set_cache_rename([this](const fs::path& from, const fs::path& to) {
            // With the error_code form a failed rename gives false to the cache writer instead of
            // throwing on its thread.
            std::error_code ec;
            fs::rename(from, to, ec);
            // The count goes up after the rename, so a waiter that sees the new number can already
            // read the renamed file.
            std::lock_guard lock(renames_mutex_);
            ++renames_;
            renamed_.notify_all();
            return !ec;
        });
    }
    ~Catalogue() override {
        // The hook reaches this object through its captured pointer, so it is taken out before the
        // members go. The config store is shared by the whole process and is emptied so that the
        // next test does not inherit the hosts.
        static_config::set_cache_rename({});
        *store::config_store().lock_blocking() = Json::object();
    }

    // Starts the service with the overlay as written so far (enciphered
    // files are made at its start) and points the program at it.
    void start(const std::string& service_passphrase = kPassphrase) {
        // This phrase holds just while the service starts and enciphers its files. Afterwards the
        // fixture's own phrase applies again, which is how a test can make the service and the
        // program disagree.
        ScopedEnv env("PLOVIN_SERVER_TEXT_PASSPHRASE", service_passphrase);
        // A test that wrote nothing to the overlay has no such folder yet.
        fs::create_directories(overlay());
        auto s = StandInService::start(StandInService::default_fixtures(), 0, overlay());
        ASSERT_TRUE(s) << s.error();
        service_ = std::move(*s);
        // The certificate file is known once the service runs, so this variable is set here and
        // not in the constructor.
        ca_.emplace("PLOVIN_CA_FILE", service_->ca_file().string());
        use_host(service_->host());
    }
    // A port nobody listens on: every request is refused at once.
    static void refuse_requests() {
        // The service keeps running and keeps its request log; just the program's hosts are turned
        // away from it.
        const auto port = platform::find_free_port();
        ASSERT_TRUE(port);
        use_host("127.0.0.1:" + std::to_string(*port));
    }
    static void use_host(const std::string& host) {
        // The lock is held across the reset and the new map, so no other holder of the lock can
        // see the store without hosts in between.
        auto store = store::config_store().lock_blocking();
        *store = Json::object();
        // All five hosts get the same address, so version, list and detail requests land in one
        // log.
        store::store_set(*store, "host_map", Json{{"web_host", host}, {"api_host", host}, {"page_host", host},
                                                  {"msgpipe_host", host}, {"paysuccess_host", host}});
    }

    // Waits until `n` cache files in all have been renamed into place.
    bool renamed(int n) {
        // The number is a running total since the fixture was built, not since the last wait: with
        // two files per list download, the third download is waited for with 6. If the total is
        // already reached this returns at once; after 30 seconds it gives false.
        std::unique_lock lock(renames_mutex_);
        return renamed_.wait_for(lock, std::chrono::seconds(30), [&] { return renames_ >= n; });
    }

    fs::path overlay() const { return dir_.path() / "overlay"; }
    // The fixture does not create this folder, so a test that finds it absent knows that nothing
    // was stored.
    fs::path cache() const { return dir_.path() / "local" / "com.plovin.client" / "temp_cache" / "xgq"; }
    std::string cached(const std::string& name) const { return slurp(cache() / name); }

    // The version reply naming `version` and the list at `path` of the service.
    void offer(const std::string& version, const std::string& path) const {
        // The port mark is left in the reply for the service to fill in. The address the program
        // then stores must equal the one info_text() builds with url(), or pair_holds() would not
        // match.
        const Json reply{{"success", true},
                         {"code", 200},
                         {"result", {{"version", version}, {"staticFileUrl", "https://localhost:{{PORT}}" + path}}}};
        spit(overlay() / "anon/game/list/version.json", reply.dump());
    }
    std::string info_text(const std::string& version, const std::string& path) const {
        return tools::title_list_info_text({service_->url(path), version});
    }

    // The outer value() unwraps what block_on returns. An error of the command itself stays inside
    // the CatalogueResult for shown() to turn into text.
    CatalogueResult title_list() { return runtime::block_on(vund_get_title_list(app_)).value(); }
    CatalogueResult detail(std::int32_t id) { return runtime::block_on(vund_get_game_detail(id, app_)).value(); }

    // Waits until the cache pair holds `version` (the write runs after the answer).
    bool pair_holds(const std::string& version, const std::string& path) const {
        const std::string want = info_text(version, path);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            // Just the info file is compared. Callers read the value file right afterwards, so
            // they rely on it being in place by the time the info file names the new version.
            if (fs::exists(cache() / "title_list_info.txt") && cached("title_list_info.txt") == want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Logged requests whose target starts with `prefix`.
    std::size_t requests(const std::string& prefix) const {
        std::size_t n = 0;
        // Each match adds one. A prefix without a query counts the requests for all ids together,
        // while one ending in gameId=1024 picks out a single game.
        for (const auto& r : service_->requests()) n += r.at("target").get<std::string>().starts_with(prefix);
        return n;
    }

    // Declared first and so destroyed last: the folder outlives the service and the settings that
    // point into it.
    ScratchDir dir_;
    ScopedEnv local_, passphrase_;
    std::optional<ScopedEnv> ca_;
    std::unique_ptr<StandInService> service_;
    services::app::AppHandle app_{"main"};
    // Guards renames_, since the cache write may run on another thread than the test.
    std::mutex renames_mutex_;
    std::condition_variable renamed_;
    int renames_ = 0;
};

const Json& fixture_list() {
    // Parsed at the first call and shared by later ones; callers get a const reference and copy it
    // when they wrap it in success().
    static const Json list = fixture_json("static/game/title_list_2026.12.1.txt.plain");
    return list;
}

TEST_F(Catalogue, FirstRunDownloadsAnswersAndStoresBothFiles) {
    start();
    EXPECT_EQ(shown(title_list()).dump(), success(fixture_list()).dump());  // key order too
    EXPECT_EQ(requests("/anon/game/list/version"), 1u);
    EXPECT_EQ(requests(kListPath), 1u);
    // The write runs after the answer, so reading the value file without this wait could find it
    // missing.
    ASSERT_TRUE(pair_holds(kVersion, kListPath));
    EXPECT_EQ(cached("title_list_value.txt"), sealed(fixture("static/game/title_list_2026.12.1.txt.plain")))
        << "the text is stored as downloaded, still enciphered";
}

TEST_F(Catalogue, SameVersionAnswersFromTheCacheWithoutADownload) {
    start();
    const Json first = shown(title_list());
    // Without the wait a following call could still find no pair and download again, and the count
    // of one below would not hold.
    ASSERT_TRUE(pair_holds(kVersion, kListPath));
    const auto value_before = cached("title_list_value.txt");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(shown(title_list()).dump(), first.dump());
    // One request from the first call and three from the loop: the version is asked for even when
    // the list comes from the cache.
    EXPECT_EQ(requests("/anon/game/list/version"), 4u);
    EXPECT_EQ(requests(kListPath), 1u) << "no download while the version holds";
    EXPECT_EQ(cached("title_list_value.txt"), value_before);
}

TEST_F(Catalogue, NewVersionIsDownloadedFromItsUrlAndReplacesThePair) {
    const Json second_list{{"total", 1}, {"list", Json::array({Json{{"gameId", 7}, {"gameName", "新作"}}})}};
    // Must come before start(), which enciphers the file. The version reply naming it follows
    // later, so that the first call still gets the old list.
    spit(overlay() / "static/game/next.txt.plain", second_list.dump());
    start();
    ASSERT_TRUE(shown(title_list()).at("success").get<bool>());
    ASSERT_TRUE(pair_holds(kVersion, kListPath));

    offer("2027.1.1", "/static/game/next.txt");
    EXPECT_EQ(shown(title_list()).dump(), success(second_list).dump());
    EXPECT_EQ(requests("/static/game/next.txt"), 1u);
    ASSERT_TRUE(pair_holds("2027.1.1", "/static/game/next.txt"));
    EXPECT_EQ(cached("title_list_value.txt"), sealed(second_list.dump()));
}

// A cached list that is not the list any more is downloaded again and the
// pair mended, with no error reaching the page.
TEST_F(Catalogue, UnusableCachedListIsDownloadedAgainAndMended) {
    struct Case {
        const char* name;
        std::optional<std::string> info;  // nullopt: the file is missing
        std::optional<std::string> value;
    };
    start();
    const std::string good_info = info_text(kVersion, kListPath);
    // Each case spoils one file and leaves the other good, so a failure points at the check for
    // that file. The nested text and the trailing NUL decipher correctly and must be turned down
    // by the JSON reading.
    const Case cases[] = {
        {"value not base64", good_info, std::string("@@not base64@@")},
        {"value deciphers to no JSON", good_info, sealed("{\"list\":[")},
        {"value deciphers to deep JSON", good_info, sealed(deep_json())},
        {"value deciphers to JSON and a NUL", good_info, sealed(fixture_list().dump() + std::string(1, '\0') + "x")},
        {"value empty", good_info, std::string()},
        {"value not UTF-8", good_info, std::string("\xff\xfe")},
        {"value missing", good_info, std::nullopt},
        {"value of another pass phrase", good_info,
         tools::encrypt_server_text(fixture_list().dump(), "otherp1234").value()},
        {"info not JSON", std::string("{\"url\":"), sealed(fixture_list().dump())},
        {"info missing", std::nullopt, sealed(fixture_list().dump())},
    };
    std::size_t downloads = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code removed;
        // Starts each case from an empty folder, so that a missing file is really missing and not
        // left by the case before. If removal fails, the leftover names and the rename count go
        // into the message.
        fs::remove_all(cache(), removed);
        if (removed) {
            std::string left;
            for (const auto& e : fs::directory_iterator(cache())) left += e.path().filename().string() + " ";
            FAIL() << removed.message() << ": " << left << " renames " << renames_;
        }
        if (c.info) spit(cache() / "title_list_info.txt", *c.info);
        if (c.value) spit(cache() / "title_list_value.txt", *c.value);
        EXPECT_EQ(shown(title_list()).dump(), success(fixture_list()).dump());
        // The expected count rises by one per case: exactly one download mends the pair, whichever
        // file was bad.
        EXPECT_EQ(requests(kListPath), ++downloads);
        // Also keeps the cases apart: once the total is reached, no rename of this case can drop a
        // file into the folder after the next case has cleared it.
        ASSERT_TRUE(renamed(static_cast<int>(2 * downloads))) << "the pair is written";
        EXPECT_EQ(cached("title_list_info.txt"), good_info);
        EXPECT_EQ(cached("title_list_value.txt"), sealed(fixture("static/game/title_list_2026.12.1.txt.plain")));
    }
}

TEST_F(Catalogue, VersionRepliesWithoutTextsAreRefused) {
    struct Case {
        const char* name;
        Json result;
    };
    // The replies are well-formed JSON with unusable content. The last case sends result as null;
    // it does not leave the key out.
    const Case cases[] = {
        {"version a number", {{"version", 3}, {"staticFileUrl", "https://localhost/x"}}},
        {"no staticFileUrl", {{"version", "3"}}},
        {"url null", {{"version", "3"}, {"staticFileUrl", nullptr}}},
        {"no result", nullptr},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        spit(overlay() / "anon/game/list/version.json", Json{{"success", true}, {"result", c.result}}.dump());
        EXPECT_EQ(shown(title_list()), "数据解析失败");
    }
    // Four cases give four requests in all, against the several attempts made when a request
    // itself fails.
    EXPECT_EQ(requests("/anon/game/list/version"), std::size(cases)) << "a readable reply is not retried";
    EXPECT_FALSE(fs::exists(cache()));
}

// A missing info file counts as an empty version, which equals the empty version offered here. The
// match alone is not enough: the first call has no value file and downloads, the second finds one
// and does not.
TEST_F(Catalogue, EmptyVersionWithoutCacheConsultsTheValueFileThenDownloads) {
    start();
    offer("", kListPath);
    EXPECT_EQ(shown(title_list()).dump(), success(fixture_list()).dump());
    EXPECT_EQ(requests(kListPath), 1u);
    // Both renames must be over before the info file is removed, or the late write would put it
    // back.
    ASSERT_TRUE(renamed(2));
    // With the value file present the empty default version matches it.
    fs::remove(cache() / "title_list_info.txt");
    ASSERT_TRUE(fs::exists(cache() / "title_list_value.txt"));
    EXPECT_EQ(shown(title_list()).dump(), success(fixture_list()).dump());
    EXPECT_EQ(requests(kListPath), 1u);
}

TEST_F(Catalogue, ADownloadedListThatIsNoJsonFailsAndLeavesThePair) {
    spit(overlay() / "static/game/broken.txt.plain", "this is not JSON");
    start();
    ASSERT_TRUE(shown(title_list()).at("success").get<bool>());
    ASSERT_TRUE(pair_holds(kVersion, kListPath));
    const auto info = cached("title_list_info.txt");
    const auto value = cached("title_list_value.txt");

    // The download succeeds and the text deciphers, so the error is the one for unusable content,
    // not the one for a failed request.
    offer("2027.2.2", "/static/game/broken.txt");
    EXPECT_EQ(shown(title_list()), "获取失败");
    // A failing download: a missing file is asked three times.
    offer("2027.3.3", "/static/game/missing.txt");
    // Opened after the broken list was handled, so the retry lines checked below belong to the
    // missing file alone.
    log::Capture capture;
    EXPECT_EQ(shown(title_list()), "接口请求失败");
    // The first attempt plus two retries, which is why the second retry is logged and a third is
    // not.
    EXPECT_EQ(requests("/static/game/missing.txt"), 3u);
    EXPECT_TRUE(capture.contains(log::Level::info, "Plovin::tools::utils", "开始第2次重试"));
    EXPECT_FALSE(capture.contains(log::Level::info, "Plovin::tools::utils", "开始第3次重试"));

    // Nothing is written after an answer that failed.
    offer(kVersion, kListPath);
    // Offering the first version again shows that the pair survived both failures: it answers, and
    // the download count for its path stays at one.
    EXPECT_EQ(shown(title_list()).dump(), success(fixture_list()).dump());
    EXPECT_EQ(cached("title_list_info.txt"), info);
    EXPECT_EQ(cached("title_list_value.txt"), value);
    EXPECT_EQ(requests(kListPath), 1u);
}

// The write's rename never happens (the program ended before it): the old
// pair stays whole and answers later calls for its version.
TEST_F(Catalogue, ARenameThatNeverHappenedLeavesTheOldPairReadable) {
    const Json next{{"list", Json::array({"next"})}};
    spit(overlay() / "static/game/next.txt.plain", next.dump());
    start();
    ASSERT_TRUE(shown(title_list()).at("success").get<bool>());
    ASSERT_TRUE(pair_holds(kVersion, kListPath));

    std::mutex m;
    std::condition_variable cv;
    int renames = 0;
    // Reports failure without touching a file, and replaces the fixture's counting hook. It
    // captures locals by reference, so it has to be taken out again before this test ends.
    static_config::set_cache_rename([&](const fs::path&, const fs::path&) {
        std::lock_guard lock(m);
        ++renames;
        cv.notify_all();
        return false;
    });
    offer("2027.1.1", "/static/game/next.txt");
    // The page still gets the new list, because the answer does not depend on the write
    // succeeding.
    EXPECT_EQ(shown(title_list()).dump(), success(next).dump());
    {
        std::unique_lock lock(m);
        // Makes sure the write has really reached its rename; otherwise the old pair might be
        // intact merely because nothing was tried yet.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return renames > 0; }));
    }
    // The write stops at its first failed rename: wait for the blocking
    // pool to finish it before the rename comes back.
    runtime::block_on(runtime::spawn_blocking([] {})).value();
    static_config::set_cache_rename({});

    // The old version matches the old info file again, so an unchanged download count proves that
    // both old files can still be read together.
    offer(kVersion, kListPath);
    EXPECT_EQ(shown(title_list()).dump(), success(fixture_list()).dump());
    EXPECT_EQ(requests(kListPath), 1u) << "the old pair answered";
    EXPECT_EQ(cached("title_list_info.txt"), info_text(kVersion, kListPath));
}

TEST_F(Catalogue, OverlappingCallsAllAnswerAndLeaveOneWholePair) {
    start();
    std::vector<runtime::JoinHandle<CatalogueResult>> calls;
    // All twelve are started before the first is joined, so they can overlap in the version
    // request, the download and the write.
    for (int i = 0; i < 12; ++i) calls.push_back(runtime::spawn(vund_get_title_list(app_)));
    for (auto& c : calls) EXPECT_EQ(shown(c.join_blocking().value()).dump(), success(fixture_list()).dump());
    // Each call downloaded or found a whole pair; every write ends.
    const auto downloads = static_cast<int>(requests(kListPath));
    // How many calls download depends on timing, so just the lower bound is fixed. The waits that
    // follow are computed from the real number: three downloads, for example, mean six renames.
    EXPECT_GE(downloads, 1);
    // Waiting for the last rename keeps the two reads below from falling between one call's files
    // and another's.
    ASSERT_TRUE(renamed(2 * downloads));
    EXPECT_EQ(cached("title_list_info.txt"), info_text(kVersion, kListPath));
    EXPECT_EQ(cached("title_list_value.txt"), sealed(fixture("static/game/title_list_2026.12.1.txt.plain")));
}

// --- game details ---

struct DetailCase {
    const char* name;
    std::int32_t id;
};
// The test library finds this by argument lookup and prints the case by its name instead of its
// raw bytes.
void PrintTo(const DetailCase& c, std::ostream* os) { *os << c.name; }

// Adds the parameter to the same fixture, so start(), detail() and the request counts work as in
// the other tests.
class CatalogueDetail : public Catalogue, public ::testing::WithParamInterface<DetailCase> {};

TEST_P(CatalogueDetail, FirstCallAsksAndStoresLaterCallsUseTheFile) {
    const auto& c = GetParam();
    start();
    const std::string plain = fixture("anon/game/detail/by/gameid/" + std::to_string(c.id) + ".plain");
    const std::string file = "game_detail_" + std::to_string(c.id) + ".txt";
    // Unlike the list, no wait follows: the file is read straight after the answer, so the test
    // also requires the detail to be stored before the call returns.
    EXPECT_EQ(shown(detail(c.id)).dump(), success(Json::parse(plain)).dump());
    EXPECT_EQ(requests("/anon/game/detail/by/gameid?gameId=" + std::to_string(c.id)), 1u);
    // The service breaks the text into lines; the file holds it without them.
    EXPECT_EQ(cached(file), sealed(plain));

    for (int i = 0; i < 3; ++i) EXPECT_EQ(shown(detail(c.id)).dump(), success(Json::parse(plain)).dump());
    // The prefix has no id, so a request for any other game would show up here too.
    EXPECT_EQ(requests("/anon/game/detail/by/gameid"), 1u) << "later calls make no request";
    EXPECT_EQ(cached(file), sealed(plain));
}

// The names given to the cases contain spaces, which test names may not, so the suffix is made
// from the sign of the id. It stays unique as long as there is one id of each sign.
INSTANTIATE_TEST_SUITE_P(Ids, CatalogueDetail,
                         ::testing::Values(DetailCase{"positive id", 1024}, DetailCase{"negative id", -7}),
                         [](const auto& info) { return info.param.id < 0 ? std::string("negative") : std::string("positive"); });

TEST_F(Catalogue, UnusableCachedDetailIsAskedAgainAndMended) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"not base64", "@@@"},
        {"deciphers to no JSON", sealed("{\"gameId\":")},
        {"deciphers to deep JSON", sealed(deep_json())},
        {"deciphers to JSON and a NUL", sealed(R"({"gameId":2048})" + std::string(1, '\0'))},
        {"empty", ""},
        {"not UTF-8", "\xc3\x28"},
        {"of another pass phrase", tools::encrypt_server_text("{}", "otherp1234").value()},
    };
    start();
    const std::string plain = fixture("anon/game/detail/by/gameid/2048.plain");
    std::size_t asked = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the good file that the previous case left behind, so each round starts from a
        // bad one.
        spit(cache() / "game_detail_2048.txt", c.text);
        EXPECT_EQ(shown(detail(2048)).dump(), success(Json::parse(plain)).dump());
        // A running total again: the seventh case expects seven requests, one for each mended
        // file.
        EXPECT_EQ(requests("/anon/game/detail/by/gameid?gameId=2048"), ++asked);
        EXPECT_EQ(cached("game_detail_2048.txt"), sealed(plain));
    }
}

TEST_F(Catalogue, DetailRepliesThatCannotBeUsed) {
    struct Case {
        const char* name;
        std::int32_t id;
        std::optional<std::string> reply;  // the overlay's answer; nullopt: no such game
        const char* error;
    };
    // The first six replies have no text to decipher and fail as unreadable data. The last has a
    // text that deciphers properly but is no JSON, and so gets the other error. Each case has its
    // own id, which keeps the request counts apart.
    const Case cases[] = {
        {"result null", 555, R"({"success":true,"result":null})", "数据解析失败"},
        {"no result", 556, R"({"success":true})", "数据解析失败"},
        {"result a number", 557, R"({"result":12})", "数据解析失败"},
        {"result an object", 558, R"({"result":{"a":1}})", "数据解析失败"},
        {"not an object", 559, R"(["result"])", "数据解析失败"},
        {"unknown game", 560, std::nullopt, "数据解析失败"},
        {"deciphers to no JSON", 561, Json{{"result", sealed("not JSON")}}.dump(), "获取失败"},
    };
    for (const auto& c : cases)
        if (c.reply) spit(overlay() / "anon/game/detail/by/gameid" / (std::to_string(c.id) + ".json"), *c.reply);
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shown(detail(c.id)), c.error);
        EXPECT_EQ(requests("/anon/game/detail/by/gameid?gameId=" + std::to_string(c.id)), 1u) << "not retried";
        // A stored failure would be taken for a cached detail by the next call.
        EXPECT_FALSE(fs::exists(cache() / ("game_detail_" + std::to_string(c.id) + ".txt")));
    }
}

// The service's texts under another pass phrase than the program's.
TEST_F(Catalogue, AWrongPassPhraseFailsWithoutStoringAnything) {
    // The program keeps the fixture's phrase, so replies arrive intact and fail at deciphering.
    start("wrongp9999");
    EXPECT_EQ(shown(title_list()), "获取失败");
    EXPECT_EQ(shown(detail(1024)), "获取失败");
    // A text that cannot be deciphered is not downloaded a second time.
    EXPECT_EQ(requests(kListPath), 1u);
    EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(Catalogue, UnreachableServiceFailsAfterFourAttemptsWithRetryLines) {
    start();
    // A cached list and no detail: the list is not answered from the cache.
    ASSERT_TRUE(shown(title_list()).at("success").get<bool>());
    // The pair has to be complete before the service goes away, so that the failure below cannot
    // be put down to an empty cache.
    ASSERT_TRUE(pair_holds(kVersion, kListPath));
    refuse_requests();

    struct Case {
        const char* name;
        std::function<CatalogueResult()> call;
        const char* target;  // of the error record
    };
    const Case cases[] = {
        {"title list", [&] { return title_list(); }, "Plovin::services::vund::get_title_list"},
        {"game detail", [&] { return detail(1024); }, "Plovin::services::vund::game_detail"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture per case, so the retry lines of the list cannot satisfy the checks for
        // the detail.
        log::Capture capture;
        EXPECT_EQ(shown(c.call()), "接口请求失败");
        // Refused connections do not reach the service's log, so the attempts are counted by retry
        // lines: one first attempt and three retries make four.
        for (const char* line : {"开始第1次重试", "开始第2次重试", "开始第3次重试"})
            EXPECT_TRUE(capture.contains(log::Level::info, "Plovin::tools::utils", line)) << line;
        EXPECT_FALSE(capture.contains(log::Level::info, "Plovin::tools::utils", "开始第4次重试"));
        EXPECT_TRUE(capture.contains(log::Level::error, c.target, "接口请求失败"));
    }
    EXPECT_FALSE(fs::exists(cache() / "game_detail_1024.txt"));
}

TEST_F(Catalogue, TheVersionRequestFailureNamesItsReason) {
    start();
    refuse_requests();
    log::Capture capture;
    EXPECT_EQ(shown(title_list()), "接口请求失败");
    bool found = false;
    for (const auto& r : capture.records("Plovin::services::vund::get_title_list")) {
        if (r.level == log::Level::error && r.field("msg") == "接口请求失败") {
            found = true;
            EXPECT_TRUE(r.field("reason").has_value() && r.field("reason")->starts_with("接口请求失败"))
                << r.text();
            // Checked before back(), which is undefined on an empty list.
            ASSERT_FALSE(r.spans.empty());
            EXPECT_EQ(r.spans.back().name, "get_title_list_info_by_server");
        }
    }
    // The checks in the loop run just for a matching record, so without this the test would pass
    // when no such record was logged.
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace plovin::controller::vund
