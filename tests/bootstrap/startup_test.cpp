/*
 * Runs the start-up sequence the way the loading page triggers it and checks the answer, the
 * logged progress, the registered states and the windows. SetUp installs a headless shell, empties
 * the process-wide state and starts a local update service; a test then writes a config.ini, calls
 * run() and reads the effects back from the shell, the service and the log capture. The
 * configuration has to be written before run(), because the sequence takes its hosts from there. A
 * failed start-up shows as a missing answer, one dialog and a recorded exit code.
 */
#include "bootstrap/startup.hpp"

#include "controller/common/loading.hpp"
#include "devkit/common/test_http_server.hpp"
#include "runtime/log.hpp"
#include "services/app/exit.hpp"
#include "services/app/start_instant.hpp"
#include "services/bridge/pipe.hpp"
#include "shell/headless.hpp"
#include "shell/managed_state.hpp"
#include "store/config_store.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>

using namespace plovin;
using namespace std::chrono_literals;
using plovin::testing::ScopedEnv;
using plovin::testing::ScratchDir;
using plovin::testing::spit;
using tools::Json;

namespace {

// Compared character for character with the target of each log record, so the spelling must stay
// equal to the one the sequence logs under; with any other text progress() would come back empty.
constexpr const char* target = "Plovin::bootstarp";
// The states a completed start-up leaves registered. The failure tests walk the same list to show
// that none of them exists when the sequence stopped early.
const std::vector<std::string> state_names{"vundPluginsState",      "speedPluginsState",     "cloudGamePluginsState",
                                           "shareGamePluginsState", "cloudSavePluginsState", "xgqBridgePipe",
                                           "cloudSaveBridgePipe"};

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        shell_ = std::make_shared<shell::HeadlessShell>();
        shell::install_shell(shell_);
        shell::managed_states().clear();
        bootstrap::app_bootstrap_reset();
        controller::common::set_startup_sequence(&bootstrap::app_bootstrap);
        *store::config_store().lock_blocking() = Json::object();
        // In place before any test can fail its start-up, so that an exit is stored in exit_code_
        // for the test to read.
        services::app::set_final_exit([this](shell::Shell&, int code) { exit_code_ = code; });
        auto certs = devkit::make_test_certificates(scratch_.path() / "ca");
        ASSERT_TRUE(certs) << certs.error();
        // Held in a member, because the variable must stay set for the whole test and not just for
        // SetUp.
        ca_ = std::make_unique<ScopedEnv>("PLOVIN_CA_FILE", certs->ca_cert.string());
        // The update service: no update offered.
        service_ = std::make_unique<devkit::TestHttpServer>(*certs);
        // An empty version without a forced update lets the sequence go on to its later steps. A
        // test that wants another answer registers the same path again.
        service_->on("/anon/build/version/get", [](const devkit::RecordedRequest&) {
            return devkit::Reply::json(200, R"({"success":true,"result":{"version":"","force_update":false,"blockurl":[]}})");
        });
    }
    std::string service_host() const { return "localhost:" + std::to_string(service_->port()); }
    // The exit hook captured this fixture, so it is taken out before the fixture goes.
    void TearDown() override {
        services::app::set_final_exit({});
        services::app::app_exit_reset();
        shell::managed_states().clear();
    }

    void write_config(const std::string& static_section) {
        spit(scratch_.path() / "appdata/com.plovin.client/config/config.ini", "[static]\r\n" + static_section);
    }

    // Blocks until the command has ended. An error result and a call without an answer both give
    // nullopt, but only the error also counts as a test failure; the failure tests rely on that
    // difference.
    std::optional<tools::InvokeResult> run(services::host::HostSelectionConfig hosts = {}) {
        auto r = runtime::block_on(
            controller::common::common_loading_load_complete(services::app::AppHandle{"loading"}, hosts));
        EXPECT_TRUE(r) << r.error();
        return r ? *r : std::nullopt;
    }

    // The sequence's own lines, each inside the span app_bootstrap.
    std::vector<std::string> progress(const log::Capture& capture) const {
        std::vector<std::string> lines;
        for (const auto& r : capture.records()) {
            if (r.target != target) continue;
            lines.push_back(r.message);
            // The span list must hold exactly this one entry without fields, so a line logged
            // outside app_bootstrap, or inside a further span, fails here.
            EXPECT_EQ(r.spans, (std::vector<log::SpanRecord>{{"app_bootstrap", {}}})) << r.message;
        }
        return lines;
    }

    // Declared before the two overrides, which are built from it. Members are destroyed in reverse
    // order, so the overrides end before the folder does.
    ScratchDir scratch_;
    ScopedEnv appdata_{"PLOVIN_APPDATA", scratch_ / "appdata"};
    ScopedEnv pipes_{"PLOVIN_PIPE_DIR", scratch_ / "pipes"};
    std::unique_ptr<ScopedEnv> ca_;
    std::unique_ptr<devkit::TestHttpServer> service_;
    std::shared_ptr<shell::HeadlessShell> shell_;
    // Starts at -1 to tell "no exit" from an exit with code 0.
    std::atomic<int> exit_code_{-1};
};

// Three calls: a full start-up, one after "main" was closed, and one with "main" still open. The
// list of opened windows ends with two entries, which shows that the third call opened none.
TEST_F(StartupTest, RunsTheSequenceOnceAndOpensMain) {
    write_config("web_host=" + service_host() +
                 "\r\napi_host=api.test\r\npage_host=page.test\r\nmsgpipe_host=pipe.test\r\n"
                 "paysuccess_host=pay.test\r\nchannel=demo\r\n");
    log::Capture capture;
    const auto before = std::chrono::steady_clock::now();
    auto reply = run();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->success);
    EXPECT_EQ(reply->msg, "成功");
    EXPECT_TRUE(reply->data.is_null());

    EXPECT_EQ(progress(capture), (std::vector<std::string>{"config_ini init ok", "update init ok", "manage init ok",
                                                           "listen_hotkeys init ok", "listen_update init ok"}));
    EXPECT_EQ(service_->request_count("/anon/build/version/get"), 1U);
    for (const auto& name : state_names) EXPECT_TRUE(shell::managed_states().contains(name)) << name;
    auto instant = *services::app::start_instant().lock_blocking();
    ASSERT_TRUE(instant);
    EXPECT_GE(*instant, before);

    auto main = shell_->window("main");
    ASSERT_TRUE(main);
    EXPECT_FALSE(main->visible);
    EXPECT_TRUE(main->options.page.url.starts_with("https://page.test?ver=1.0.0.559&channel=demo&"))
        << main->options.page.url;

    // A reload of the loading page: success again, nothing set up twice,
    // and window "main" reopened only because it went away.
    ASSERT_TRUE(shell_->close("main"));
    log::Capture again;
    auto second = run();
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->success);
    EXPECT_TRUE(progress(again).empty());
    EXPECT_TRUE(shell_->has_window("main"));
    auto third = run();
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->success);
    EXPECT_EQ(shell_->opened(), (std::vector<std::string>{"main", "main"}));
    EXPECT_EQ(exit_code_, -1);
}

// Only web_host is configured, so the remaining hosts must come from the lookup, whose candidates
// and config address point at port 1 of this machine. The user sees 1001 in the dialog, while the
// code given to the exit hook is 0.
TEST_F(StartupTest, ConfigurationFailureEndsTheProgramWith1001) {
    write_config("web_host=web.test\r\n");
    services::host::HostSelectionConfig hosts{{"", "localhost:1", "localhost:1", "localhost:1", "localhost:1"},
                                              "https://localhost:1/pl/config.json", 2s, 2s};
    log::Capture capture;
    auto reply = run(hosts);
    EXPECT_FALSE(reply);  // no answer: the program is ending
    EXPECT_EQ(exit_code_, 0);
    auto dialogs = shell_->dialogs();
    ASSERT_EQ(dialogs.size(), 1U);
    EXPECT_EQ(dialogs[0].title, "程序异常退出");
    EXPECT_NE(dialogs[0].text.find("1001"), std::string::npos) << dialogs[0].text;
    bool logged = false;
    for (const auto& r : capture.records("Plovin::controller::common"))
        logged |= r.level == log::Level::error && r.field("msg").value_or("").starts_with("接口请求失败");
    EXPECT_TRUE(logged);
    EXPECT_TRUE(progress(capture).empty());
    for (const auto& name : state_names) EXPECT_FALSE(shell::managed_states().contains(name)) << name;
    EXPECT_FALSE(shell_->has_window("main"));
}

// Here "success" is a text and "result" is missing. All hosts are configured, so the first step
// succeeds, and its line standing alone in the progress places the failure in the update check.
TEST_F(StartupTest, UpdateCheckFailureEndsTheProgramWith1001) {
    service_->on("/anon/build/version/get",
                 [](const devkit::RecordedRequest&) { return devkit::Reply::json(200, R"({"success":"yes"})"); });
    write_config("web_host=" + service_host() +
                 "\r\napi_host=a.test\r\npage_host=p.test\r\nmsgpipe_host=m.test\r\npaysuccess_host=s.test\r\n");
    log::Capture capture;
    EXPECT_FALSE(run());
    EXPECT_EQ(exit_code_, 0);
    ASSERT_EQ(shell_->dialogs().size(), 1U);
    EXPECT_NE(shell_->dialogs()[0].text.find("1001"), std::string::npos) << shell_->dialogs()[0].text;
    EXPECT_EQ(progress(capture), (std::vector<std::string>{"config_ini init ok"}));
    for (const auto& name : state_names) EXPECT_FALSE(shell::managed_states().contains(name)) << name;
}

}  // namespace
