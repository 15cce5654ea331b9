// End to end under X: the real plovin (gtk shell, 1,024 descriptors) against
// the stand-in service and plugins, while 2,000 connections to one of its
// local listeners are held open: idle ones and half-open ones of this user,
// and half-open ones of another user. Meanwhile the listener's real peer
// completes its exchange as it always does, a download and a file write go
// through, and the other user's connections are refused before anything is
// read from them or sent to them.
#include <gtest/gtest.h>

#include "main/child_process.hpp"
#include "platform/process.hpp"
#include "support/page_script.hpp"
#include "support/plovin_run.hpp"
#include "support/served_run.hpp"
#include "support/scratch_dir.hpp"
#include "support/stand_in_service.hpp"
#include "support/standin_cloud_save.hpp"
#include "support/standin_core.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>

namespace plovin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Set as the program's descriptor limit in SetUp. This user's floods alone hold 1,500 connections
// a round, so a listener that kept a descriptor for each would run past it.
constexpr rlim_t kDescriptors = 1024;
// A user that owns nothing of the program's.
constexpr int kOtherUser = 54321;
// The page address given to start_cloud_game_by_chrome. The origin below is its scheme and host,
// and the upgrade floods present it, so change the two together.
const std::string kCloudUrl = "https://cloud.example.test/play?room=1";
const std::string kCloudOrigin = "https://cloud.example.test";

// Every event and reply lands in window.__f.log in arrival order.
constexpr const char* kPageScript = R"JS(
(function () {
  const out = { log: [] };
  window.__f = out;
  for (const name of ['recv_cloud_game_msg', 'cloudsave_to_js', 'resource_download_status'])
    window.plovin.listen(name, e => out.log.push({ event: name, payload: e.payload }));
  out.call = (id, name, args) => {
    window.plovin.invoke(name, args).then(v => out.log.push({ id: id, ok: v }), e => out.log.push({ id: id, err: e }));
    return 1;
  };
  return 1;
})()
)JS";

// One plovin_flood process: its connections stay open until it is ended.
class Flood {
public:
    struct Plan {
        // Split at the first colon into an option and its value: "tcp:5000" becomes "--tcp"
        // "5000".
        std::string target;  // "tcp:PORT" or "unix:PATH"
        int count = 0;
        std::string mode = "idle";
        // Negative leaves out --uid, so the flood runs as this user.
        int uid = -1;
        // Empty leaves out --origin.
        std::string origin;
    };

    // Starts the process and returns without waiting for its connects; call ready() before relying
    // on them. The report path must be new for each flood, since the lines are read by position
    // from the top of the file.
    Flood(const Plan& plan, const fs::path& report) : plan_(plan), report_(report) {
        std::vector<std::string> args{PLOVIN_BUILD_DIR "/devkit/flood/plovin_flood"};
        // The first colon alone is the separator, so a socket path that contains colons stays
        // whole.
        const auto colon = plan.target.find(':');
        args.push_back("--" + plan.target.substr(0, colon));
        args.push_back(plan.target.substr(colon + 1));
        for (const auto& [k, v] : {std::pair{"--count", std::to_string(plan.count)}, std::pair{"--mode", plan.mode},
                                   std::pair{"--report", report.string()}})
            args.insert(args.end(), {k, v});
        if (plan.uid >= 0) args.insert(args.end(), {"--uid", std::to_string(plan.uid)});
        if (!plan.origin.empty()) args.insert(args.end(), {"--origin", plan.origin});
        // The pointers go into the strings of args, so they are taken once args is complete; a
        // later push_back could move the strings and leave argv dangling.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // On failure pid_ becomes -1, which keeps end() from signalling: kill(-1) would reach
        // every process this user may signal. No report is written then, and ready() gives null
        // once its limit is over.
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    // Safe after an explicit end(), because that call already reset pid_.
    ~Flood() { (void)end(); }

    // The first report once every connect was tried.
    Json ready(std::chrono::seconds limit = 120s) {
        Json line;
        // Polls the report file until its first line is there; after the limit, line is still null
        // and the caller's check on it fails.
        wait_until([&] { return !(line = report_line(0)).is_null(); }, limit);
        return line;
    }
    // Ends the flood: its second report.
    Json end() {
        // The process is reaped before the report is read, so whatever it wrote on its way out is
        // in the file by then. A repeated call skips the signal and just reads the same line
        // again.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        return report_line(1);
    }
    const Plan& plan() const { return plan_; }

private:
    // Opens the file anew on each call, so it sees lines added since the last one. A missing file
    // or line gives null; text that is not JSON gives a discarded value instead of an exception.
    Json report_line(std::size_t n) const {
        std::ifstream in(report_);
        std::string line;
        for (std::size_t i = 0; std::getline(in, line); ++i)
            if (i == n) return Json::parse(line, nullptr, false);
        return nullptr;
    }
    Plan plan_;
    fs::path report_;
    pid_t pid_ = -1;
};

// Declared early because ListenerCase takes the fixture in its functions while the fixture is
// itself parameterised by ListenerCase.
class ListenerFloods;

// Where a listener waits, and how its floods look.
struct Target {
    // Left empty when the listener could not be brought up; the test stops on that.
    std::string address;       // "tcp:PORT" or "unix:PATH"
    std::string partial_mode;  // a half-open connection's first bytes
    std::string origin;        // for upgraded idle connections; none: no upgrades
};

struct ListenerCase {
    // Becomes the last part of the test's name, so it must be unique and made of letters, digits
    // or underscores.
    const char* name;
    // Brings the listener up with a first exchange; where it listens.
    std::function<Target(ListenerFloods&)> open;
    // The real peer's exchange: empty when it completed within its bound.
    std::function<std::string(ListenerFloods&, int round)> exchange;
};

// Lets GoogleTest print the case by name in its messages instead of dumping the bytes of the
// struct.
std::ostream& operator<<(std::ostream& os, const ListenerCase& c) { return os << c.name; }

// GoogleTest builds a new fixture for each case, so each listener is flooded in its own program
// with its own service, folders and page log.
class ListenerFloods : public ::testing::TestWithParam<ListenerCase> {
public:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
        // Written before the service starts on this overlay. other_work_goes_on downloads it and
        // compares the size, 64 * 1024 = 65,536 bytes, so both places must agree.
        spit(overlay_.path() / "res" / "small.bin", std::string(64 * 1024, 'r'));
        auto service = StandInService::start(StandInService::default_fixtures(), 0, overlay_.path());
        ASSERT_TRUE(service) << service.error();
        service_ = std::move(*service);
        fs::create_directories(home_.path() / "browser");
        fs::copy_file(PLOVIN_BUILD_DIR "/devkit/plugins/browser/chrome", home_.path() / "browser" / "chrome");
        // The script ends in a hang, so this browser does not exit by itself; TearDown kills it by
        // the pid in its record.
        std::ofstream(home_.path() / "browser" / "standin_script.json")
            << R"({"steps": [{"op": "connect"}, {"op": "text", "text": "ready {pid}"}, {"op": "hang"}]})";
        control_path_ = home_.path() / "control.sock";
        PlovinRunOptions options = run_options(*service_, control_path_);
        options.descriptor_limit = kDescriptors;
        options.extra_env["PLOVIN_BROWSER"] = (home_.path() / "browser" / "chrome").string();
        // Kept so that second_start can launch another instance with the same settings.
        options_ = options;
        run_.emplace(options);
        ASSERT_TRUE(run_->start());
        ASSERT_TRUE(run_->wait_for_log("main window open success", 120s)) << diagnostics();
        ASSERT_TRUE(control_.connect(control_path_, 30s));
        // Must come before the first call() or page_log(), since both use window.__f, which this
        // script creates.
        ASSERT_EQ(control_.eval("main", kPageScript)["ok"], true);
    }
    // Also runs after SetUp skipped or failed halfway, so run_ may still be empty here. The floods
    // and the program end first, then the helper processes that may have outlived them.
    void TearDown() override {
        floods_.clear();
        if (run_) run_->terminate();
        for (const auto& e : jsonl(home_.path() / "browser" / "standin_record.jsonl"))
            if (e.value("event", "") == "start") ::kill(e.value("pid", 0), SIGKILL);
        // The pid comes from a record file and may belong to another process by now, so the name
        // is compared before killing.
        for (int pid : share_game_pids())
            if (platform::process_name(static_cast<std::uint32_t>(pid)) == "PLGameService.exe") ::kill(pid, SIGKILL);
        if (run_) {
            // plugins() dereferences run_, hence the check around this.
            for (int pid : core_pids(plugins() / "xgq")) ::kill(pid, SIGKILL);
            end_cloud_save_plugins(plugins() / "cloud_save");
        }
    }

    fs::path plugins() const { return run_->dir() / "appdata" / kAppIdentifier / "plugins"; }
    const PlovinRun& run() const { return *run_; }
    bool program_running() { return run_->running(); }
    const PlovinRunOptions& options() const { return options_; }
    std::string diagnostics() const { return "\noutput:\n" + run_->output() + "\nlog:\n" + run_->log_text(); }
    // Checks run_ itself because TearDown calls it even when the program was never created.
    std::vector<int> share_game_pids() const {
        std::vector<int> out;
        if (!run_) return out;
        for (const auto& e : jsonl(plugins() / "share_game" / "standin_record.jsonl"))
            if (e.value("event", "") == "started") out.push_back(e.value("pid", 0));
        return out;
    }

    // The whole log since SetUp; nothing empties it, so entries of earlier rounds are still in it.
    Json page_log() { return control_.eval_json("main", "window.__f.log"); }
    // Calls `name` from the main page; its reply, {ok: …} or {err: …}, or null after `limit`.
    Json call(const std::string& name, const Json& args, std::chrono::seconds limit = 120s) {
        // A fresh id for each call, so the reply can be told from those of earlier calls in the
        // same log.
        const std::string id = "c" + std::to_string(++calls_);
        // dump() turns the id, name and arguments into JavaScript literals with their quoting. The
        // script returns 1 as soon as the command is under way; the reply is logged later under
        // the id, which is why it is waited for separately.
        const auto started = control_.eval("main", "window.__f.call(" + Json(id).dump() + ", " + Json(name).dump() +
                                                        ", " + args.dump() + ")");
        EXPECT_EQ(started["ok"], true) << started.dump();
        return wait_logged_entry(control_, "main", "window.__f.log", id, limit);
    }
    // Waits for an event of `name` whose payload satisfies `match`.
    bool event(const std::string& name, const std::function<bool(const Json&)>& match,
               std::chrono::seconds limit = 60s) {
        // Looks through the whole log, so an old entry that matches ends the wait at once. The
        // match must therefore test something unique to the current round, such as its number or
        // link.
        return wait_until(
            [&] {
                for (const auto& entry : page_log())
                    if (entry.value("event", "") == name && match(entry["payload"])) return true;
                return false;
            },
            limit);
    }
    // The port a server of `target` logged that it listens on.
    int logged_port(const std::string& target) {
        const std::regex line(target + R"(.*listening on 127\.0\.0\.1:(\d+))");
        std::smatch m;
        const std::string log = run_->log_text();
        return std::regex_search(log, m, line) ? std::stoi(m[1]) : 0;
    }

    Flood& flood(Flood::Plan plan) {
        // Numbered by the floods started so far, across both rounds, so no flood reads another's
        // report.
        const fs::path report = home_.path() / ("flood" + std::to_string(floods_.size()) + ".jsonl");
        // Held by pointer, so the references handed out stay valid when the vector grows.
        floods_.push_back(std::make_unique<Flood>(plan, report));
        return *floods_.back();
    }

    // A file write and a download the program does while it is flooded.
    void other_work_goes_on(int round) {
        const Json success = {{"ok", {{"success", true}, {"msg", "成功"}, {"data", nullptr}}}};
        const fs::path folder = run_->dir() / ("downloads" + std::to_string(round));
        EXPECT_EQ(call("common_set_download_path", {{"params", {{"path", folder.string()}}}}), success);
        // The round in the query makes the link differ, so the finished download of round 0 cannot
        // pass for that of round 1.
        const std::string link = "https://localhost:" + std::to_string(service_->port()) + "/res/small.bin?round=" +
                                 std::to_string(round);
        const Json started = call("resource_download", {{"params", {{"path", link}, {"name", "Flood"}, {"id", round + 1}}}});
        EXPECT_EQ(started.value("/ok/success"_json_pointer, false), true) << started.dump();
        EXPECT_TRUE(event("resource_download_status",
                          [&](const Json& p) { return p.value("link", "") == link && p.value("status", 0) == 1; }))
            << page_log().dump();
        // With an error code a missing file gives a size that does not match and fails the check,
        // where the other overload would throw.
        std::error_code ec;
        EXPECT_EQ(fs::file_size(folder / ("Flood-" + std::to_string(round + 1)) / "small.bin", ec), 64u * 1024);
    }

    // Counts the entries of the program's fd folder in /proc, one for each descriptor open at that
    // moment.
    std::size_t descriptors() const {
        std::size_t n = 0;
        std::error_code ec;
        for (auto it = fs::directory_iterator("/proc/" + std::to_string(run_->pid()) + "/fd", ec);
             !ec && it != fs::directory_iterator(); it.increment(ec))
            ++n;
        return n;
    }

private:
    // Members are destroyed in reverse order: the floods and the control connection go before the
    // program, the program before the service, and the folders they use last.
    ScratchDir overlay_;
    ScratchDir home_;
    fs::path control_path_;
    std::unique_ptr<StandInService> service_;
    PlovinRunOptions options_;
    std::optional<PlovinRun> run_;
    Control control_;
    int calls_ = 0;
    std::vector<std::unique_ptr<Flood>> floods_;
};

// Each round holds its floods open through the exchange, the other work and the descriptor count,
// then ends them. The second round floods the same listener again, so it also has to serve its
// peer after the first flood was released.
TEST_P(ListenerFloods, RealPeerIsServedWhileTwoThousandConnectionsAreHeld) {
    const auto& c = GetParam();
    const Target target = c.open(*this);
    ASSERT_FALSE(target.address.empty()) << diagnostics();
    const bool tcp = target.address.starts_with("tcp:");

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::vector<Flood*> mine;
        // This user's floods add up to 1,500 either way: 1,000 idle and 500 half-open, or 700
        // idle, 300 upgraded and 500 half-open. The other user's 500 make it 2,000.
        mine.push_back(&flood({target.address, target.origin.empty() ? 1000 : 700, "idle", -1, ""}));
        if (!target.origin.empty()) mine.push_back(&flood({target.address, 300, "upgrade", -1, target.origin}));
        mine.push_back(&flood({target.address, 500, target.partial_mode, -1, ""}));
        // Only root can become another user; without it the floods are this user's alone.
        Flood* other = ::geteuid() == 0
                           ? &flood({target.address, 500, target.partial_mode, kOtherUser, target.origin})
                           : nullptr;
        for (Flood* f : mine) {
            // Waits for the full flood before the exchange starts; with fewer connections than
            // planned the round would prove nothing, so it stops the test.
            const Json ready = f->ready();
            ASSERT_EQ(ready.value("connected", 0), f->plan().count) << ready.dump();
        }
        if (other) {
            const Json other_ready = other->ready();
            ASSERT_TRUE(other_ready.is_object());
            if (tcp) {
                // A loopback TCP connect succeeds whichever user makes it. That the program turns
                // these away shows only in the second report, checked further down.
                EXPECT_EQ(other_ready.value("connected", 0), 500) << other_ready.dump();
            } else {
                // The pipe and runtime folders are this user's alone: refused at the connect.
                EXPECT_EQ(other_ready.value("refused", 0), 500) << other_ready.dump();
            }
        }

        // The round also serves as the request's number. The first exchanges in open use 100, so 0
        // and 1 are new to the log.
        const std::string exchanged = c.exchange(*this, round);
        EXPECT_EQ(exchanged, "") << diagnostics();
        other_work_goes_on(round);
        // Taken while the floods are still open; after end() the number would say nothing about
        // the limit.
        const std::size_t held = descriptors();
        std::cout << c.name << ": the program holds " << held << " descriptors during the flood\n";
        // The bound is 1,024 - 200 = 824, well below the 1,500 connections this user holds.
        EXPECT_LT(held, kDescriptors - 200) << "the listener holds a bounded number of connections";

        if (other && tcp) {
            // Closed at once, and nothing was ever sent to it (no TLS, no HTTP).
            const Json other_end = other->end();
            EXPECT_EQ(other_end.value("closed_by_peer", 0), 500) << other_end.dump();
            // The default of -1 makes a report without this field fail instead of passing as zero.
            EXPECT_EQ(other_end.value("answered", -1), 0) << other_end.dump();
        } else if (other) {
            (void)other->end();
        }
        for (Flood* f : mine) (void)f->end();
    }
    const std::string log = run().log_text();
    EXPECT_EQ(log.find("Too many open files"), std::string::npos) << log;
    EXPECT_EQ(run().output().find("创建server_instance 异常"), std::string::npos);
    EXPECT_TRUE(program_running());
}

// The full reply of three commands here: the archive list, the cloud game start and the share game
// login. The comparison is exact, so an additional field would fail it.
const Json kStatusOne = {{"ok", {{"success", true}, {"msg", "成功"}, {"data", {{"status", 1}}}}}};

// The command's reply does not carry the archive answer; that comes later as an event which echoes
// n. Both are needed for success, and n must not repeat within a test.
std::string cloud_save_round_trip(ListenerFloods& t, int n) {
    if (t.call("cloud_save_get_local_archives_list", {{"params", {{"n", n}}}}) != kStatusOne) return "no reply";
    if (!t.event("cloudsave_to_js", [&](const Json& p) { return p["echo"].value("n", -1) == n; }, 30s))
        return "no answer of the plugin";
    return "";
}

// The reply has to bring back the same params, so a reply to another n does not pass. Here the
// answer is the command's own reply and no event is awaited.
std::string trainer_request(ListenerFloods& t, int n) {
    const Json params = {{"n", n}};
    const Json want = {{"ok", {{"success", true}, {"msg", "成功"}, {"data", params}}}};
    const Json got = t.call("vund_check_anticheat", {{"params", params}});
    return got == want ? "" : got.dump();
}

// Starts a second instance that has to hand over to the running one and exit. Success takes three
// signs: exit code 0, no complaint in its log about an unanswering instance, and a new hand-over
// line in the first instance's log.
std::string second_start(ListenerFloods& t, int) {
    PlovinRunOptions options = t.options();
    // Points the second instance at the folder that holds the first one's socket.
    options.extra_env["PLOVIN_RUNTIME_DIR"] = (t.run().dir() / "run").string();
    options.extra_env.erase("PLOVIN_TEST_CONTROL");  // the first instance's
    const auto handed_over = [&] {
        const std::string log = t.run().log_text();
        std::size_t n = 0;
        for (auto at = log.find("app 重复运行，已阻止"); at != std::string::npos; at = log.find("app 重复运行，已阻止", at + 1)) ++n;
        return n;
    };
    // Counted before the start, because the log still has the hand-over of the previous round:
    // with 1 line there already, the wait needs 2.
    const std::size_t before = handed_over();
    PlovinRun second(options);
    if (!second.start()) return "second start failed";
    const auto code = second.wait_exit(60s);
    if (code != std::optional<int>(0)) return "second start did not end with 0";
    if (second.log_text().find("running instance did not answer") != std::string::npos) return second.log_text();
    // Polled, since the first instance may write its line after the second has already exited.
    if (!wait_until([&] { return handed_over() > before; }, 30s)) return "no hand-over";
    return "";
}

std::string cloud_game_start(ListenerFloods& t, int) {
    // These events are told apart by number alone, so the count must be taken before the call or a
    // quick message would be missed.
    const std::size_t before = [&] {
        std::size_t n = 0;
        for (const auto& e : t.page_log()) n += e.value("event", "") == "recv_cloud_game_msg";
        return n;
    }();
    if (t.call("start_cloud_game_by_chrome", {{"params", {{"cloudUrl", kCloudUrl}}}}) != kStatusOne) return "no start";
    std::size_t seen = 0;
    if (!wait_until(
            [&] {
                // Reset on each poll, because the whole log is counted again.
                seen = 0;
                for (const auto& e : t.page_log()) seen += e.value("event", "") == "recv_cloud_game_msg";
                return seen > before;
            },
            30s))
        return "the page's message did not come";
    return "";
}

// The arguments are the same each time; call() tells the replies apart by its own id.
std::string share_game_login(ListenerFloods& t, int) {
    const Json got = t.call("share_game_login_game", {{"params", {{"orderNo", "A1B2"}, {"gameID", 300}, {"platform", 2}}}});
    return got == kStatusOne ? "" : got.dump();
}

const ListenerCase kCases[] = {
    {"CloudSaveReplyPipe",
     [](ListenerFloods& t) {
         // 100 lies outside the round numbers, so this answer cannot satisfy a later round's wait.
         if (!cloud_save_round_trip(t, 100).empty()) return Target{};
         return Target{"unix:" + (t.run().dir() / "pipe" / "PLdoc_pipe_reply_2019").string(), "message-partial", ""};
     },
     [](ListenerFloods& t, int round) { return cloud_save_round_trip(t, round); }},
    {"CoreReplyPipe",
     [](ListenerFloods& t) {
         if (!trainer_request(t, 100).empty()) return Target{};
         return Target{"unix:" + (t.run().dir() / "pipe" / "xgqCore2024Reply").string(), "message-partial", ""};
     },
     trainer_request},
    {"SingleInstanceSocket",
     [](ListenerFloods& t) {
         // Needs no first exchange: the path is fixed and SetUp has already waited for the program
         // to start. If nothing listened there, the check on connected floods would fail.
         return Target{"unix:" + (t.run().dir() / "run" / (std::string(kAppIdentifier) + "-siw.sock")).string(),
                       "message-partial", ""};
     },
     second_start},
    {"CloudGameWebSocket",
     [](ListenerFloods& t) {
         // The port is known only from the log, so a game is started first and the port read
         // afterwards.
         if (!cloud_game_start(t, 0).empty()) return Target{};
         const int port = t.logged_port("cloud_game");
         // The origin set here makes the test split its idle connections into plain and upgraded
         // ones.
         return port ? Target{"tcp:" + std::to_string(port), "http-partial", kCloudOrigin} : Target{};
     },
     cloud_game_start},
    {"ShareGameBridge",
     [](ListenerFloods& t) {
         if (!share_game_login(t, 0).empty()) return Target{};
         const int port = t.logged_port("bridge::socket");
         return port ? Target{"tcp:" + std::to_string(port), "tls-partial", ""} : Target{};
     },
     share_game_login},
};

// The names come out as
// Listeners/ListenerFloods.RealPeerIsServedWhileTwoThousandConnectionsAreHeld/ShareGameBridge, so
// one listener can be picked with a filter on its name.
INSTANTIATE_TEST_SUITE_P(Listeners, ListenerFloods, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace plovin::testing
