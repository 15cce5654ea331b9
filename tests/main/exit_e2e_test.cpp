// End to end under X: the real plovin (gtk shell) against the stand-in
// service and the stand-in browser. Every way out ends the program within
// its bound while slow downloads and a cloud game run, and a second start
// meanwhile never runs beside it; an exit while several cloud games' browsers
// end leaves no fault behind, round after round, and so does an exit while the
// accelerator's library runs a thread of its own; long downloads hold up no
// other work.
#include <gtest/gtest.h>

#include "main/child_process.hpp"
#include "support/page_calls.hpp"
#include "support/plovin_run.hpp"
#include "support/served_run.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/stand_in_explorer.hpp"
#include "support/stand_in_service.hpp"
#include "support/standin_speed_core.hpp"
#include "support/zip_builder.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

// Xlib's macros clash with gtest's names: include it last.
#include "support/x_windows.hpp"

namespace plovin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program ends within 2 s of the way out; the wait gives a loaded
// machine room on top (the figures are printed).
constexpr auto kExitBound = 2s;
constexpr auto kExitSlack = 8s;

long long ms_since(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count();
}

const std::string kCloudUrl = "https://cloud.example.test/play?room=1";

// In the main page: every download event.
constexpr const char* kListenScript = R"JS(
(function () {
  window.__events = [];
  window.plovin.listen('resource_download_status', e => window.__events.push(e.payload));
  return 1;
})()
)JS";

std::size_t count_files(const fs::path& folder, const std::string& extension) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
        n += it->path().extension() == extension;
    return n;
}

// True when some process holds the single-instance lock of `run`'s folders.
bool instance_lock_held(const PlovinRun& run) {
    const int fd = ::open((run.dir() / "run" / (std::string(kAppIdentifier) + "-sim.lock")).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

// Processes still running with `dir` in their environment: the program's
// own and every one it started.
std::vector<int> processes_of_run(const fs::path& dir) {
    const std::string needle = "PLOVIN_APPDATA=" + (dir / "appdata").string();
    std::vector<int> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        const std::string stat = read_text(e.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0) continue;
        std::string env = read_text(e.path() / "environ");
        std::replace(env.begin(), env.end(), '\0', '\n');
        if ((env + "\n").find(needle + "\n") != std::string::npos) out.push_back(std::stoi(name));
    }
    return out;
}

// The running program with its main page; the ways out below drive it.
class ProgramUnderLoad : public ::testing::Test {
public:
    // `own_page`: the main page instead of the stand-in's.
    void start_program(std::map<std::string, std::string> extra_env = {}, const std::string& own_page = {}) {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
        if (!own_page.empty()) {
            fs::create_directories(overlay.path() / "pages");
            std::ofstream(overlay.path() / "pages" / "index.html") << own_page;
        }
        // A file the stand-in sends slowly: 1 KiB every 200 ms.
        std::string big(1 << 20, '\0');
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('A' + i % 23);
        fs::create_directories(overlay.path() / "res");
        std::ofstream(overlay.path() / "res" / "big.bin", std::ios::binary) << big;
        auto started = StandInService::start(StandInService::default_fixtures(), 0, overlay.path());
        ASSERT_TRUE(started) << started.error();
        service = std::move(*started);

        control_path = home.path() / "control.sock";
        PlovinRunOptions options = run_options(*service, control_path);
        options.extra_env.insert(extra_env.begin(), extra_env.end());
        run.emplace(options);
        ASSERT_TRUE(run->start());
        ASSERT_TRUE(control.connect(control_path, 120s)) << diagnostics();
        // An own page is loaded again and again: nothing put into it stays.
        if (!own_page.empty()) return;
        ASSERT_TRUE(run->wait_for_log("main window open success", 120s)) << diagnostics();
        ASSERT_TRUE(calls.install()) << diagnostics();
        ASSERT_EQ(control.eval("main", kListenScript)["ok"], true) << diagnostics();
    }
    void TearDown() override {
        if (run) run->terminate();
    }

    std::string diagnostics() { return run ? "\noutput:\n" + run->output() + "\nlog:\n" + run->log_text() : ""; }

    std::string slow_link(int n) const {
        return "https://" + service->host() + "/res/big.bin?standin_piece_bytes=1024&standin_pause_ms=200&n=" +
               std::to_string(n);
    }

    // Calls `name` from the main page; its reply, null when none came.
    Json call(const std::string& name, const Json& args) {
        auto reply = calls.call(name, args, 120s);
        EXPECT_TRUE(reply) << name << diagnostics();
        return reply.value_or(nullptr);
    }
    Json events() { return control.eval_json("main", "window.__events"); }

    // Starts `count` slow downloads and waits until each has its part file.
    void start_slow_downloads(int count) {
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(call("resource_download", Json{{"params", {{"path", slow_link(i)}, {"name", "Pack"}, {"id", i + 1}}}})
                          ["ok"]["success"],
                      true)
                << diagnostics();
        ASSERT_TRUE(wait_until([&] { return count_files(run->dir(), ".part") == static_cast<std::size_t>(count); }, 120s))
            << count_files(run->dir(), ".part") << diagnostics();
    }
    // True while no download has ended (completed, failed or cancelled).
    bool downloads_all_running() {
        const Json e = events();
        if (!e.is_array()) return false;
        for (const auto& p : e)
            if (p.value("status", 2) != 2) return false;
        return true;
    }

    // The service's catalogue texts are enciphered with it.
    ScopedEnv passphrase{"PLOVIN_SERVER_TEXT_PASSPHRASE", "order2026"};
    ScratchDir home;
    ScratchDir overlay;
    fs::path control_path;
    std::unique_ptr<StandInService> service;
    std::optional<PlovinRun> run;
    Control control;
    PageCalls calls{control, "main"};
};

// ---- Every way out ----

struct WayOut {
    const char* name;
    std::function<void(ProgramUnderLoad&)> take;
};
void PrintTo(const WayOut& way, std::ostream* out) { *out << way.name; }

void page_exit(ProgramUnderLoad& t);
void close_last_window(ProgramUnderLoad& t);
void send_signal(ProgramUnderLoad& t, int sig);

class ExitEndToEnd : public ProgramUnderLoad, public ::testing::WithParamInterface<WayOut> {
protected:
    void SetUp() override {
        fs::create_directories(home.path() / "browser");
        fs::copy_file(PLOVIN_BUILD_DIR "/devkit/plugins/browser/chrome", browser());
        start_program({{"PLOVIN_BROWSER", browser().string()}});
    }
    void TearDown() override {
        ProgramUnderLoad::TearDown();
        if (second_ > 0) {
            ::kill(second_, SIGKILL);
            ::waitpid(second_, nullptr, 0);
        }
        for (int pid : browser_pids()) ::kill(pid, SIGKILL);
    }

    fs::path browser() const { return home.path() / "browser" / "chrome"; }
    std::vector<int> browser_pids() const {
        std::vector<int> out;
        std::ifstream in(home.path() / "browser" / "standin_record.jsonl");
        for (std::string line; std::getline(in, line);) {
            auto j = Json::parse(line, nullptr, false);
            if (!j.is_discarded() && j.value("event", "") == "start") out.push_back(j["pid"].get<int>());
        }
        return out;
    }
    static bool process_gone(int pid) {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).empty();
    }
    bool lock_held() const { return instance_lock_held(*run); }

    pid_t second_ = -1;
};

// The page goes with its window: what the evaluation answers does not matter.
void page_exit(ProgramUnderLoad& t) { (void)t.control.eval("main", "window.plovin.invoke('common_app_exit', {}); 1"); }

void close_last_window(ProgramUnderLoad& t) {
    // The loading window closed when the main page loaded: "main" is the last.
    (void)t.control.eval("main", "window.plovin.window.close(); 1");
}

void send_signal(ProgramUnderLoad& t, int sig) { ::kill(t.run->pid(), sig); }

TEST_P(ExitEndToEnd, EndsWithinItsBoundWhileDownloadsAndACloudGameRun) {
    const WayOut& way = GetParam();
    EXPECT_EQ(call("start_cloud_game_by_chrome", Json{{"params", {{"cloudUrl", kCloudUrl}}}}),
              (Json{{"ok", {{"success", true}, {"msg", "成功"}, {"data", {{"status", 1}}}}}}))
        << diagnostics();
    ASSERT_EQ(browser_pids().size(), 1U);
    const int browser_pid = browser_pids()[0];
    start_slow_downloads(3);
    ASSERT_TRUE(downloads_all_running());

    const auto out_at = std::chrono::steady_clock::now();
    way.take(*this);
    // A start during the wind-down.
    second_ = run->start_again(home.path() / "second.out");
    ASSERT_GT(second_, 0);

    const auto code = run->wait_exit(std::chrono::duration_cast<std::chrono::seconds>(kExitBound + kExitSlack));
    const auto took = std::chrono::steady_clock::now() - out_at;
    std::cout << "[exit] " << way.name << ": ended "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms after the way out\n";
    ASSERT_EQ(code, std::optional<int>(0)) << diagnostics();

    // Nothing of it is left: no part file, no browser.
    EXPECT_EQ(count_files(run->dir(), ".part"), 0U) << diagnostics();
    EXPECT_TRUE(wait_until([&] { return process_gone(browser_pid); }, 30s)) << "browser " << browser_pid;
    // Its last lines reached the log.
    const std::string log = run->log_text();
    if (std::string(way.name) != "last window closed") {
        EXPECT_NE(log.find("程序退出"), std::string::npos) << log;
    }
    if (std::string(way.name).starts_with("SIG")) {
        EXPECT_NE(log.find("signal=\"" + std::string(way.name) + "\""), std::string::npos) << log;
    }

    // The second start handed over and ended, or waited for the lock and
    // now holds it, within its own bound: never beside the first.
    int status = 0;
    bool ended = false;
    ASSERT_TRUE(wait_until(
        [&] {
            if (::waitpid(second_, &status, WNOHANG) == second_) ended = true;
            return ended || lock_held();
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kExitBound + kExitSlack)))
        << read_text(home.path() / "second.out");
    if (ended) {
        second_ = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
        // Now the first instance itself: a signal ends it as it would the first.
        ::kill(second_, SIGTERM);
        EXPECT_TRUE(wait_until([&] { return ::waitpid(second_, &status, WNOHANG) == second_; }, 60s));
        second_ = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_TRUE(wait_until([&] { return processes_of_run(run->dir()).empty(); }, 30s))
        << processes_of_run(run->dir()).size() << " processes left";
}

INSTANTIATE_TEST_SUITE_P(
    EveryWayOut, ExitEndToEnd,
    ::testing::Values(WayOut{"common_app_exit", &page_exit}, WayOut{"last window closed", &close_last_window},
                      WayOut{"SIGTERM", [](ProgramUnderLoad& t) { send_signal(t, SIGTERM); }},
                      WayOut{"SIGINT", [](ProgramUnderLoad& t) { send_signal(t, SIGINT); }},
                      WayOut{"SIGHUP", [](ProgramUnderLoad& t) { send_signal(t, SIGHUP); }}),
    [](const ::testing::TestParamInfo<WayOut>& info) {
        std::string name;
        for (char c : std::string(info.param.name))
            if (std::isalnum(static_cast<unsigned char>(c))) name += c;
        return name;
    });

struct StartMoment {
    const char* name;
    std::function<bool(PlovinRun&, Control&)> reached;
};
void PrintTo(const StartMoment& m, std::ostream* out) { *out << m.name; }

class ExitWhileStarting : public ::testing::TestWithParam<StartMoment> {};

// Signals in a burst, all three kinds, at a moment of the start while a
// second start is on its way: the program ends within its bound with code
// 0, and nothing it started is left running.
TEST_P(ExitWhileStarting, ABurstOfSignalsEndsItWithinItsBound) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    ScopedEnv passphrase{"PLOVIN_SERVER_TEXT_PASSPHRASE", "order2026"};
    ScratchDir home;
    auto service = StandInService::start(StandInService::default_fixtures());
    ASSERT_TRUE(service) << service.error();
    for (int round = 0; round < 3; ++round) {
        const fs::path control_path = home.path() / ("control" + std::to_string(round) + ".sock");
        PlovinRunOptions options = run_options(**service, control_path);
        PlovinRun run(options);
        ASSERT_TRUE(run.start());
        Control control;
        ASSERT_TRUE(control.connect(control_path, 120s)) << run.output();
        ASSERT_TRUE(wait_until([&] { return GetParam().reached(run, control); }, 120s)) << run.log_text();
        const std::size_t started = processes_of_run(run.dir()).size();
        const pid_t second = run.start_again(home.path() / "second.out");
        ASSERT_GT(second, 0);

        const auto out_at = std::chrono::steady_clock::now();
        for (int i = 0; i < 30; ++i) ::kill(run.pid(), std::array{SIGTERM, SIGINT, SIGHUP}[i % 3]);
        const auto code = run.wait_exit(std::chrono::duration_cast<std::chrono::seconds>(kExitBound + kExitSlack));
        std::cout << "[exit] signal burst, " << GetParam().name << ": ended " << ms_since(out_at)
                  << " ms after the first signal (" << started << " processes of the run)\n";
        EXPECT_EQ(code, std::optional<int>(0)) << run.output() << run.log_text();
        EXPECT_NE(run.log_text().find("收到退出信号"), std::string::npos) << run.log_text();

        // The second start handed over, or now runs as the first: a signal
        // ends it too.
        int status = 0;
        bool ended = false;
        ASSERT_TRUE(wait_until(
            [&] {
                ended = ::waitpid(second, &status, WNOHANG) == second;
                return ended || instance_lock_held(run);
            },
            60s));
        if (!ended) {
            ::kill(second, SIGTERM);
            ASSERT_TRUE(wait_until([&] { return ::waitpid(second, &status, WNOHANG) == second; }, 60s));
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << read_text(home.path() / "second.out");
        EXPECT_TRUE(wait_until([&] { return processes_of_run(run.dir()).empty(); }, 30s))
            << processes_of_run(run.dir()).size() << " processes left";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Moments, ExitWhileStarting,
    ::testing::Values(StartMoment{"control_up", [](PlovinRun&, Control&) { return true; }},
                      StartMoment{"loading_shown",
                                  [](PlovinRun&, Control& control) {
                                      return control.request({{"op", "windows"}})["value"]["loading"]["mapped"] == true;
                                  }},
                      StartMoment{"main_shown",
                                  [](PlovinRun& run, Control&) {
                                      return run.log_text().find("main window open success") != std::string::npos;
                                  }}),
    [](const ::testing::TestParamInfo<StartMoment>& info) { return std::string(info.param.name); });

// ---- Exit while cloud-game browsers end ----

// The ways out of one round, in turn.
struct RoundExit {
    const char* name;
    std::function<void(PlovinRun&, Control&)> take;
};

// Each round a program of its own runs several cloud games, each browser
// connected and staying up, with calls of other commands unanswered; an
// overlay's search for a game window has come to nothing and left its desktop
// connection to a static object, which closes it at the program's very end.
// The way out ends the browsers, whose watchers wake while the program winds
// down. Every round ends with code 0 and no fault reported, and nothing of
// it is left running.
TEST(ExitWhileCloudGamesEnd, EveryRoundEndsWithZeroAndNoFault) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    constexpr std::size_t kGames = 4;
    const RoundExit ways[] = {
        {"common_app_exit",
         [](PlovinRun&, Control& control) {
             (void)control.eval("main", "window.plovin.invoke('common_app_exit', {}); 1");
         }},
        {"SIGTERM", [](PlovinRun& run, Control&) { ::kill(run.pid(), SIGTERM); }},
    };
    // A pid no process has: the search for its window runs its whole course.
    const Json no_game{{"params", {{"targetWindowPid", "999999999"}}}};
    const Json start{{"params", {{"cloudUrl", kCloudUrl}}}};
    ScopedEnv passphrase{"PLOVIN_SERVER_TEXT_PASSPHRASE", "order2026"};
    auto service = StandInService::start(StandInService::default_fixtures());
    ASSERT_TRUE(service) << service.error();

    for (int round = 0; round < 4; ++round) {
        const RoundExit& way = ways[round % std::size(ways)];
        SCOPED_TRACE(std::string("round ") + std::to_string(round) + ", " + way.name);
        ScratchDir home;
        fs::create_directories(home.path() / "browser");
        const fs::path browser = home.path() / "browser" / "chrome";
        fs::copy_file(PLOVIN_BUILD_DIR "/devkit/plugins/browser/chrome", browser);
        const auto records = [&](const std::string& event) {
            std::vector<Json> out;
            std::ifstream in(home.path() / "browser" / "standin_record.jsonl");
            for (std::string line; std::getline(in, line);) {
                auto j = Json::parse(line, nullptr, false);
                if (!j.is_discarded() && j.value("event", "") == event) out.push_back(j);
            }
            return out;
        };

        const fs::path control_path = home.path() / "control.sock";
        PlovinRunOptions options = run_options(**service, control_path);
        options.extra_env["PLOVIN_BROWSER"] = browser.string();
        PlovinRun run(options);
        ASSERT_TRUE(run.start());
        Control control;
        ASSERT_TRUE(control.connect(control_path, 120s)) << run.output();
        ASSERT_TRUE(run.wait_for_log("main window open success", 120s)) << run.output() << run.log_text();
        PageCalls calls{control, "main"};
        ASSERT_TRUE(calls.install()) << run.output();

        const std::string search = calls.begin("float_controller_window_open", no_game);
        // The first start waits for its page; the others answer at once.
        const auto first = calls.call("start_cloud_game_by_chrome", start, 120s);
        ASSERT_TRUE(first) << run.output();
        ASSERT_EQ((*first)["ok"]["data"]["status"], 1) << first->dump();
        std::vector<std::string> starts;
        for (std::size_t i = 1; i < kGames; ++i) starts.push_back(calls.begin("start_cloud_game_by_chrome", start));
        for (const auto& key : starts) {
            const auto started = calls.wait(key, 120s);
            ASSERT_TRUE(started) << run.output();
            EXPECT_EQ((*started)["ok"]["data"]["status"], 1) << started->dump();
        }
        ASSERT_TRUE(wait_until([&] { return records("upgrade").size() >= kGames; }, 120s)) << run.output();
        std::vector<int> browsers;
        for (const auto& s : records("start")) browsers.push_back(s["pid"].get<int>());
        ASSERT_EQ(browsers.size(), kGames);
        const auto searched = calls.wait(search, 120s);
        ASSERT_TRUE(searched) << run.output();
        EXPECT_EQ(*searched, (Json{{"err", "未找到目标窗口"}}));

        // Unanswered when the end comes.
        for (int i = 0; i < 4; ++i) (void)calls.begin("send_msg_cloud_game", Json{{"params", {{"seq", i}}}});

        way.take(run, control);
        const auto code = run.wait_exit(120s);
        const std::string output = run.output();
        EXPECT_EQ(code, std::optional<int>(0)) << output;
        for (const char* fault : {"AddressSanitizer", "runtime error", "double free", "corrupt", "malloc", "free()"})
            EXPECT_EQ(output.find(fault), std::string::npos) << fault << "\n" << output;
        for (int pid : browsers)
            EXPECT_TRUE(wait_until(
                [&] {
                    std::error_code ec;
                    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).empty();
                },
                60s))
                << "browser " << pid;
        EXPECT_TRUE(wait_until([&] { return processes_of_run(run.dir()).empty(); }, 30s))
            << processes_of_run(run.dir()).size() << " processes left";
        for (int pid : browsers) ::kill(pid, SIGKILL);
        if (::testing::Test::HasFailure()) return;
    }
}

// ---- Exit while the accelerator's library runs a thread of its own ----

// Start-up loads the accelerator's library, whose own thread calls the
// program back until the library is shut down; the exit leaves it running.
// Every way out ends the program with code 0 and no fault, the library's
// thread running to the end.
TEST(ExitWhileTheAcceleratorRuns, EveryWayOutEndsWithZeroAndNoFault) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    const RoundExit ways[] = {
        {"common_app_exit",
         [](PlovinRun&, Control& control) {
             (void)control.eval("main", "window.plovin.invoke('common_app_exit', {}); 1");
         }},
        {"SIGTERM", [](PlovinRun& run, Control&) { ::kill(run.pid(), SIGTERM); }},
    };
    ScopedEnv passphrase{"PLOVIN_SERVER_TEXT_PASSPHRASE", "order2026"};
    // The package: the library and its script, which starts the thread.
    ScratchDir overlay;
    spit(overlay.path() / "plugins/speed/threaded.zip",
         ZipBuilder()
             .add(ZipEntry{"SpeedCore.dll", slurp(standin_speed_core_path())})
             .add(ZipEntry{"standin_script.json", Json{{"callback_thread", {{"interval_ms", 20}}}}.dump()})
             .bytes());
    offer_speed_package(overlay.path(), "threaded.zip");
    auto service = StandInService::start(StandInService::default_fixtures(), 0, overlay.path());
    ASSERT_TRUE(service) << service.error();

    for (int round = 0; round < 4; ++round) {
        const RoundExit& way = ways[round % std::size(ways)];
        SCOPED_TRACE(std::string("round ") + std::to_string(round) + ", " + way.name);
        ScratchDir home;
        const fs::path control_path = home.path() / "control.sock";
        PlovinRunOptions options = run_options(**service, control_path);
        PlovinRun run(options);
        ASSERT_TRUE(run.start());
        Control control;
        ASSERT_TRUE(control.connect(control_path, 120s)) << run.output();
        ASSERT_TRUE(run.wait_for_log("main window open success", 120s)) << run.output() << run.log_text();
        // The library's thread has called back.
        ASSERT_TRUE(wait_until([&] { return run.output().find("set_speed_callback_the_callback a: 2") != std::string::npos; },
                               120s))
            << run.output() << run.log_text();

        way.take(run, control);
        const auto code = run.wait_exit(120s);
        const std::string output = run.output();
        // The library's lines fill the output: its end is what tells.
        const std::string tail = output.substr(output.size() > 20000 ? output.size() - 20000 : 0);
        EXPECT_EQ(code, std::optional<int>(0)) << tail;
        for (const char* fault : {"AddressSanitizer", "runtime error", "double free", "corrupt", "malloc", "free()"})
            EXPECT_EQ(output.find(fault), std::string::npos) << fault << "\n" << tail;
        EXPECT_TRUE(wait_until([&] { return processes_of_run(run.dir()).empty(); }, 30s))
            << processes_of_run(run.dir()).size() << " processes left";
        if (::testing::Test::HasFailure()) return;
    }
}

// ---- Long downloads hold up nothing ----

class BusyProgram : public ProgramUnderLoad {
protected:
    void SetUp() override {
        explorer.emplace(home.path());
        start_program({{"PLOVIN_EXPLORER", explorer->program().string()}});
    }
    std::optional<StandInExplorer> explorer;
};

// With 64 slow downloads running, each holding its transfer for minutes, a
// title list, the file manager and the exit are answered while every one of
// them still runs.
TEST_F(BusyProgram, SixtyFourSlowDownloadsHoldUpNoOtherWork) {
    start_slow_downloads(64);
    ASSERT_TRUE(downloads_all_running());

    auto asked = std::chrono::steady_clock::now();
    Json titles = call("vund_get_title_list", Json::object());
    std::cout << "[exit] 64 downloads: title list answered in " << ms_since(asked) << " ms\n";
    EXPECT_EQ(titles["ok"]["success"], true) << titles.dump() << diagnostics();
    const fs::path shown = home.path() / "shown" / "file.txt";
    fs::create_directories(shown.parent_path());
    asked = std::chrono::steady_clock::now();
    Json opened = call("common_explorer_local_file", Json{{"params", {{"path", shown.string()}}}});
    std::cout << "[exit] 64 downloads: file manager answered in " << ms_since(asked) << " ms\n";
    EXPECT_EQ(opened["ok"]["success"], true) << opened.dump() << diagnostics();
    EXPECT_TRUE(explorer->wait_for(1));
    EXPECT_TRUE(downloads_all_running()) << events().dump();

    const auto out_at = std::chrono::steady_clock::now();
    page_exit(*this);
    const auto code = run->wait_exit(std::chrono::duration_cast<std::chrono::seconds>(kExitBound + kExitSlack));
    std::cout << "[exit] 64 downloads: ended " << ms_since(out_at) << " ms after common_app_exit\n";
    EXPECT_EQ(code, std::optional<int>(0)) << diagnostics();
    EXPECT_EQ(count_files(run->dir(), ".part"), 0U);
}

// A main page that neither calls nor reports its load: after its reloads
// the start fails with the exit dialog (1001).
constexpr const char* kSilentPage = "<!doctype html><html><head><title>busy</title></head><body>busy</body></html>";

// How the program is left while its failure dialog is shown; its exit code.
struct DialogEnd {
    const char* name;
    std::function<std::optional<int>(PlovinRun&)> take;
};
void PrintTo(const DialogEnd& end, std::ostream* out) { *out << end.name; }

class BusyFailingStart : public ProgramUnderLoad, public ::testing::WithParamInterface<DialogEnd> {
protected:
    void SetUp() override { start_program({{"PLOVIN_MAIN_PAGE_TIMEOUT", "20"}}, kSilentPage); }
};

// The failure dialog comes while 64 slow downloads hold their transfers, and
// the exit after it, or a signal while it is shown, ends them all. A page
// that calls is never loaded again, so the downloads come from a first
// window "main"; it is closed and the loading page's second report opens
// a new one, whose page shows no sign of life.
TEST_P(BusyFailingStart, TheExitDialogComesWhileSixtyFourDownloadsRun) {
    // All at once, once the page's bridge is there.
    std::string starts = "(function () { if (!window.plovin) return 0; ";
    for (int i = 0; i < 64; ++i)
        starts += "window.plovin.invoke('resource_download', " +
                  Json{{"params", {{"path", slow_link(i)}, {"name", "Pack"}, {"id", i + 1}}}}.dump() + "); ";
    starts += "return 1; })()";
    ASSERT_TRUE(wait_until([&] { return control.eval("main", starts)["value"] == 1; }, 120s)) << diagnostics();
    ASSERT_TRUE(wait_until([&] { return count_files(run->dir(), ".part") >= 64; }, 120s))
        << count_files(run->dir(), ".part") << diagnostics();
    const std::size_t running = count_files(run->dir(), ".part");
    const auto windows = [&] { return control.request({{"op", "windows"}})["value"]; };
    (void)control.eval("main", "setTimeout(() => window.plovin.window.close(), 0); 1");
    ASSERT_TRUE(wait_until([&] { return !windows().contains("main"); }, 60s)) << windows().dump() << diagnostics();
    ASSERT_EQ(control.eval("loading", "window.plovin.invoke('common_loading_load_complete', {}); 1")["ok"], true)
        << diagnostics();

    XMapWatcher watcher;
    ASSERT_TRUE(watcher.ok());
    ASSERT_TRUE(wait_until([&] { return watcher.find_by_name("程序异常退出", run->pid()) != 0; }, 240s)) << diagnostics();
    // Every download still runs (each takes minutes).
    EXPECT_EQ(count_files(run->dir(), ".part"), running);
    const auto out_at = std::chrono::steady_clock::now();
    const auto code = GetParam().take(*run);
    std::cout << "[exit] failure dialog, " << GetParam().name << ": ended " << ms_since(out_at) << " ms after\n";
    EXPECT_EQ(code, std::optional<int>(0)) << diagnostics();
    EXPECT_EQ(count_files(run->dir(), ".part"), 0U);
    EXPECT_NE(run->log_text().find("code=1001"), std::string::npos) << diagnostics();
    EXPECT_TRUE(wait_until([&] { return processes_of_run(run->dir()).empty(); }, 30s))
        << processes_of_run(run->dir()).size() << " processes left";
}

INSTANTIATE_TEST_SUITE_P(
    DialogEnds, BusyFailingStart,
    ::testing::Values(DialogEnd{"closed", [](PlovinRun& run) { return dismiss_dialog(run, "程序异常退出", 60s); }},
                      DialogEnd{"SIGTERM_while_shown",
                                [](PlovinRun& run) {
                                    ::kill(run.pid(), SIGTERM);
                                    return run.wait_exit(
                                        std::chrono::duration_cast<std::chrono::seconds>(kExitBound + kExitSlack));
                                }}),
    [](const ::testing::TestParamInfo<DialogEnd>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace plovin::testing
