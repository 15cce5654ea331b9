// End to end under X: the real plovin (gtk shell) against the stand-in
// service, its main page downloading resources whose addresses a browser
// takes but a strict parser does not (a blank, brackets, a backslash, a
// non-ASCII letter), round after round and at once; cancelling one; and
// starting downloads of hostile addresses.
#include <gtest/gtest.h>

#include "main/child_process.hpp"
#include "support/page_script.hpp"
#include "support/plovin_run.hpp"
#include "support/served_run.hpp"
#include "support/scratch_dir.hpp"
#include "support/stand_in_service.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

namespace plovin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Served {
    const char* on_disk;    // below the service's res/ folder
    const char* given;      // the path after res/ as the page writes it
    const char* requested;  // the request target the service must see
    const char* file;       // the downloaded file's name
};

const Served kServed[] = {
    {"a b.zip", "a b.zip", "/res/a%20b.zip", "a%20b.zip"},
    {"[x]|y^z.zip", "[x]|y^z.zip", "/res/%5Bx%5D%7Cy%5Ez.zip", "%5Bx%5D%7Cy%5Ez.zip"},
    {"sub/c.zip", "sub\\c.zip", "/res/sub/c.zip", "c.zip"},
    {"\xe5\x9b\xbe 1.zip", "\xe5\x9b\xbe 1.zip", "/res/%E5%9B%BE%201.zip", "%E5%9B%BE%201.zip"},
    {"q.zip", "q.zip?v=1&w=a b'", "/res/q.zip?v=1&w=a%20b%27", "q.zip"},
};

std::string contents(const std::string& name) { return "the bytes of " + name + std::string(3000, '.'); }

class ResourceEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
        for (const auto& s : kServed) spit(overlay.path() / "res" / s.on_disk, contents(s.on_disk));
        std::string slow(64 * 1024, '\0');
        for (std::size_t i = 0; i < slow.size(); ++i) slow[i] = static_cast<char>('a' + i % 26);
        spit(overlay.path() / "res" / "slow b.bin", slow);
        auto started = StandInService::start(StandInService::default_fixtures(), 0, overlay.path());
        ASSERT_TRUE(started) << started.error();
        service = std::move(*started);
        run.emplace(run_options(*service, home.path() / "control.sock"));
        ASSERT_TRUE(run->start());
        ASSERT_TRUE(run->wait_for_log("main window open success", 120s)) << diagnostics();
        ASSERT_TRUE(control.connect(home.path() / "control.sock", 30s));
        ASSERT_TRUE(control.eval("main", R"JS((function () {
          window.__res = [];
          window.plovin.listen('resource_download_status', e => window.__res.push(e.payload));
          return 1;
        })())JS")["ok"] == true);
    }

    std::string diagnostics() { return run ? "\noutput:\n" + run->output() + "\nlog:\n" + run->log_text() : ""; }
    std::string base() const { return "https://" + service->host() + "/res/"; }
    fs::path downloads() const { return run->app_data_dir() / "download"; }
    Json events_of(const std::string& link) {
        Json out = Json::array();
        for (const auto& e : control.eval_json("main", "window.__res"))
            if (e.value("link", "") == link) out.push_back(e);
        return out;
    }
    // Waits for a final event (1 or -2) of every link.
    bool wait_final(const std::vector<std::string>& links) {
        return wait_until(
            [&] {
                std::set<std::string> ended;
                for (const auto& e : control.eval_json("main", "window.__res"))
                    if (e.value("status", 0) == 1 || e.value("status", 0) == -2) ended.insert(e.value("link", ""));
                for (const auto& l : links)
                    if (!ended.contains(l)) return false;
                return true;
            },
            180s);
    }
    std::size_t requests_to(const std::string& target) const {
        std::size_t n = 0;
        for (const auto& r : service->requests()) n += r.value("target", "") == target;
        return n;
    }

    ScratchDir home;
    ScratchDir overlay;
    std::unique_ptr<StandInService> service;
    std::optional<PlovinRun> run;
    Control control;
};

TEST_F(ResourceEndToEnd, AddressesABrowserTakesAreRequestedInTheirWebFormAndComplete) {
    constexpr int rounds = 3;
    // Each round starts every download at once, under names of its own.
    std::vector<std::string> links;
    std::map<std::string, std::pair<const Served*, std::string>> expected;  // link -> (served, folder)
    for (int round = 0; round < rounds; ++round) {
        std::string body = "const starts = [];\n";
        for (std::size_t i = 0; i < std::size(kServed); ++i) {
            const std::string link = base() + kServed[i].given + (round == 0 ? "" : "#r" + std::to_string(round));
            const int id = round * 100 + static_cast<int>(i) + 1;
            const std::string name = "R" + std::to_string(round);
            body += "starts.push(call('resource_download', { params: { path: " + Json(link).dump() +
                    ", name: '" + name + "', id: " + std::to_string(id) + " } }));\n";
            links.push_back(link);
            expected[link] = {&kServed[i], name + "-" + std::to_string(id)};
        }
        body += "return await Promise.all(starts);";
        auto replies = run_page_script(control, "main", body);
        ASSERT_TRUE(replies) << replies.error() << diagnostics();
        for (const auto& r : *replies) EXPECT_EQ(r, (Json{{"ok", {{"success", true}, {"msg", "成功"}, {"data", nullptr}}}}));
    }
    ASSERT_TRUE(wait_final(links)) << control.eval_json("main", "window.__res").dump() << diagnostics();

    for (const auto& [link, want] : expected) {
        SCOPED_TRACE(link);
        const auto& [served, folder] = want;
        const Json mine = events_of(link);
        ASSERT_FALSE(mine.empty());
        const fs::path file = downloads() / folder / served->file;
        EXPECT_EQ(mine.back(), (Json{{"status", 1}, {"link", link}, {"full_path", file.string()}}));
        for (std::size_t k = 0; k + 1 < mine.size(); ++k) EXPECT_EQ(mine[k]["status"], 2) << mine.dump();
        EXPECT_EQ(slurp(file), contents(served->on_disk));
    }
    // Each asked for in its web form, once a round (the fragment stays here).
    for (const auto& s : kServed) EXPECT_EQ(requests_to(s.requested), static_cast<std::size_t>(rounds)) << s.requested;
    EXPECT_TRUE(run->running());
}

// A cancel: -1 at once, -2 when the task gives up, one request, no file.
TEST_F(ResourceEndToEnd, ACancelledDownloadHearsMinusOneThenMinusTwo) {
    const std::string link = base() + "slow b.bin?standin_piece_bytes=1024&standin_pause_ms=150";
    auto started = run_page_script(control, "main",
                                   "return await call('resource_download', { params: { path: " + Json(link).dump() +
                                       ", name: 'Slow', id: 7 } });");
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(wait_until([&] { return !events_of(link).empty(); }, 120s)) << diagnostics();
    auto cancelled = run_page_script(control, "main",
                                     "return await call('resource_cancel_download', { params: { path: " +
                                         Json(link).dump() + " } });");
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_EQ(*cancelled, (Json{{"ok", {{"success", true}, {"msg", "成功"}, {"data", nullptr}}}}));
    ASSERT_TRUE(wait_final({link})) << events_of(link).dump() << diagnostics();

    const fs::path file = downloads() / "Slow-7" / "slow%20b.bin";
    const Json mine = events_of(link);
    ASSERT_GE(mine.size(), 2u) << mine.dump();
    EXPECT_EQ(mine[mine.size() - 2], (Json{{"status", -1}, {"link", link}})) << mine.dump();
    EXPECT_EQ(mine.back(), (Json{{"status", -2}, {"link", link}, {"full_path", file.string()}})) << mine.dump();
    for (std::size_t k = 0; k + 2 < mine.size(); ++k) EXPECT_EQ(mine[k]["status"], 2) << mine.dump();
    std::size_t asked = 0;
    for (const auto& r : service->requests()) asked += r.value("target", "").starts_with("/res/slow%20b.bin");
    EXPECT_EQ(asked, 1u);
    EXPECT_FALSE(fs::exists(file));
    // A second cancel of the ended download says nothing more.
    auto again = run_page_script(control, "main",
                                 "return await call('resource_cancel_download', { params: { path: " + Json(link).dump() +
                                     " } });");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(events_of(link).size(), mine.size());
    EXPECT_TRUE(run->running());
}

// Hostile addresses, all at once: each is refused with its text, or runs
// and ends with -2, nothing lands outside the download folder, and the
// program goes on serving.
TEST_F(ResourceEndToEnd, HostileAddressesAreRefusedOrFailWithoutHarm) {
    const std::string b = base();
    struct Case {
        std::string path;
        const char* refused;  // nullptr: started, and ends with -2
    };
    const Case cases[] = {
        {b + "..", "分析extract_filename失败"},
        {b + "100%.zip", "分析extract_filename失败"},
        {"not an address", "分析extract_filename失败"},
        {"https://" + service->host(), "分析extract_filename失败"},
        {b + "..\\..\\..\\evil.zip", nullptr},  // a climb the service has nothing at
        {b + "a%2Fb.zip", nullptr},                      // one name, "/" inside it
        {b + "%00.zip", nullptr},
        {b + std::string("\x01\x7f nul\x00.zip", 11), nullptr},
        {b + std::string(3000, 'x') + ".zip", nullptr},
        {"javascript:alert(1)", nullptr},
        {"ftp://" + service->host() + "/res/a.zip", nullptr},
    };
    std::string body = "const starts = [];\n";
    for (std::size_t i = 0; i < std::size(cases); ++i)
        body += "starts.push(call('resource_download', { params: { path: " + Json(cases[i].path).dump() +
                ", name: 'H', id: " + std::to_string(i + 1) + " } }));\n";
    body += "return await Promise.all(starts);";
    auto replies = run_page_script(control, "main", body);
    ASSERT_TRUE(replies) << replies.error() << diagnostics();
    ASSERT_EQ(replies->size(), std::size(cases));
    std::vector<std::string> started;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].path.substr(0, 80));
        if (cases[i].refused) {
            EXPECT_EQ((*replies)[i], (Json{{"err", cases[i].refused}}));
        } else {
            EXPECT_EQ((*replies)[i], (Json{{"ok", {{"success", true}, {"msg", "成功"}, {"data", nullptr}}}}));
            started.push_back(cases[i].path);
        }
    }
    ASSERT_TRUE(wait_final(started)) << control.eval_json("main", "window.__res").dump() << diagnostics();
    for (const auto& link : started) {
        SCOPED_TRACE(link.substr(0, 80));
        const Json mine = events_of(link);
        ASSERT_FALSE(mine.empty());
        EXPECT_EQ(mine.back()["status"], -2) << mine.dump();
    }
    // No answer was a file: nothing was written, in the download folder or elsewhere.
    for (const auto& e : fs::recursive_directory_iterator(downloads())) EXPECT_FALSE(e.is_regular_file()) << e.path();
    for (const auto& e : fs::recursive_directory_iterator(run->dir()))
        EXPECT_NE(e.path().filename(), "evil.zip") << e.path();
    // And the program still serves: a good download after them completes.
    const std::string good = b + "a b.zip";
    auto last = run_page_script(control, "main",
                                "return await call('resource_download', { params: { path: " + Json(good).dump() +
                                    ", name: 'After', id: 1 } });");
    ASSERT_TRUE(last) << last.error();
    ASSERT_TRUE(wait_final({good})) << diagnostics();
    EXPECT_EQ(events_of(good).back()["status"], 1);
    EXPECT_TRUE(run->running());
}

}  // namespace
}  // namespace plovin::testing
