// End to end under X: the real plovin (gtk shell) against the stand-in
// service, which offers the cloud-save plugin and the share-game service.
// The main page logs in again and again, also several times at once, hears
// the run steps, sees the service go when it is killed, and stops. The
// server's identity: one that cannot be read now is left alone and fails
// that login; one that cannot be used is moved aside and made anew; with
// the password setting the installed file serves.
#include <gtest/gtest.h>

#include "main/child_process.hpp"
#include "platform/process.hpp"
#include "services/bridge/socket/identity.hpp"
#include "support/page_script.hpp"
#include "support/main_window_run.hpp"
#include "support/standin_cloud_save.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

namespace plovin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every event and every reply goes to window.__sg.log in arrival order;
// __sg.call(id, name, args) starts a call whose reply is logged under id.
constexpr const char* kPageScript = R"JS(
(function () {
  const out = { log: [] };
  window.__sg = out;
  for (const name of ['share_game_notify_game_run_steps', 'share_game_game_status_msg', 'share_game_exit',
                      'no_need_wait_for_cloud_popup', 'cloudsave_to_js'])
    window.plovin.listen(name, e => out.log.push({ event: name, payload: e.payload }));
  out.call = (id, name, args) => {
    window.plovin.invoke(name, args).then(v => out.log.push({ id: id, ok: v }), e => out.log.push({ id: id, err: e }));
    return 1;
  };
  return 1;
})()
)JS";

class ShareGameEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
        ASSERT_TRUE(e2e_.service_started()) << e2e_.failure();
        service_ = &e2e_.service();
        // The receive loop's trace lines, closes among them.
        e2e_.options.extra_env["PLOVIN_APP_LOG"] = "info,Plovin::services::share_game=trace";
        adjust(e2e_.options);
        run_ = &e2e_.run();
        ASSERT_TRUE(e2e_.open()) << e2e_.failure();
        ASSERT_EQ(control_.eval("main", kPageScript)["ok"], true);
        plugins_ = run_->dir() / "appdata" / kAppIdentifier / "plugins";
    }
    virtual void adjust(PlovinRunOptions&) {}
    void TearDown() override {
        if (!run_) return;
        end_services();
        end_cloud_save_plugins(plugins_ / "cloud_save");
        run_->terminate();
    }

    Json page_log() { return control_.eval_json("main", "window.__sg.log"); }
    void call(const std::string& id, const std::string& name, const Json& args) {
        const auto r = control_.eval("main", "window.__sg.call(" + Json(id).dump() + ", " + Json(name).dump() + ", " +
                                                 args.dump() + ")");
        ASSERT_EQ(r["ok"], true) << r.dump();
    }
    // The reply logged under `id`, {ok: …} or {err: …}, once it is there.
    Json reply(const std::string& id, std::chrono::seconds limit = 120s) {
        Json found = wait_logged_entry(control_, "main", "window.__sg.log", id, limit);
        EXPECT_FALSE(found.is_null()) << "no reply " << id << "\nlog:\n" << run_->log_text();
        return found;
    }
    Json call_and_wait(const std::string& id, const std::string& name, const Json& args) {
        call(id, name, args);
        return reply(id);
    }
    std::vector<Json> events(const std::string& name, std::size_t from = 0) {
        std::vector<Json> out;
        const auto log = page_log();
        for (std::size_t i = from; i < log.size(); ++i)
            if (log[i].value("event", std::string()) == name) out.push_back(log[i]["payload"]);
        return out;
    }
    std::vector<Json> service_record() { return jsonl(plugins_ / "share_game" / "standin_record.jsonl"); }
    std::vector<int> service_pids() {
        std::vector<int> pids;
        for (const auto& e : service_record())
            if (e.value("event", std::string()) == "started") pids.push_back(e.value("pid", 0));
        return pids;
    }
    bool service_alive(int pid) { return platform::process_name(static_cast<std::uint32_t>(pid)).has_value(); }
    // Ends the stand-in services still running (a pid checked by its name).
    void end_services() {
        for (int pid : service_pids())
            if (pid > 0 && platform::process_name(static_cast<std::uint32_t>(pid)) == "PLGameService.exe")
                ::kill(pid, SIGKILL);
    }
    bool run_steps_complete(std::size_t from) {
        std::set<std::string> seen;
        for (const auto& p : events("share_game_notify_game_run_steps", from)) seen.insert(p.dump());
        for (const auto& want : {R"({"step":1,"status":1,"msg":"find game path success"})", R"({"step":2,"status":1,"msg":"success"})",
                                 R"({"step":3,"status":1,"msg":"success"})", R"({"step":4,"status":1,"msg":"success"})"})
            if (!seen.contains(want)) return false;
        return true;
    }

    MainWindowRun e2e_;
    StandInService* service_ = nullptr;
    PlovinRun* run_ = nullptr;
    Control& control_ = e2e_.control;
    fs::path plugins_;
};

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

const Json success_reply = Json{{"ok", Json{{"success", true}, {"msg", "成功"}, {"data", {{"status", 1}}}}}};
const Json login_args = Json{{"params", {{"orderNo", "A1B2"}, {"gameID", 300}, {"platform", 2}}}};

TEST_F(ShareGameEndToEnd, LoginsRunStepsServiceExitAndStop) {
    // A first login installs both plugins and starts the service with the port.
    auto first = call_and_wait("login1", "share_game_login_game", login_args);
    ASSERT_EQ(first.dump(), success_reply.dump()) << first.dump() << "\nlog:\n" << run_->log_text();
    ASSERT_TRUE(wait_until([&] { return run_steps_complete(0); }, 120s)) << page_log().dump();
    const auto record = service_record();
    ASSERT_FALSE(record.empty());
    const auto started = record.front();
    ASSERT_EQ(started.value("event", std::string()), "started") << started.dump();
    EXPECT_EQ(started["args"].size(), 1u);
    EXPECT_EQ(started["args"][0], std::to_string(started.value("port", 0)));
    EXPECT_EQ(fs::path(started.value("cwd", std::string())), plugins_ / "share_game");
    EXPECT_EQ(started["ver.ini"], true);
    EXPECT_EQ(started["config.ini"], true);
    bool login_bytes = false;
    for (const auto& e : record) login_bytes |= e.value("hex", std::string()) == "0aa441314232cd012ca331313100";
    EXPECT_TRUE(login_bytes) << Json(record).dump();
    const std::string platform_login =
        R"({"jsonrpc":"2.0","method":"PlatformLogin","params":{"order_no":"A1B2","platform_type":2}})";
    ASSERT_TRUE(wait_until(
        [&] {
            const auto texts = cloud_save_requests(plugins_ / "cloud_save");
            return std::ranges::find(texts, platform_login) != texts.end();
        },
        60s));

    // Again, and then several at once with environment checks beside them.
    auto second = call_and_wait("login2", "share_game_login_game", login_args);
    EXPECT_EQ(second.dump(), success_reply.dump()) << second.dump();
    for (int i = 0; i < 3; ++i) call("together" + std::to_string(i), "share_game_login_game", login_args);
    for (int i = 0; i < 3; ++i) call("env" + std::to_string(i), "share_game_check_login_game_env", Json::object());
    int logged_in = 0;
    for (int i = 0; i < 3; ++i) {
        const auto r = reply("together" + std::to_string(i), 240s);
        if (r == success_reply) {
            ++logged_in;
        } else {
            EXPECT_EQ(r, (Json{{"err", "GameService 连接失败"}}))
                << r.dump();
        }
        EXPECT_EQ(reply("env" + std::to_string(i)).dump(), success_reply.dump());
    }
    EXPECT_GE(logged_in, 1);
    // One more, alone, always succeeds; only its service remains.
    ASSERT_EQ(call_and_wait("login3", "share_game_login_game", login_args).dump(), success_reply.dump());
    const auto pids = service_pids();
    ASSERT_GE(pids.size(), 4u);
    for (std::size_t i = 0; i + 1 < pids.size(); ++i)
        EXPECT_TRUE(wait_until([&] { return !service_alive(pids[i]); }, 60s)) << pids[i];
    ASSERT_TRUE(service_alive(pids.back()));

    // The service dies mid-session: the page hears it.
    ASSERT_EQ(platform::process_name(static_cast<std::uint32_t>(pids.back())), "PLGameService.exe");
    ::kill(pids.back(), SIGKILL);
    ASSERT_TRUE(wait_until([&] { return !events("share_game_exit").empty(); }, 60s)) << page_log().dump();
    EXPECT_EQ(events("share_game_exit")[0], Json(""));

    // A stop: the session ends and nothing more is heard of the service.
    auto stopped = call_and_wait("stop1", "share_game_stop_game", Json{{"params", {{"waitCloudSave", 0}}}});
    EXPECT_EQ(stopped.dump(), success_reply.dump()) << stopped.dump();

    // A service that never connects: the login gives up after its checks.
    spit(plugins_ / "share_game" / "standin_script.json", R"({"steps":[{"op":"hang"}]})");
    auto silent = call_and_wait("silent", "share_game_login_game", login_args);
    EXPECT_EQ(silent, (Json{{"err", "GameService 连接失败"}})) << silent.dump();
    fs::remove(plugins_ / "share_game" / "standin_script.json");
    const int hanging = service_pids().back();
    auto stopped_again = call_and_wait("stop2", "share_game_stop_game", Json{{"params", {{"waitCloudSave", 0}}}});
    EXPECT_EQ(stopped_again.dump(), success_reply.dump());
    for (int pid : service_pids()) EXPECT_TRUE(wait_until([&] { return !service_alive(pid); }, 60s)) << pid;
    EXPECT_FALSE(service_alive(hanging));

    // After the first stop's reply, no share_game_exit came any more.
    const auto log = page_log();
    std::size_t stop_at = log.size();
    for (std::size_t i = 0; i < log.size(); ++i)
        if (log[i].value("id", std::string()) == "stop1") stop_at = i;
    EXPECT_TRUE(events("share_game_exit", stop_at).empty()) << log.dump();

    // One record request and one package download for the whole run.
    std::size_t records = 0, packages = 0;
    for (const auto& r : service_->requests()) {
        const std::string target = r.value("target", std::string());
        records += target.starts_with("/anon/cms/getModDataByModId?modId=plovin_share_game_plugins_detail");
        packages += target.starts_with("/plugins/share_game/share_game_core.zip");
    }
    EXPECT_EQ(records, 1u);
    EXPECT_EQ(packages, 1u);
}

// The service's closes are traced with their code and reason, "None" for a
// close frame that carries none.
TEST_F(ShareGameEndToEnd, ClosesOfTheServiceAreTracedWithCodeAndReason) {
    ASSERT_EQ(call_and_wait("install", "share_game_login_game", login_args).dump(), success_reply.dump());
    struct Case {
        Json close;
        const char* traced;
    };
    const Case cases[] = {
        {Json{{"op", "close"}, {"code", 4001}, {"reason", "bye"}}, R"(msg="CloseFrame { code: 4001, reason: \"bye\" }")"},
        {Json{{"op", "close"}, {"code", nullptr}}, R"(msg="None")"},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.close.dump());
        spit(plugins_ / "share_game" / "standin_script.json",
             Json{{"steps", Json::array({Json{{"op", "await_login"}}, Json{{"op", "status"}, {"text", "connect"}}, c.close,
                                         Json{{"op", "hang"}}})}}
                 .dump());
        const std::string id = "close" + std::to_string(round++);
        ASSERT_EQ(call_and_wait(id, "share_game_login_game", login_args).dump(), success_reply.dump());
        EXPECT_TRUE(wait_until([&] { return run_->log_text().find(c.traced) != std::string::npos; }, 60s))
            << run_->log_text();
    }
    EXPECT_NE(run_->log_text().find(R"(msg_type="Close")"), std::string::npos);
    fs::remove(plugins_ / "share_game" / "standin_script.json");
}

// Root reads any file whatever its mode: as root the program runs without
// that power here, so that a file it may not read is unreadable to it too.
bool can_run_without_file_override() {
    return ::geteuid() != 0 || std::system("setpriv --bounding-set=-dac_override,-dac_read_search -- true") == 0;
}

class ShareGameIdentityEndToEnd : public ShareGameEndToEnd {
protected:
    void adjust(PlovinRunOptions& options) override {
        if (::geteuid() == 0 && can_run_without_file_override())
            options.launcher = {"setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"};
    }
};

// The identity a running service may have pinned is never replaced when it
// cannot be read: the login fails, both files stay as they are, and once they
// can be read again the same identity serves the next login.
TEST_F(ShareGameIdentityEndToEnd, IdentityThatCannotBeReadIsLeftAsItIs) {
    ASSERT_EQ(call_and_wait("first", "share_game_login_game", login_args).dump(), success_reply.dump())
        << run_->log_text();
    const fs::path pfx = plugins_ / "app" / "extends" / "cert" / "identity.pfx";
    const fs::path pass = pfx.parent_path() / "identity.pass";
    const std::string pfx_bytes = slurp(pfx), pass_bytes = slurp(pass);
    ASSERT_FALSE(pfx_bytes.empty());

    struct Case {
        const char* name;
        bool needs_permissions;  // the program must be bound by file modes
        // Makes the identity unreadable; gives what mends it.
        std::function<std::function<void()>()> spoil;
    };
    const Case cases[] = {
        {"locked by another process", false,
         [&] {
             const int fd = ::open(pfx.c_str(), O_RDWR | O_CLOEXEC);
             EXPECT_EQ(::flock(fd, LOCK_EX), 0);
             return std::function<void()>([fd] { ::close(fd); });
         }},
        {"unreadable", true,
         [&] {
             fs::permissions(pfx, fs::perms::none);
             return std::function<void()>(
                 [&] { fs::permissions(pfx, fs::perms::owner_read | fs::perms::owner_write); });
         }},
    };
    int n = 0;
    std::string skipped;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_permissions && !can_run_without_file_override()) {
            skipped = "the program cannot run bound by file modes here (setpriv could not drop CAP_DAC_OVERRIDE): "
                      "the unreadable identity was not tried";
            continue;
        }
        const std::string tag = std::to_string(++n);
        ASSERT_EQ(call_and_wait("stop" + tag, "share_game_stop_game", Json{{"params", {{"waitCloudSave", 0}}}}).dump(),
                  success_reply.dump());
        const auto mend = c.spoil();
        const std::size_t errors_before = count_of(run_->log_text(), "bridge identity cannot be read; left as it is");
        const auto refused = call_and_wait("spoiled" + tag, "share_game_login_game", login_args);
        EXPECT_EQ(refused, (Json{{"err", "socket拉起失败"}})) << refused.dump();
        EXPECT_GT(count_of(run_->log_text(), "bridge identity cannot be read; left as it is"), errors_before)
            << run_->log_text();
        mend();
        EXPECT_EQ(slurp(pfx), pfx_bytes);
        EXPECT_EQ(slurp(pass), pass_bytes);
        for (const auto& e : fs::directory_iterator(pfx.parent_path()))
            EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();

        // Readable again: the same identity serves, and the service that pins it connects.
        const auto again = call_and_wait("mended" + tag, "share_game_login_game", login_args);
        EXPECT_EQ(again.dump(), success_reply.dump()) << run_->log_text();
        EXPECT_EQ(slurp(pfx), pfx_bytes);
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// The files moved aside in the identity's folder, by the name they had.
std::map<std::string, std::string> set_aside(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (const auto at = name.find(".aside-"); at != std::string::npos) out[name.substr(0, at)] = slurp(e.path());
    }
    return out;
}

std::string identity_file(const std::string& password, std::chrono::system_clock::duration from,
                          std::chrono::system_clock::duration until) {
    const auto now = std::chrono::system_clock::now();
    auto bytes = services::bridge::make_identity_file(password, now + from, now + until);
    EXPECT_TRUE(bytes.has_value()) << bytes.error();
    return bytes.value_or("");
}

// Identity files that cannot serve never stop the server: each login after
// them is served by a new identity (the strict stand-in pins it and checks
// its dates), and the old files are kept under new names.
TEST_F(ShareGameIdentityEndToEnd, IdentityThatCannotBeUsedIsMovedAsideAndMadeAnew) {
    const fs::path pfx = plugins_ / "app" / "extends" / "cert" / "identity.pfx";
    const fs::path pass = pfx.parent_path() / "identity.pass";
    struct Case {
        const char* name;
        std::function<void()> spoil;
    };
    const Case cases[] = {
        {"identity.pass removed", [&] { fs::remove(pass); }},
        {"an expired certificate",
         [&] {
             spit(pfx, identity_file("Expired0Pass0016", -std::chrono::days(900), -std::chrono::hours(1)));
             spit(pass, "Expired0Pass0016");
         }},
        {"a damaged file", [&] { spit(pfx, slurp(pfx).substr(0, 200)); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::to_string(++n);
        // A pair to spoil, made by a login on an empty folder.
        std::error_code ec;
        fs::remove_all(pfx.parent_path(), ec);
        EXPECT_EQ(call_and_wait("made" + tag, "share_game_login_game", login_args).dump(), success_reply.dump())
            << run_->log_text();
        ASSERT_EQ(call_and_wait("stop" + tag, "share_game_stop_game", Json{{"params", {{"waitCloudSave", 0}}}}).dump(),
                  success_reply.dump());
        ASSERT_TRUE(fs::exists(pfx));
        c.spoil();
        std::map<std::string, std::string> spoiled{{"identity.pfx", slurp(pfx)}};
        if (fs::exists(pass)) spoiled["identity.pass"] = slurp(pass);

        // Two logins at once, then one alone: the files are replaced once,
        // and the logins after that keep the new pair. Of two at once the
        // later may find its service replaced by the other's.
        call("together" + tag + "a", "share_game_login_game", login_args);
        call("together" + tag + "b", "share_game_login_game", login_args);
        int served = 0;
        for (const char* which : {"a", "b"}) {
            const auto r = reply("together" + tag + which, 240s);
            if (r == success_reply) {
                ++served;
            } else {
                EXPECT_EQ(r, (Json{{"err", "GameService 连接失败"}})) << r.dump() << "\n" << run_->log_text();
            }
        }
        EXPECT_GE(served, 1) << run_->log_text();
        const auto alone = call_and_wait("alone" + tag, "share_game_login_game", login_args);
        EXPECT_EQ(alone.dump(), success_reply.dump()) << run_->log_text();
        EXPECT_EQ(set_aside(pfx.parent_path()), spoiled);
        std::size_t aside_files = 0;
        for (const auto& e : fs::directory_iterator(pfx.parent_path()))
            aside_files += e.path().filename().string().find(".aside-") != std::string::npos;
        EXPECT_EQ(aside_files, spoiled.size()) << "moved aside once";
        EXPECT_TRUE(services::bridge::load_pfx_identity(pfx, {.password = ""}).has_value());
    }
}

class ShareGamePasswordSettingEndToEnd : public ShareGameEndToEnd {
protected:
    static constexpr const char* kPassword = "Setting0Pass0016";
    void adjust(PlovinRunOptions& options) override {
        options.extra_env[services::bridge::kIdentityPasswordSetting] = kPassword;
    }
};

// With the password setting the installed identity file is opened with it
// and serves as it is; a damaged one is replaced by one under the same
// password. The password is never written down or logged.
TEST_F(ShareGamePasswordSettingEndToEnd, InstalledIdentityServesAndADamagedOneIsReplaced) {
    const fs::path pfx = plugins_ / "app" / "extends" / "cert" / "identity.pfx";
    const std::string installed = identity_file(kPassword, -std::chrono::hours(1), std::chrono::days(365));
    spit(pfx, installed);
    for (int round = 0; round < 2; ++round) {
        const auto served = call_and_wait("installed" + std::to_string(round), "share_game_login_game", login_args);
        EXPECT_EQ(served.dump(), success_reply.dump()) << run_->log_text();
    }
    EXPECT_EQ(slurp(pfx), installed);
    EXPECT_FALSE(fs::exists(pfx.parent_path() / "identity.pass"));

    ASSERT_EQ(call_and_wait("stop", "share_game_stop_game", Json{{"params", {{"waitCloudSave", 0}}}}).dump(),
              success_reply.dump());
    spit(pfx, "damaged");
    const auto replaced = call_and_wait("damaged", "share_game_login_game", login_args);
    EXPECT_EQ(replaced.dump(), success_reply.dump()) << run_->log_text();
    EXPECT_EQ(set_aside(pfx.parent_path()), (std::map<std::string, std::string>{{"identity.pfx", "damaged"}}));
    EXPECT_TRUE(services::bridge::load_pfx_identity(pfx, {.password = kPassword}).has_value());
    EXPECT_FALSE(fs::exists(pfx.parent_path() / "identity.pass"));
    EXPECT_EQ(run_->log_text().find(kPassword), std::string::npos) << "the password was logged";
}

}  // namespace
}  // namespace plovin::testing
