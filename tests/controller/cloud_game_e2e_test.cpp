// End to end under X: the real plovin (gtk shell) against the stand-in
// service, with the stand-in browser as PLOVIN_BROWSER. The main page starts
// cloud games, exchanges messages with them, stops them, and starts several
// at once; each stand-in browser connects with its page's origin and says
// "ready", and records what it reads.
#include <gtest/gtest.h>

#include "main/child_process.hpp"
#include "support/plovin_run.hpp"
#include "support/served_run.hpp"
#include "support/scratch_dir.hpp"
#include "support/stand_in_service.hpp"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace plovin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kCloudUrl = "https://cloud.example.test/play?room=1";

constexpr const char* kListen = R"JS(
(function () {
  const out = { msgs: [], closed: 0, replies: {} };
  window.__cg = out;
  window.plovin.listen('recv_cloud_game_msg', e => out.msgs.push(e.payload));
  window.plovin.listen('recv_cloud_game_closed', e => { out.closed += 1; });
  window.__call = (key, name, args) => {
    out.replies[key] = null;
    return window.plovin.invoke(name, args).then(v => ({ ok: v }), e => ({ err: e }))
      .then(r => { out.replies[key] = r; return r; });
  };
  return 1;
})()
)JS";

class CloudGameEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
        auto started = StandInService::start(StandInService::default_fixtures(), 0);
        ASSERT_TRUE(started) << started.error();
        service = std::move(*started);
        fs::create_directories(home.path() / "browser");
        fs::copy_file(PLOVIN_BUILD_DIR "/devkit/plugins/browser/chrome", browser());
        // Each page says which browser it is.
        std::ofstream(home.path() / "browser" / "standin_script.json")
            << R"({"steps": [{"op": "connect"}, {"op": "text", "text": "ready {pid}"}, {"op": "read"}, {"op": "hang"}]})";
        start_program();
    }
    void start_program(const std::map<std::string, std::string>& env = {}) {
        control_path = home.path() / "control.sock";
        PlovinRunOptions options = run_options(*service, control_path);
        options.extra_env.insert(env.begin(), env.end());
        options.extra_env["PLOVIN_BROWSER"] = browser().string();
        run.emplace(options);
        ASSERT_TRUE(run->start());
        ASSERT_TRUE(run->wait_for_log("main window open success", 120s)) << diagnostics();
        ASSERT_TRUE(control.connect(control_path, 30s));
        ASSERT_EQ(control.eval("main", kListen)["ok"], true);
    }
    void TearDown() override {
        if (run) run->terminate();
        for (const auto& l : record("start")) ::kill(l["pid"].get<int>(), SIGKILL);
    }

    fs::path browser() const { return home.path() / "browser" / "chrome"; }
    std::vector<Json> record(const std::string& event) const {
        std::vector<Json> out;
        std::ifstream in(home.path() / "browser" / "standin_record.jsonl");
        std::string line;
        while (std::getline(in, line)) {
            auto j = Json::parse(line, nullptr, false);
            if (!j.is_discarded() && j.value("event", "") == event) out.push_back(j);
        }
        return out;
    }
    std::set<int> upgraded_pids() const {
        std::set<int> out;
        for (const auto& l : record("upgrade"))
            if (l["status"] == 101) out.insert(l["pid"].get<int>());
        return out;
    }
    std::string diagnostics() { return run ? "\noutput:\n" + run->output() + "\nlog:\n" + run->log_text() : ""; }

    // Calls `name` from the main page and waits for its reply.
    Json call(const std::string& name, const Json& args) {
        const std::string key = "k" + std::to_string(++calls_);
        auto started = control.eval("main", "window.__call('" + key + "', '" + name + "', " + args.dump() + "); 1");
        EXPECT_EQ(started["ok"], true) << started.dump();
        Json reply;
        EXPECT_TRUE(wait_until(
            [&] {
                reply = control.eval_json("main", "window.__cg.replies['" + key + "']");
                return !reply.is_null();
            },
            120s))
            << name << diagnostics();
        return reply;
    }
    // Calls at once; every reply.
    std::vector<Json> call_at_once(const std::string& name, const std::vector<Json>& args) {
        std::string script = "Promise.all([";
        std::vector<std::string> keys;
        for (const auto& a : args) {
            keys.push_back("k" + std::to_string(++calls_));
            script += "window.__call('" + keys.back() + "', '" + name + "', " + a.dump() + "),";
        }
        script += "]); 1";
        EXPECT_EQ(control.eval("main", script)["ok"], true);
        std::vector<Json> out;
        for (const auto& key : keys) {
            Json reply;
            EXPECT_TRUE(wait_until(
                [&] {
                    reply = control.eval_json("main", "window.__cg.replies['" + key + "']");
                    return !reply.is_null();
                },
                120s))
                << diagnostics();
            out.push_back(reply);
        }
        return out;
    }
    Json page_state() { return control.eval("main", "window.__cg")["value"]; }

    ScratchDir home;
    fs::path control_path;
    std::unique_ptr<StandInService> service;
    std::optional<PlovinRun> run;
    Control control;
    int calls_ = 0;
};

Json status(int s) {
    return Json{{"ok", {{"success", true}, {"msg", "成功"}, {"data", {{"status", s}}}}}};
}

TEST_F(CloudGameEndToEnd, StartsMessagesAndStopsOneAfterAnotherAndAtOnce) {
    const Json start_args{{"params", {{"cloudUrl", kCloudUrl}}}};
    // The first start answers once the page has said "ready".
    EXPECT_EQ(call("start_cloud_game_by_chrome", start_args), status(1)) << diagnostics();
    ASSERT_EQ(record("start").size(), 1U);
    EXPECT_EQ(upgraded_pids().size(), 1U);
    const int first = record("start")[0]["pid"].get<int>();
    const std::string app_arg = record("start")[0]["argv"][2].get<std::string>();
    ASSERT_TRUE(app_arg.starts_with("--app=" + kCloudUrl + "&wsport=")) << app_arg;

    // Messages go to the page in order, as compact JSON.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(call("send_msg_cloud_game", Json{{"params", {{"seq", i}, {"text", "第" + std::to_string(i)}}}}), status(1));
    ASSERT_TRUE(wait_until([&] { return record("received").size() >= 3; }, 60s));
    for (int i = 0; i < 3; ++i) {
        const auto r = record("received")[i];
        EXPECT_EQ(r["pid"], first);
        EXPECT_EQ(nlohmann::json::parse(r["data"].get<std::string>()),
                  (nlohmann::json{{"seq", i}, {"text", "第" + std::to_string(i)}}))
            << r.dump();
    }
    ASSERT_TRUE(wait_until([&] { return page_state()["msgs"].size() >= 1; }, 60s));
    EXPECT_EQ(page_state()["msgs"][0], "ready " + std::to_string(first));

    // Start and stop, three times: each stop ends the browser of its start
    // only, and each end is reported once.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(call("start_cloud_game_by_chrome", start_args), status(1));
        // A later start answers without waiting for its browser; the stop
        // must not end it before it has noted its start.
        ASSERT_TRUE(wait_until([&] { return record("start").size() >= 2 + i; }, 60s)) << diagnostics();
        EXPECT_EQ(call("stop_cloud_game", Json::object()), status(1));
        EXPECT_EQ(call("stop_cloud_game", Json::object()), status(1));
    }
    ASSERT_TRUE(wait_until([&] { return page_state()["closed"] == 3; }, 60s)) << page_state().dump();
    EXPECT_EQ(::kill(first, 0), 0) << "the first browser was ended";

    // Three starts at once: all answered, one port; the messages then sent
    // at once reach one page only, the one that connected last.
    const auto replies = call_at_once("start_cloud_game_by_chrome",
                                      {Json{{"params", {{"cloudUrl", kCloudUrl + "&c=0"}}}},
                                       Json{{"params", {{"cloudUrl", kCloudUrl + "&c=1"}}}},
                                       Json{{"params", {{"cloudUrl", kCloudUrl + "&c=2"}}}}});
    for (const auto& r : replies) EXPECT_EQ(r, status(1));
    // A later start answers without waiting for its browser, which notes its
    // start on its own time.
    ASSERT_TRUE(wait_until([&] { return record("start").size() >= 7; }, 60s)) << diagnostics();
    ASSERT_EQ(record("start").size(), 7U);
    for (const auto& s : record("start")) {
        const std::string arg = s["argv"][2].get<std::string>();
        EXPECT_EQ(arg.substr(arg.rfind("wsport=")), app_arg.substr(app_arg.rfind("wsport="))) << arg;
    }
    std::set<int> concurrent;
    for (std::size_t i = 4; i < 7; ++i) concurrent.insert(record("start")[i]["pid"].get<int>());
    // Each of them has connected (and so registered) once its "ready" is in.
    ASSERT_TRUE(wait_until(
        [&] {
            const auto msgs = page_state()["msgs"];
            return std::ranges::all_of(concurrent, [&](int pid) {
                return std::find(msgs.begin(), msgs.end(), Json("ready " + std::to_string(pid))) != msgs.end();
            });
        },
        60s))
        << page_state().dump();

    const auto sends = call_at_once("send_msg_cloud_game", {Json{{"params", "a"}}, Json{{"params", "b"}},
                                                            Json{{"params", "c"}}, Json{{"params", "d"}}});
    for (const auto& r : sends) EXPECT_EQ(r, status(1));
    ASSERT_TRUE(wait_until([&] { return record("received").size() >= 7; }, 60s));
    std::set<int> readers;
    std::multiset<std::string> texts;
    for (std::size_t i = 3; i < record("received").size(); ++i) {
        readers.insert(record("received")[i]["pid"].get<int>());
        texts.insert(record("received")[i]["data"].get<std::string>());
    }
    EXPECT_EQ(readers.size(), 1U);
    EXPECT_TRUE(concurrent.contains(*readers.begin()));
    EXPECT_EQ(texts, (std::multiset<std::string>{"\"a\"", "\"b\"", "\"c\"", "\"d\""}));

    // A page address that would add browser switches is refused.
    EXPECT_EQ(call("start_cloud_game_by_chrome", Json{{"params", {{"cloudUrl", "https://a.test/\" --x"}}}}),
              (Json{{"err", "cloudUrl 参数错误"}}));
    EXPECT_EQ(record("start").size(), 7U);
    EXPECT_NE(run->output().find("Connection from 127.0.0.1:"), std::string::npos) << diagnostics();

    EXPECT_EQ(call("stop_cloud_game", Json::object()), status(1));
    ASSERT_TRUE(wait_until([&] { return page_state()["closed"] == 4; }, 60s)) << page_state().dump();
}

// A page's close, with a status code or without, is answered with a close
// without one; the server then goes on serving the next page.
TEST_F(CloudGameEndToEnd, ClosesAreAnsweredWithoutAStatusCode) {
    const Json start_args{{"params", {{"cloudUrl", kCloudUrl}}}};
    const Json closes[] = {Json{{"op", "close"}, {"code", 4000}, {"reason", "bye"}},
                           Json{{"op", "close"}, {"code", 1000}},
                           Json{{"op", "close"}, {"code", nullptr}}};
    std::size_t n = 0;
    for (const auto& close : closes) {
        SCOPED_TRACE(close.dump());
        std::ofstream(home.path() / "browser" / "standin_script.json")
            << Json{{"steps", Json::array({Json{{"op", "connect"}}, Json{{"op", "text"}, {"text", "ready {pid}"}}, close,
                                           Json{{"op", "hang"}}})}}.dump();
        EXPECT_EQ(call("start_cloud_game_by_chrome", start_args), status(1)) << diagnostics();
        ++n;
        ASSERT_TRUE(wait_until([&] { return record("closed").size() >= n; }, 60s)) << diagnostics();
        const Json answer = record("closed")[n - 1];
        EXPECT_EQ(answer["error"], "Success") << answer.dump();
        EXPECT_EQ(answer["answer_code"], 0) << answer.dump();
        EXPECT_EQ(answer["answer_reason"], "") << answer.dump();
    }
    ASSERT_TRUE(wait_until([&] { return page_state()["msgs"].size() >= 3; }, 60s)) << page_state().dump();
    EXPECT_TRUE(wait_until(
        [&] {
            const std::string out = run->output();
            std::size_t count = 0;
            for (auto at = out.find(" disconnected"); at != std::string::npos; at = out.find(" disconnected", at + 1)) ++count;
            return count >= 3;
        },
        60s))
        << diagnostics();
}

TEST_F(CloudGameEndToEnd, AFirstBrowserWhosePageSaysNothingIsAnsweredAsNotStartedAndEnded) {
    struct Case {
        const char* name;
        const char* script;
    };
    const Case cases[] = {
        {"never connects", R"({"steps": [{"op": "hang"}]})"},
        {"exits at once", R"({"steps": [{"op": "exit", "code": 0}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A program of its own: only the first start of a run waits.
        run->terminate();
        for (const auto& l : record("start")) ::kill(l["pid"].get<int>(), SIGKILL);
        fs::remove(home.path() / "browser" / "standin_record.jsonl");
        std::ofstream(home.path() / "browser" / "standin_script.json") << c.script;
        start_program({{"PLOVIN_CLOUD_GAME_FIRST_MESSAGE_TIMEOUT", "3"}});
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(call("start_cloud_game_by_chrome", Json{{"params", {{"cloudUrl", kCloudUrl}}}}), status(0))
            << diagnostics();
        // The bound, with room for a loaded machine; without one it was never answered.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
        ASSERT_EQ(record("start").size(), 1U);
        const int pid = record("start")[0]["pid"].get<int>();
        EXPECT_TRUE(wait_until(
            [&] {
                std::error_code ec;
                return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).empty();
            },
            60s))
            << "the browser still runs";
        ASSERT_TRUE(wait_until([&] { return page_state()["closed"] == 1; }, 60s)) << page_state().dump();
        // Nothing is held: a stop has no browser to end, and the server
        // serves the next start, which does not wait.
        std::ofstream(home.path() / "browser" / "standin_script.json")
            << R"({"steps": [{"op": "connect"}, {"op": "text", "text": "ready {pid}"}, {"op": "read"}, {"op": "hang"}]})";
        EXPECT_EQ(call("start_cloud_game_by_chrome", Json{{"params", {{"cloudUrl", kCloudUrl}}}}), status(1));
        ASSERT_TRUE(wait_until([&] { return upgraded_pids().size() == 1; }, 60s)) << diagnostics();
    }
}

TEST_F(CloudGameEndToEnd, ExitEndsTheHeldBrowser) {
    EXPECT_EQ(call("start_cloud_game_by_chrome", Json{{"params", {{"cloudUrl", kCloudUrl}}}}), status(1)) << diagnostics();
    ASSERT_EQ(record("start").size(), 1U);
    const int pid = record("start")[0]["pid"].get<int>();
    (void)control.eval("main", "window.plovin.invoke('common_app_exit', {}); 1");
    EXPECT_EQ(run->wait_exit(120s), 0) << diagnostics();
    // Ended: gone, or a zombie whose image cannot be read.
    EXPECT_TRUE(wait_until(
        [&] {
            std::error_code ec;
            return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).empty();
        },
        60s));
}

}  // namespace
}  // namespace plovin::testing
