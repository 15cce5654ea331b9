// The cloud-game commands against the stand-in browser through the headless
// shell: the start and its first-message wait, the server, sends and stops.
#include "controller/cloud_game/cloud_game.hpp"

#include "main/child_process.hpp"
#include "runtime/log.hpp"
#include "services/cloud_game/browser.hpp"
#include "shell/headless.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "tools/process.hpp"

#include <boost/asio.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace plovin::controller::cloud_game {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plovin::testing::ScopedEnv;
using plovin::testing::ScratchDir;
using plovin::testing::wait_until;
using services::cloud_game::CloudGamePluginsState;
namespace app = services::app;

// The page already carries a query, so the port joins it as "&wsport=...". kOrigin is the same
// address without path and query, the form in which the server's record keeps it.
const std::string kPage = "https://cloud.example.test/play?room=1";
const std::string kOrigin = "https://cloud.example.test";

Json status(int s) { return Json{{"status", s}}; }

// A copy of the stand-in browser with a script of its own.
class Browser {
public:
    Browser(const fs::path& dir, const std::optional<Json>& script) : dir_(dir) {
        fs::create_directories(dir_);
        fs::copy_file(PLOVIN_BUILD_DIR "/devkit/plugins/browser/chrome", path(), fs::copy_options::overwrite_existing);
        if (script) std::ofstream(dir_ / "standin_script.json") << script->dump();
    }
    std::string path() const { return (dir_ / "chrome").string(); }

    // Reads the whole record again on each call, so callers can poll while the browser is still
    // writing. A record that does not exist yet gives an empty list, and an empty event name gives
    // the lines of every kind.
    std::vector<Json> lines(const std::string& event = "") const {
        std::vector<Json> out;
        std::ifstream in(dir_ / "standin_record.jsonl");
        std::string line;
        while (std::getline(in, line)) {
            // Parsing without exceptions lets a last line that is only half written be skipped; a
            // later poll finds it whole.
            auto j = Json::parse(line, nullptr, false);
            if (!j.is_discarded() && (event.empty() || j.value("event", "") == event)) out.push_back(j);
        }
        return out;
    }
    // The 60 seconds are an upper bound for slow machines. The wait ends as soon as n lines are
    // there and gives false when time runs out, so the caller has to assert the result.
    bool wait_lines(const std::string& event, std::size_t n) const {
        return wait_until([&] { return lines(event).size() >= n; }, 60s);
    }
    // One entry for each launch, in order. It is empty until the process has written its start
    // line, so tests wait for that line, or for a start that waited for the page, before taking
    // at(0).
    std::vector<int> pids() const {
        std::vector<int> out;
        for (const auto& l : lines("start")) out.push_back(l["pid"].get<int>());
        return out;
    }
    // What the browser read, as "Kind:data".
    std::vector<std::string> received() const {
        std::vector<std::string> out;
        for (const auto& l : lines("received")) out.push_back(l["kind"].get<std::string>() + ":" + l["data"].get<std::string>());
        return out;
    }
    // Ends whatever a test left running, such as a first browser that a second start replaced but
    // did not end. Browsers are locals of the tests, so this runs before the fixture removes the
    // scratch directory.
    ~Browser() {
        for (int pid : pids()) ::kill(pid, SIGKILL);
    }

private:
    fs::path dir_;
};

// Appending step by step gives an array for any number of steps: a single hang becomes
// {"steps":[{"op":"hang"}]}.
Json steps(std::initializer_list<Json> list) {
    Json all = Json::array();
    for (const auto& step : list) all.push_back(step);
    return Json{{"steps", all}};
}

// A process counts as alive as long as the path of its image can be read.
bool alive(int pid) {
    auto image = tools::process_image_path(static_cast<std::uint32_t>(pid));
    return image.has_value();
}

class CloudGame : public ::testing::Test {
protected:
    // The shell has to be installed and "main" opened before a command runs, since the commands
    // report to that window. The state starts with port 0 and keeps it until a start brings up the
    // server.
    void SetUp() override {
        shell_ = std::make_shared<shell::HeadlessShell>();
        shell::install_shell(shell_);
        open_main();
        state = services::cloud_game::cloud_game_plugin_descriptor(0);
    }

    // Also used to open "main" again after a test has closed it. A failed assertion here leaves
    // this helper, not the calling test.
    void open_main() {
        shell::WindowOptions options;
        options.label = "main";
        options.page.url = "https://page.test/main";
        ASSERT_TRUE(shell_->open_window(options).has_value());
    }

    // Works on a copy, so the fixture's options stay without a browser while limits a test has set
    // before are carried over. The lambda owns the path and does not refer to the Browser.
    CloudGameOptions options_for(const Browser& browser) {
        CloudGameOptions o = options;
        o.find_browser = [path = browser.path()] { return std::optional<std::string>(path); };
        return o;
    }
    BodyResult start(const Browser& browser, const std::string& url = kPage) {
        return start_with(options_for(browser), url);
    }
    // Two results are nested: the outer one says whether the task ran, the inner one what the
    // command answered. A failure of the outer one is folded into the inner with a "runtime: "
    // prefix, so that callers check a single value.
    BodyResult start_with(CloudGameOptions o, const std::string& url = kPage) {
        auto r = runtime::block_on(start_cloud_game_by_chrome(Json{{"cloudUrl", url}}, app::AppHandle{"main"}, state, o));
        if (!r) return std::unexpected("runtime: " + r.error());
        return std::move(*r);
    }
    // A start that brought up no browser is still a success with the same message; only the status
    // inside data tells 1 from 0. Comparing the dumped text also rules out additional fields.
    static void expect_status(const BodyResult& r, int s) {
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_TRUE(r->success);
        EXPECT_EQ(r->msg, "成功");
        EXPECT_EQ(r->data.dump(), status(s).dump());
    }
    // Reads the fixture's options at the time of the call, so a changed send_timeout holds from
    // the next send on, without a new start. On failure an empty result comes back, which lets the
    // caller's comparison fail instead of ending the run.
    tools::InvokeResult send(Json params) {
        auto r = runtime::block_on(send_msg_cloud_game(std::move(params), app::AppHandle{"main"}, state, options));
        EXPECT_TRUE(r.has_value());
        return r.value_or(tools::InvokeResult{});
    }
    tools::InvokeResult stop() {
        auto r = runtime::block_on(stop_cloud_game(app::AppHandle{"main"}, state));
        EXPECT_TRUE(r.has_value());
        return r.value_or(tools::InvokeResult{});
    }
    // Returns a copy made under the lock, which is released on return. It is a snapshot: later
    // changes show only in a new call.
    CloudGamePluginsState record() {
        auto guard = state->lock_blocking();
        return *guard;
    }
    // Gives 0 when no process is held. A pid here does not prove that the process runs, because
    // the record may keep one that has ended.
    int held_pid() {
        auto r = record();
        return r.process && r.process->h_process ? static_cast<int>(r.process->h_process->pid()) : 0;
    }
    // Payloads sent to "main" under one name, in order of arrival. They add up over a whole test,
    // even when it replaces the plugin state.
    std::vector<std::string> events(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& e : shell_->events("main"))
            if (e.event == name) out.push_back(e.payload.get<std::string>());
        return out;
    }
    bool wait_events(const std::string& name, std::size_t n) const {
        return wait_until([&] { return events(name).size() >= n; }, 60s);
    }

    // Has to stand before appdata, whose initializer uses it; members are built in this order and
    // destroyed in reverse.
    ScratchDir dir;
    ScopedEnv appdata{"PLOVIN_APPDATA", dir / "appdata"};
    std::shared_ptr<shell::HeadlessShell> shell_;
    shell::Managed<CloudGamePluginsState> state;
    CloudGameOptions options;
};

TEST(CloudGameUrl, CheckedAndGivenThePort) {
    struct Case {
        const char* name;
        Json params;
        std::optional<std::string> page;  // else the failure
        std::string failure = "";
    };
    // Anything that is not a non-empty string counts as missing; a string that is no plain http or
    // https address is a wrong parameter. Quotes, blanks and control characters are refused
    // because the address ends up inside a quoted command line.
    const Case cases[] = {
        {"missing", Json::object(), std::nullopt, "cloudUrl不能为空"},
        {"params not an object", Json("https://a.test/"), std::nullopt, "cloudUrl不能为空"},
        {"empty", Json{{"cloudUrl", ""}}, std::nullopt, "cloudUrl不能为空"},
        {"number", Json{{"cloudUrl", 5}}, std::nullopt, "cloudUrl不能为空"},
        {"relative", Json{{"cloudUrl", "/play?x=1"}}, std::nullopt, "cloudUrl 参数错误"},
        {"no host", Json{{"cloudUrl", "https:///play"}}, std::nullopt, "cloudUrl 参数错误"},
        {"ftp", Json{{"cloudUrl", "ftp://a.test/play"}}, std::nullopt, "cloudUrl 参数错误"},
        {"javascript", Json{{"cloudUrl", "javascript:alert(1)"}}, std::nullopt, "cloudUrl 参数错误"},
        {"quote adding a switch", Json{{"cloudUrl", "https://a.test/\" --disable-web-security \""}}, std::nullopt,
         "cloudUrl 参数错误"},
        {"blank", Json{{"cloudUrl", "https://a.test/a b"}}, std::nullopt, "cloudUrl 参数错误"},
        {"newline", Json{{"cloudUrl", "https://a.test/a\nb"}}, std::nullopt, "cloudUrl 参数错误"},
        {"tab", Json{{"cloudUrl", "https://a.test/\t"}}, std::nullopt, "cloudUrl 参数错误"},
        {"non-ASCII", Json{{"cloudUrl", "https://a.test/游戏"}}, std::nullopt, "cloudUrl 参数错误"},
        {"https without query", Json{{"cloudUrl", "https://a.test/play"}}, "https://a.test/play?wsport=4321"},
        {"https with query", Json{{"cloudUrl", "https://a.test/play?x=1"}}, "https://a.test/play?x=1&wsport=4321"},
        {"with fragment", Json{{"cloudUrl", "https://a.test/play#top"}}, "https://a.test/play?wsport=4321#top"},
        {"query and fragment", Json{{"cloudUrl", "HTTP://A.test:8080/p?x=1#t"}},
         "HTTP://A.test:8080/p?x=1&wsport=4321#t"},
        {"backslash", Json{{"cloudUrl", "https://a.test/p\\"}}, std::nullopt, "cloudUrl 参数错误"},
    };
    // The blank in the path shows that the quotes in the command line are needed: without them the
    // path would split into two arguments.
    const std::string browser = "/opt/browser dir/chrome";
    const std::string profile = "/home/u/.config/com.plovin.client/plugins/cloud_game/user_data";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto url = services::cloud_game::checked_cloud_url(c.params);
        if (!c.page) {
            ASSERT_FALSE(url.has_value()) << *url;
            EXPECT_EQ(url.error(), c.failure);
            continue;
        }
        ASSERT_TRUE(url.has_value()) << url.error();
        // The port belongs to the query, so it goes before a fragment: "/play#top" becomes
        // "/play?wsport=4321#top". Behind the # it would be part of the fragment.
        const auto page = services::cloud_game::cloud_game_page_url(*url, 4321);
        EXPECT_EQ(page, *c.page);
        const auto line = services::cloud_game::cloud_game_command_line(browser, profile, page);
        // Pins the line to the character, with two blanks before the first switch and three before
        // the second. The split below shows that runs of blanks add no empty arguments.
        EXPECT_EQ(line, "\"" + browser + "\"  --user-data-dir=\"" + profile + "\"   --app=\"" + page + "\"");
        EXPECT_THAT(tools::split_command_line(line),
                    ::testing::ElementsAre(browser, "--user-data-dir=" + profile, "--app=" + page));
    }
}

TEST(CloudGameUrl, OriginsAsBrowsersSendThem) {
    // Hosts become lower case and the scheme's default port is dropped, 443 for https and 80 for
    // http, while other ports stay. The server compares origins with what a browser sends, so a
    // different spelling would turn the right page away.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"https://Cloud.Example.test/play?x=1", "https://cloud.example.test"},
        {"https://a.test:443/p", "https://a.test"},
        {"http://a.test:80/p", "http://a.test"},
        {"http://a.test:8080/p", "http://a.test:8080"},
        {"https://127.0.0.1:5000/", "https://127.0.0.1:5000"},
        {"https://[::1]:5000/", "https://[::1]:5000"},
        {"ftp://a.test/", std::nullopt},
        {"/relative", std::nullopt},
    };
    for (const auto& [url, origin] : cases) EXPECT_EQ(services::cloud_game::url_origin(url), origin) << url;
}

// Each kind of first message releases the first start; the start answers
// only once the page has sent it.
TEST_F(CloudGame, FirstStartWaitsForThePagesFirstMessage) {
    const Json firsts[] = {{{"op", "text"}, {"text", "ready"}}, {{"op", "binary"}, {"text", "bin"}},
                           {{"op", "ping"}, {"data", "p"}}};
    int n = 0;
    for (const auto& first : firsts) {
        SCOPED_TRACE(first.dump());
        // Only the start that brings up the server waits for a message. Each round needs a fresh
        // state, or the second and third would answer at once and prove nothing.
        state = services::cloud_game::cloud_game_plugin_descriptor(0);
        // The message follows the connection by 200 ms, so the start has to sit through a page
        // that is connected but still silent.
        Browser browser(dir.path() / ("b" + std::to_string(n++)), steps({{{"op", "connect"}}, {{"op", "delay"}, {"ms", 200}}, first, {{"op", "read"}}}));
        expect_status(start(browser), 1);
        // The page had connected and sent before the answer.
        EXPECT_EQ(browser.lines("upgrade").size(), 1U);
        // 101 is the HTTP status for switching protocols: the WebSocket handshake was accepted.
        EXPECT_EQ(browser.lines("upgrade")[0]["status"], 101);
        EXPECT_EQ(held_pid(), browser.pids().at(0));
        EXPECT_TRUE(record().is_exec);
        EXPECT_NE(record().port, 0);
        EXPECT_THAT(record().page_origins, ::testing::ElementsAre(kOrigin));
    }
}

TEST_F(CloudGame, AFirstBrowserWhosePageSaysNothingIsEndedAndCountsAsNotStarted) {
    struct Case {
        const char* name;
        Json script;
        std::chrono::milliseconds bound;
        const char* warning;
    };
    // The first two cases have to run into a bound of 300 ms. The third gets 600 s, so an answer
    // within the 120 s checked below can only come from noticing that the process ended.
    const Case cases[] = {
        {"connects and stays silent", steps({{{"op", "connect"}}, {{"op", "hang"}}}), 300ms, "sent nothing"},
        {"never connects", steps({{{"op", "hang"}}}), 300ms, "sent nothing"},
        // Answered when it ends, long before the bound.
        {"exits at once", steps({{{"op", "exit"}, {"code", 0}}}), 600s, "ended before"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state = services::cloud_game::cloud_game_plugin_descriptor(0);
        // The shell lives through all rounds while the state is replaced, so closings of earlier
        // rounds are still listed. The count before the start is the base for this round's one
        // additional event.
        const std::size_t closed = events("recv_cloud_game_closed").size();
        Browser browser(dir.path() / ("b" + std::to_string(n++)), c.script);
        CloudGameOptions o = options_for(browser);
        o.first_message_timeout = c.bound;
        // Set up before the start, so that a warning logged during it is not missed.
        log::Capture capture;
        const auto began = std::chrono::steady_clock::now();
        expect_status(start_with(o), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 120s);
        EXPECT_TRUE(capture.wait_for(
            [&](const log::Record& r) {
                return r.level == log::Level::warn && r.message.find(c.warning) != std::string::npos;
            },
            1s));
        ASSERT_TRUE(browser.wait_lines("start", 1));
        const int pid = browser.pids().at(0);
        EXPECT_TRUE(wait_until([&] { return !alive(pid); }, 60s)) << "the browser still runs";
        EXPECT_EQ(held_pid(), 0);
        EXPECT_TRUE(wait_events("recv_cloud_game_closed", closed + 1));
        // The server stays for the next start, which does not wait.
        EXPECT_TRUE(record().is_exec);
        // n has already been raised, so the first round uses the directories b0 and next1.
        Browser next(dir.path() / ("next" + std::to_string(n)), std::nullopt);
        // This start answers without waiting for the page, so the upgrade may not be recorded yet
        // and has to be waited for.
        expect_status(start(next), 1);
        ASSERT_TRUE(next.wait_lines("upgrade", 1));
        EXPECT_EQ(next.lines("upgrade")[0]["status"], 101);
    }
}

TEST_F(CloudGame, SecondStartAnswersAtOnceOnTheSamePort) {
    Browser first(dir.path() / "first", std::nullopt);
    Browser second(dir.path() / "second", steps({{{"op", "hang"}}}));
    expect_status(start(first), 1);
    const auto port = record().port;
    // The second browser never connects: the start does not wait for it.
    expect_status(start(second, "https://other.example.test/x"), 1);
    ASSERT_TRUE(second.wait_lines("start", 1));
    EXPECT_EQ(record().port, port);
    // The record holds the newest browser. The one before is let go but not ended, as the next
    // check shows.
    EXPECT_EQ(held_pid(), second.pids().at(0));
    EXPECT_TRUE(alive(first.pids().at(0)));
    const auto argv = second.lines("start")[0]["argv"];
    // The program and two switches, nothing else: the runs of blanks in the command line left no
    // empty arguments. This address has no query, so the port is added with "?".
    ASSERT_EQ(argv.size(), 3U);
    EXPECT_EQ(argv[1], "--user-data-dir=" + (dir / "appdata") + "/com.plovin.client/plugins/cloud_game/user_data");
    EXPECT_EQ(argv[2], "--app=https://other.example.test/x?wsport=" + std::to_string(port));
    EXPECT_EQ(second.lines("start")[0]["cwd"], (dir.path() / "second").string());
    EXPECT_TRUE(fs::is_directory(dir / "appdata/com.plovin.client/plugins/cloud_game/user_data"));
    // Origins are added with each start, not replaced, so a page from an earlier start can still
    // connect.
    EXPECT_THAT(record().page_origins, ::testing::ElementsAre(kOrigin, "https://other.example.test"));
}

TEST_F(CloudGame, NoBrowserOrOneThatCannotStart) {
    CloudGameOptions none = options;
    none.find_browser = [] { return std::optional<std::string>(); };
    expect_status(start_with(none), 0);
    // An empty path counts as no browser, just like no path at all.
    none.find_browser = [] { return std::optional<std::string>(""); };
    expect_status(start_with(none), 0);
    // Without a browser the start ends before it changes the record: no server, no port and no
    // origin of the page it was asked for.
    EXPECT_FALSE(record().is_exec);
    EXPECT_EQ(record().port, 0);
    EXPECT_TRUE(record().page_origins.empty());

    // A later start with a browser starts the server.
    Browser browser(dir.path() / "b", std::nullopt);
    expect_status(start(browser), 1);
    EXPECT_TRUE(record().is_exec);
    // Kept to show that the failing starts below do not replace the held process; that happens
    // only once a new one has started.
    const int held = held_pid();
    ASSERT_NE(held, 0);

    // A file that is no program: {status 0}, the held browser kept.
    const auto text_file = dir / "not-a-program";
    plovin::testing::spit(text_file, "text");
    CloudGameOptions broken = options;
    broken.find_browser = [text_file] { return std::optional<std::string>(text_file); };
    expect_status(start_with(broken), 0);
    EXPECT_EQ(held_pid(), held);
    // A quote in the browser's path would split its command line otherwise.
    broken.find_browser = [] { return std::optional<std::string>("/opt/a\"b/chrome"); };
    expect_status(start_with(broken), 0);
    EXPECT_EQ(held_pid(), held);
}

TEST_F(CloudGame, BadUrlsTouchNothing) {
    Browser browser(dir.path() / "b", std::nullopt);
    // Calls the command directly because a refused address is an error of the inner result. A
    // missing browser, in contrast, is a success with status 0.
    auto r = runtime::block_on(start_cloud_game_by_chrome(Json{{"cloudUrl", "https://a.test/\" --x"}},
                                                          app::AppHandle{"main"}, state, options_for(browser)));
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error(), "cloudUrl 参数错误");
    EXPECT_FALSE(record().is_exec);
    // No start line was recorded, so the browser was not launched.
    EXPECT_TRUE(browser.pids().empty());
}

TEST_F(CloudGame, ServerTakesOnlyTheStartedPagesOrigin) {
    Browser page(dir.path() / "page", std::nullopt);
    expect_status(start(page), 1);
    ASSERT_TRUE(wait_events("recv_cloud_game_msg", 1));
    // Kept for comparison: if a refused client took over as the target of sends, the record would
    // hold another channel afterwards.
    const auto sender = record().client_sender;
    ASSERT_TRUE(sender);

    struct Case {
        const char* name;
        Json connect;
    };
    const Case cases[] = {
        {"another site", {{"op", "connect"}, {"origin", "https://evil.example.test"}}},
        {"no origin", {{"op", "connect"}, {"origin", nullptr}}},
        {"the origin with another port", {{"op", "connect"}, {"origin", kOrigin + ":8443"}}},
    };
    const auto port = std::to_string(record().port);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Browser other(dir.path() / ("other" + std::to_string(n++)), steps({c.connect, {{"op", "hang"}}}));
        // Launched past the start command, so the record keeps its process and origins. The
        // address already has a query, hence "&wsport=". The origin sent is the one from the
        // script, not that of this page.
        ASSERT_TRUE(tools::spawn_detached(other.path(), "--app=" + kPage + "&wsport=" + port));
        ASSERT_TRUE(other.wait_lines("upgrade", 1));
        // The server refuses during the handshake with 403, so such a client never gets to send a
        // message.
        EXPECT_EQ(other.lines("upgrade")[0]["status"], 403);
    }
    EXPECT_TRUE(record().client_sender->same_channel(*sender));
    EXPECT_EQ(events("recv_cloud_game_msg"), std::vector<std::string>{"ready"});
}

TEST_F(CloudGame, MessagesOfTheClients) {
    // Two texts among binary, pong and ping frames: the list of events checked below shows that
    // only the texts reach "main".
    Browser page(dir.path() / "page",
                 steps({{{"op", "connect"}},
                        {{"op", "text"}, {"text", "one"}},
                        {{"op", "binary"}, {"text", "bin"}},
                        {{"op", "pong"}, {"data", "po"}},
                        {{"op", "ping"}, {"data", "payload"}},
                        {{"op", "text"}, {"text", "two 二"}},
                        {{"op", "read"}},
                        {{"op", "hang"}}}));
    ::testing::internal::CaptureStdout();
    expect_status(start(page), 1);
    ASSERT_TRUE(wait_events("recv_cloud_game_msg", 2));
    // A second client: the only target of sends; both reach "main".
    Browser second(dir.path() / "second",
                   steps({{{"op", "connect"}}, {{"op", "text"}, {"text", "second"}}, {{"op", "read"}}, {{"op", "hang"}}}));
    expect_status(start(second), 1);
    // The event proves that the second client is connected and has become the target. A send
    // before that could still go to the first page.
    ASSERT_TRUE(wait_events("recv_cloud_game_msg", 3));
    EXPECT_EQ(send(Json{{"b", 1}, {"a", "x"}}).data.dump(), status(1).dump());
    ASSERT_TRUE(second.wait_lines("received", 1));
    // The keys keep the order they were given in, "b" before "a", and are not sorted on the way.
    EXPECT_THAT(second.received(), ::testing::ElementsAre(R"(Text:{"b":1,"a":"x"})"));
    // The first page is still connected and reading, yet gets nothing: a send goes to one client,
    // not to all.
    EXPECT_TRUE(page.received().empty());
    EXPECT_EQ(events("recv_cloud_game_msg"), (std::vector<std::string>{"one", "two 二", "second"}));

    // The ping was answered with its payload, once.
    const auto controls = page.lines("control");
    ASSERT_EQ(controls.size(), 1U);
    EXPECT_EQ(controls[0]["kind"], "Pong");
    EXPECT_EQ(controls[0]["data"], "payload");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Connection from 127.0.0.1:"), std::string::npos) << out;
}

TEST_F(CloudGame, CloseIsAnsweredAndOversizedMessagesEndTheirClient) {
    // Has to be set before the first start, because that one brings up the server with these
    // options. "hello" stays below the limit and the 65 characters of the later client exceed it
    // by one.
    options.server.message_limit = 64;
    Browser page(dir.path() / "page", steps({{{"op", "connect"}}, {{"op", "text"}, {"text", "hello"}}, {{"op", "close"}}, {{"op", "hang"}}}));
    ::testing::internal::CaptureStdout();
    // Results are kept in locals while stdout is captured. An assertion that returned early would
    // leave the capture open, and GoogleTest allows one at a time.
    const auto started = start(page);
    const bool closed = page.wait_lines("closed", 1);
    expect_status(started, 1);
    if (!closed) (void)::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(closed);
    // The server's close frame came back, without a status code.
    EXPECT_EQ(page.lines("closed")[0]["error"], "Success");
    EXPECT_EQ(page.lines("closed")[0]["answer_code"], 0);

    Browser big(dir.path() / "big", steps({{{"op", "connect"}},
                                           {{"op", "text"}, {"text", std::string(65, 'x')}},
                                           {{"op", "read"}},
                                           {{"op", "hang"}}}));
    expect_status(start(big), 1);
    ASSERT_TRUE(big.wait_lines("closed", 1));
    // A new client after the oversized one shows that only the offending connection was ended, not
    // the server.
    Browser after(dir.path() / "after", steps({{{"op", "connect"}}, {{"op", "text"}, {"text", "after"}}, {{"op", "read"}}}));
    expect_status(start(after), 1);
    const bool both = wait_events("recv_cloud_game_msg", 2);
    // Read last: the server notes an ended client after the client saw the close.
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(both);
    // The 65 characters are missing from the list: a message over the limit is not passed on, not
    // even in part.
    EXPECT_EQ(events("recv_cloud_game_msg"), (std::vector<std::string>{"hello", "after"}));
    EXPECT_NE(out.find("Client 127.0.0.1:"), std::string::npos) << out;
    EXPECT_NE(out.find(" disconnected"), std::string::npos) << out;
}

TEST_F(CloudGame, PlainHttpIsClosedAndTheNextUpgradeServed) {
    Browser page(dir.path() / "page", std::nullopt);
    expect_status(start(page), 1);
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), record().port});
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string answer;
    boost::system::error_code ec;
    // Reads until an error, since a growing buffer sets no other end. End of file means the server
    // closed the connection in an orderly way, and the empty answer that it sent no HTTP reply.
    boost::asio::read(socket, boost::asio::dynamic_buffer(answer), ec);
    EXPECT_EQ(ec, boost::asio::error::eof);
    EXPECT_EQ(answer, "");

    // The server has to go on accepting after a connection that never became a WebSocket.
    Browser next(dir.path() / "next", steps({{{"op", "connect"}}, {{"op", "text"}, {"text", "next"}}, {{"op", "read"}}}));
    expect_status(start(next), 1);
    ASSERT_TRUE(wait_events("recv_cloud_game_msg", 2));
    EXPECT_EQ(events("recv_cloud_game_msg"), (std::vector<std::string>{"ready", "next"}));
}

// Idle connections beyond the bound are closed, the one idle longest first,
// and never hold back a page; upgraded pages have a room of their own.
TEST_F(CloudGame, HeldConnectionsStayWithinTheirBound) {
    // Connections before their upgrade and upgraded pages are counted apart: three places for the
    // first, two for the second.
    options.server.limits = {.pending = 3, .established = 2};
    options.server.upgrade_timeout = 60s;  // only the bound closes them
    Browser first(dir.path() / "first", steps({{{"op", "connect"}}, {{"op", "text"}, {"text", "first"}}, {{"op", "read"}}}));
    expect_status(start(first), 1);

    boost::asio::io_context io;
    std::vector<boost::asio::ip::tcp::socket> idle;
    for (int i = 0; i < 20; ++i) {
        idle.emplace_back(io);
        idle.back().connect({boost::asio::ip::make_address("127.0.0.1"), record().port});
    }
    // A read that cannot block tells the states apart: would_block means the connection is open
    // with nothing to read, no bytes with another error means the server closed it. The server
    // sends these connections nothing, so no data is lost.
    const auto closed = [&](boost::asio::ip::tcp::socket& s) {
        s.non_blocking(true);
        char byte;
        boost::system::error_code ec;
        const auto n = s.read_some(boost::asio::buffer(&byte, 1), ec);
        return n == 0 && ec && ec != boost::asio::error::would_block;
    };
    // This page has to get through although the idle connections have more than filled the places
    // for pending ones.
    Browser second(dir.path() / "second", steps({{{"op", "connect"}}, {{"op", "text"}, {"text", "second"}}, {{"op", "read"}}}));
    expect_status(start(second), 1);
    ASSERT_TRUE(wait_events("recv_cloud_game_msg", 2));
    // All but the newest idle ones were closed, the oldest first.
    ASSERT_TRUE(wait_until([&] { return std::ranges::count_if(idle, closed) >= 17; }, 30s));
    EXPECT_TRUE(closed(idle.front()));
    EXPECT_FALSE(closed(idle.back()));

    // A third page: the one quiet longest gives way.
    Browser third(dir.path() / "third", steps({{{"op", "connect"}}, {{"op", "text"}, {"text", "third"}}, {{"op", "read"}}}));
    expect_status(start(third), 1);
    ASSERT_TRUE(wait_events("recv_cloud_game_msg", 3));
    EXPECT_EQ(events("recv_cloud_game_msg"), (std::vector<std::string>{"first", "second", "third"}));
    ASSERT_TRUE(first.wait_lines("closed", 1));
    EXPECT_TRUE(second.lines("closed").empty());
    // The newest page gets what the main page sends.
    send(Json("to the third"));
    ASSERT_TRUE(third.wait_lines("received", 1));
    EXPECT_EQ(third.received(), (std::vector<std::string>{"Text:\"to the third\""}));
}

TEST_F(CloudGame, WithoutMainTextIsDropped) {
    // The await step holds the page until something is sent to it, so "later" cannot leave before
    // "main" has been closed.
    Browser page(dir.path() / "page", steps({{{"op", "connect"}}, {{"op", "text"}, {"text", "first"}}, {{"op", "await"}},
                                             {{"op", "text"}, {"text", "later"}}, {{"op", "read"}}}));
    expect_status(start(page), 1);
    ASSERT_TRUE(wait_events("recv_cloud_game_msg", 1));
    ASSERT_TRUE(shell_->close("main").has_value());
    // Started before the send, because the send is what makes the page answer and so causes the
    // warning.
    log::Capture capture;
    send(Json("go"));
    ASSERT_TRUE(capture.wait_for([](const log::Record& r) { return r.message.find("no window main") != std::string::npos; }, 60s));
    open_main();
    // The reopened window starts with an empty list, and "later" does not turn up in it: text that
    // finds no window is not kept for the next one.
    EXPECT_TRUE(events("recv_cloud_game_msg").empty());
    EXPECT_THAT(page.received(), ::testing::ElementsAre(R"(Text:"go")"));
}

TEST_F(CloudGame, SendsKeepTheirFormAndADeafPageCannotBlock) {
    // Before any client: nothing to send to, still success.
    EXPECT_EQ(send(Json{{"x", 1}}).data.dump(), status(1).dump());

    Browser page(dir.path() / "page", std::nullopt);
    expect_status(start(page), 1);
    // Whatever is sent arrives as its JSON text: objects keep their order, a string keeps its
    // quotes and escapes, and null becomes the word null.
    const Json messages[] = {Json::parse(R"({"z":1,"a":[1,2,{"k":"v"}],"m":"中文 \"q\" \\"})"), Json("text \"quoted\""),
                             Json(12), Json(nullptr)};
    for (const auto& m : messages) EXPECT_EQ(send(m).data.dump(), status(1).dump());
    ASSERT_TRUE(page.wait_lines("received", 4));
    EXPECT_THAT(page.received(), ::testing::ElementsAre(R"(Text:{"z":1,"a":[1,2,{"k":"v"}],"m":"中文 \"q\" \\"})",
                                                        R"(Text:"text \"quoted\"")", "Text:12", "Text:null"));

    // A page that reads nothing: sends are dropped after the bound.
    Browser deaf(dir.path() / "deaf", steps({{{"op", "connect"}}, {{"op", "text"}, {"text", "deaf"}}, {{"op", "hang"}}}));
    expect_status(start(deaf), 1);
    ASSERT_TRUE(wait_events("recv_cloud_game_msg", 2));
    // Shortened so that each send that finds no room gives up quickly; it holds from the next send
    // on.
    options.send_timeout = 200ms;
    // Large enough to fill the buffers between server and page within a few sends, whereas small
    // messages would vanish into them for a long time.
    const Json big(std::string(256 * 1024, 'b'));
    log::Capture capture;
    const auto dropped = [&] {
        for (const auto& r : capture.records())
            if (r.level == log::Level::warn && r.message.find("dropped") != std::string::npos) return true;
        return false;
    };
    // Stops at the first drop; 1000 messages of 256 KiB, about 250 MiB, are the outer bound. The
    // answer stays status 1 even for a dropped message, so only the log shows the loss.
    for (int i = 0; i < 1000 && !dropped(); ++i) EXPECT_EQ(send(big).data.dump(), status(1).dump());
    ASSERT_TRUE(dropped());

    // A send waiting for room does not hold up a stop, which ends the deaf page.
    options.send_timeout = 600s;
    // Runs beside the test while the buffers are full. With a bound of 600 s it can end in good
    // time only because the stop closes the connection it waits on; it must not hold the state's
    // lock meanwhile, or the stop could not go ahead.
    auto waiting = runtime::spawn(send_msg_cloud_game(big, app::AppHandle{"main"}, state, options));
    EXPECT_EQ(stop().data.dump(), status(1).dump());
    auto sent = waiting.join_blocking();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->data.dump(), status(1).dump());
}

TEST_F(CloudGame, StopsAndClosings) {
    // A stop before any start changes nothing.
    EXPECT_EQ(stop().data.dump(), status(1).dump());

    Browser page(dir.path() / "page", std::nullopt);
    ::testing::internal::CaptureStdout();
    expect_status(start(page), 1);
    const int pid = page.pids().at(0);
    EXPECT_EQ(stop().data.dump(), status(1).dump());
    // A second stop finds nothing held and still answers with success. It sends no further event,
    // as the count of two after the next browser confirms.
    EXPECT_EQ(stop().data.dump(), status(1).dump());
    EXPECT_EQ(held_pid(), 0);
    ASSERT_TRUE(wait_events("recv_cloud_game_closed", 1));
    EXPECT_TRUE(wait_until([&] { return !alive(pid); }, 60s));

    // A browser that ends by itself: the event, the process still held.
    Browser leaving(dir.path() / "leaving", steps({{{"op", "connect"}}, {{"op", "text"}, {"text", "bye"}}, {{"op", "exit"}}}));
    expect_status(start(leaving), 1);
    ASSERT_TRUE(leaving.wait_lines("start", 1));
    ASSERT_TRUE(wait_events("recv_cloud_game_closed", 2));
    // A browser that leaves by itself is reported but stays in the record, unlike one ended by a
    // stop, whose pid is gone afterwards.
    EXPECT_EQ(held_pid(), leaving.pids().at(0));
    // The event carries an empty string in both cases, so the window cannot tell a stop from a
    // browser that left.
    EXPECT_EQ(events("recv_cloud_game_closed"), (std::vector<std::string>{"", ""}));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("进程已退出"), std::string::npos);

    // The exit routine's stop ends the held browser and leaves the record.
    Browser held(dir.path() / "held", std::nullopt);
    expect_status(start(held), 1);
    ASSERT_TRUE(held.wait_lines("start", 1));
    const int held_process = held.pids().at(0);
    // Unlike stop_cloud_game this leaves the process in the record, so held_pid still gives the
    // old pid although the process has ended.
    ASSERT_TRUE(runtime::block_on(cloud_game_exit_stop(state)));
    EXPECT_TRUE(wait_until([&] { return !alive(held_process); }, 60s));
    EXPECT_EQ(held_pid(), held_process);
    ASSERT_TRUE(wait_events("recv_cloud_game_closed", 3));
    // Exactly three: replacing the browser that had already left added no event of its own.
    EXPECT_EQ(events("recv_cloud_game_closed").size(), 3U);
}

}  // namespace
}  // namespace plovin::controller::cloud_game
