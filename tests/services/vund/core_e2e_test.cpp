// The core check end to end: headless shell, the stand-in service offering
// the record and package, the stand-in core started from the unpacked
// package and answering over the real pipes.
#include "services/vund/core_check.hpp"

#include "platform/process.hpp"
#include "runtime/log.hpp"
#include "services/bridge/core_request.hpp"
#include "shell/headless.hpp"
#include "store/config_store.hpp"
#include "support/core_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/stand_in_service.hpp"
#include "support/standin_core.hpp"
#include "support/zip_builder.hpp"
#include "tools/crypto.hpp"
#include "tools/zip.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace plovin::services::vund {
namespace {

using namespace std::chrono_literals;
using bridge::Json;
using plovin::testing::core_event;
using plovin::testing::core_pids;
using plovin::testing::core_record;
using plovin::testing::ScopedEnv;
using plovin::testing::ScratchDir;
using plovin::testing::slurp;
using plovin::testing::spit;
using plovin::testing::StandInService;
using plovin::testing::wait_core_record;
namespace fs = std::filesystem;

// Path of the record inside the overlay. offer() writes it, and the first test expects the check
// to ask for it as /anon/cms/getModDataByModId?modId=plovin_xgq_plugs_detail.
const char* const record_file = "anon/cms/getModDataByModId/plovin_xgq_plugs_detail.json";

// The address and digest sit at result.datas[0].properties. The urls text goes in as one string,
// not as an array.
Json record_of(const std::string& urls, const std::string& md5) {
    return Json{{"success", true},
                {"code", 0},
                {"result", {{"datas", Json::array({Json{{"properties", {{"url", urls}, {"md5", md5}}}}})}}}};
}

// Fixture giving a test its own app data, pipes, shell and core image name. SetUp does not start
// the service: a test fills the overlay and calls start_service() before check() or a fetch,
// because that call also sets the CA file and the host map.
class CoreE2eTest : public ::testing::Test {
protected:
    // Paths and pipes are redirected into the scratch directory before the bridge is made, so
    // nothing below works on the user's real directories.
    void SetUp() override {
        appdata_.emplace("PLOVIN_APPDATA", (scratch_.path() / "app").string());
        pipes_.emplace("PLOVIN_PIPE_DIR", (scratch_.path() / "pipe").string());
        // A proxy taken from the environment could catch the requests meant for the local service.
        // Nothing sets these variables back afterwards.
        for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
            ::unsetenv(v);
        shell_ = std::make_shared<shell::HeadlessShell>();
        shell::install_shell(shell_);
        shell::WindowOptions main;
        main.label = "main";
        main.page.url = "https://page.test/main";
        ASSERT_TRUE(shell_->open_window(main).has_value());

        // The image name is derived from the test's name. The check ends a running core of the
        // same image name even when it lies in another directory, so a shared name would let one
        // test's check kill another test's core.
        image_ = plovin::testing::unique_core_name(::testing::UnitTest::GetInstance()->current_test_info()->name());
        state_ = vund_plugins_state_init();
        // The path has the Windows form with a backslash. Its first part, xgq, is the directory
        // that core_dir() ends in.
        state_->lock_blocking()->exec_path = "xgq\\" + image_;
        // Both arguments are plain strings, so the compiler would not notice a swap: the reply
        // pipe comes first, the request pipe second.
        bridge_ = shell::make_managed<bridge::BridgePipe>(
            bridge::bridge_pipe_new(std::string(bridge::xgq_reply_pipe_name), std::string(bridge::xgq_request_pipe_name)));
        // The overlay must exist even for tests that put nothing in it, since start_service()
        // hands it to the service.
        fs::create_directories(overlay());
    }
    // A launched core outlives the check that started it, so the cores are killed here. core_pids
    // also lists cores that have died already; kill then simply fails and its result is ignored.
    // The scratch directory still exists at this point, as members are destroyed after TearDown.
    void TearDown() override {
        for (int pid : core_pids(core_dir())) ::kill(pid, SIGKILL);
        for (int pid : core_pids(scratch_.path() / "old")) ::kill(pid, SIGKILL);
        bridge_.reset();
    }

    fs::path overlay() const { return scratch_.path() / "overlay"; }
    fs::path core_dir() const { return scratch_.path() / "app" / "com.plovin.client" / "plugins" / "xgq"; }
    fs::path package_file() const { return core_dir() / "xgq_core.zip"; }

    // A package holding the stand-in core under this test's image name.
    std::string core_package() const {
        plovin::testing::ZipBuilder zip;
        plovin::testing::ZipEntry entry;
        entry.name = image_;
        entry.data = slurp(plovin::testing::standin_core_path());
        entry.method = plovin::testing::ZipMethod::stored;
        // A regular file with mode rwxr-xr-x. The core can be started only if unpacking carries
        // the execute bit over, which the first test checks.
        entry.mode = 0100755;
        zip.add(entry);
        return zip.bytes();
    }

    // Serves `package` under /plugins/xgq/<name> with a record naming `urls` and `md5`.
    void offer(const std::string& urls, const std::string& md5) { spit(overlay() / record_file, record_of(urls, md5).dump()); }
    // The port is unknown while the record is being written, so the text keeps the {{PORT}} mark,
    // which the service fills in when it serves the record.
    std::string package_url(const std::string& name) const { return "https://localhost:{{PORT}}/plugins/xgq/" + name; }

    // The order matters: the CA file and the host name are known only once the service runs, and
    // both must be in place before the first request.
    void start_service() {
        auto service = StandInService::start(StandInService::default_fixtures(), 0, overlay());
        ASSERT_TRUE(service) << service.error();
        service_ = std::move(*service);
        // The package addresses use https, so the client has to accept the certificate of this
        // service instance.
        ca_.emplace("PLOVIN_CA_FILE", service_->ca_file().string());
        auto store = store::config_store().lock_blocking();
        *store = Json::object();
        const std::string host = service_->host();
        store::store_set(*store, "host_map",
                         Json{{"web_host", host}, {"api_host", host}, {"page_host", host}, {"msgpipe_host", host},
                              {"paysuccess_host", host}});
    }

    // Runs one check to its end on the calling thread. value() takes off the runtime's own result
    // layer and leaves the check's answer, so a test can compare the error text directly.
    std::expected<void, std::string> check() {
        CoreCheckOptions options;
        options.image_name = image_;
        options.launch_wait = 60s;  // the machine may be loaded; the check itself waits 10 s
        auto task = check_or_launch_core(app::AppHandle{"main"}, bridge_, state_, std::move(options));
        return runtime::block_on(std::move(task)).value();
    }

    // Sends first and then waits for the reply to that request. The timeout depends on the method.
    std::expected<Json, std::string> request(const std::string& method, Json params) {
        auto pending = plovin::testing::CoreFixture::send_blocking(bridge_, method, std::move(params),
                                                                   bridge::core_request_timeout(method));
        return runtime::block_on(bridge::await_core_reply(std::move(pending))).value();
    }

    // Compares the start of the target, so a path without its query counts requests with any
    // query. A logged request without a target counts as an empty text and does not match the
    // paths asked for here.
    std::size_t requests_for(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& r : service_->requests())
            if (r.value("target", std::string()).starts_with(path)) ++n;
        return n;
    }

    // Members are destroyed in reverse order. scratch_ comes first so that its directory outlives
    // the service, the bridge and the environment values that refer to it.
    ScratchDir scratch_;
    // Optional because the values are known late: the first two are set in SetUp, the CA file
    // after the service has started.
    std::optional<ScopedEnv> appdata_, pipes_, ca_;
    std::shared_ptr<shell::HeadlessShell> shell_;
    std::string image_;
    shell::Managed<VundPluginsState> state_;
    shell::Managed<bridge::BridgePipe> bridge_;
    std::unique_ptr<StandInService> service_;
};

// Walks the whole path once: record, download, digest, unpacking, launch and two requests. It then
// shows that further checks cause no traffic and no second core.
TEST_F(CoreE2eTest, FirstCheckDownloadsVerifiesUnpacksLaunchesAndServes) {
    const std::string package = core_package();
    spit(overlay() / "plugins/xgq/core.zip", package);
    // The digest is left as a mark naming the overlay file, and the service puts in the MD5 of the
    // package it serves. Tests that need a wrong digest compute one themselves.
    offer(package_url("core.zip"), "{{MD5:plugins/xgq/core.zip}}");
    start_service();
    fs::create_directories(core_dir());
    // The script has to be there before the check launches the core. It fixes the reply to
    // getProcessList; a method not listed, such as checkAnticheat, gets its own parameters back.
    plovin::testing::write_core_script(core_dir(), {{"methods", {{"getProcessList", {{"reply", R"([{"pid":1,"name":"game.exe"}])"}}}}}});

    ASSERT_EQ(check(), (std::expected<void, std::string>{}));
    // The downloaded file stays beside the unpacked core, byte for byte.
    EXPECT_EQ(slurp(package_file()), package);
    EXPECT_NE(fs::status(core_dir() / image_).permissions() & fs::perms::owner_exec, fs::perms::none);
    ASSERT_EQ(core_pids(core_dir()).size(), 1u);
    // The core receives a single argument, built from this process's pid and the default token.
    EXPECT_EQ(core_record(core_dir()).front()["args"],
              Json::array({Json(core_start_argument(platform::current_pid(), default_core_token))}));
    {
        // The lock is confined to this block because the checks below work on the same state.
        auto s = state_->lock_blocking();
        EXPECT_TRUE(s->core_launched);
        EXPECT_GT(s->last_check_time, 0);
    }
    EXPECT_EQ(requests_for("/anon/cms/getModDataByModId?modId=plovin_xgq_plugs_detail"), 1u);
    EXPECT_EQ(requests_for("/plugins/xgq/core.zip"), 1u);

    EXPECT_EQ(request("getProcessList", nullptr), Json::parse(R"([{"pid":1,"name":"game.exe"}])"));
    EXPECT_EQ(request("checkAnticheat", Json{{"game", 42}}), Json({{"game", 42}}));

    // Within the re-check window nothing is asked again, whoever calls.
    std::vector<runtime::JoinHandle<std::expected<void, std::string>>> checks;
    // All four checks are started before the first is joined, so they can overlap. They keep the
    // default launch wait, as none of them should launch anything.
    for (int i = 0; i < 4; ++i) {
        CoreCheckOptions options;
        options.image_name = image_;
        checks.push_back(runtime::spawn(check_or_launch_core(app::AppHandle{"main"}, bridge_, state_, std::move(options))));
    }
    for (auto& c : checks) EXPECT_TRUE(c.join_blocking().value());
    // Still one record request after five checks: the first made it and the four later ones added
    // none.
    EXPECT_EQ(requests_for("/anon/cms/getModDataByModId"), 1u);
    EXPECT_EQ(core_pids(core_dir()).size(), 1u);
}

// A core killed from outside within the re-check window is started again by
// the next check, and serves.
TEST_F(CoreE2eTest, ACoreKilledFromOutsideIsStartedAgainByTheNextCheck) {
    const std::string package = core_package();
    spit(overlay() / "plugins/xgq/core.zip", package);
    offer(package_url("core.zip"), "{{MD5:plugins/xgq/core.zip}}");
    start_service();

    ASSERT_EQ(check(), (std::expected<void, std::string>{}));
    const auto first = core_pids(core_dir());
    ASSERT_EQ(first.size(), 1u);
    ::kill(first.front(), SIGKILL);
    // Gone, or left as a zombie nobody reaps.
    auto alive = [](int pid) {
        // For a process that is gone the file cannot be opened, the text stays empty, no bracket
        // is found and the answer is false.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The line reads like "123 (core) Z 1". The process name may itself hold brackets or
        // blanks, so the last closing bracket is searched, and the state letter stands two places
        // after it.
        const auto close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
    };
    // The kill takes effect with a delay. Without this wait the next check could still find the
    // old core running; the deadline keeps a stuck process from hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (alive(first.front()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(alive(first.front()));

    ASSERT_EQ(check(), (std::expected<void, std::string>{}));
    const auto started = core_pids(core_dir());
    // The records keep the killed core's pid, so two are listed, with the new one at the back.
    ASSERT_EQ(started.size(), 2u);
    EXPECT_TRUE(alive(started.back()));
    EXPECT_EQ(request("checkAnticheat", Json{{"game", 7}}), Json({{"game", 7}}));
}

// A core that sends more than it promises (a pid in its start-up message,
// jsonrpc and the method in its replies) is served the same.
TEST_F(CoreE2eTest, ACoreSendingMoreThanItPromisesIsServedTheSame) {
    // Set before the check, because the core takes its environment from this process at launch.
    ScopedEnv full("PLOVIN_STANDIN_MODE", "full");
    const std::string package = core_package();
    spit(overlay() / "plugins/xgq/core.zip", package);
    offer(package_url("core.zip"), "{{MD5:plugins/xgq/core.zip}}");
    start_service();
    fs::create_directories(core_dir());
    ASSERT_EQ(check(), (std::expected<void, std::string>{}));
    EXPECT_EQ(request("checkAnticheat", Json{{"game", 42}}), Json({{"game", 42}}));
    // Parameters may also be a plain text, which comes back unchanged.
    EXPECT_EQ(request("getGameProcessInfo", "text"), Json("text"));
}

// Four ways a download can go wrong, each with an older package already on disk. All must give the
// same error and leave that package as it was.
TEST_F(CoreE2eTest, ATamperedPackageIsNeverUnpackedOrRun) {
    const std::string package = core_package();
    const std::string md5 = tools::md5_hex(package);
    // The old package is a valid zip with a file of its own, so unpacking it by mistake would
    // leave old.txt behind as a trace.
    plovin::testing::ZipBuilder old_zip;
    plovin::testing::ZipEntry old_entry;
    old_entry.name = "old.txt";
    old_entry.data = "the package installed before";
    old_zip.add(old_entry);
    const std::string old_package = old_zip.bytes();
    spit(overlay() / "plugins/xgq/core.zip", package);
    // The right package with eight bytes added, so its digest no longer fits the record.
    spit(overlay() / "plugins/xgq/other.zip", package + "tampered");
    spit(overlay() / "plugins/xgq/busy.html", "<html><body>服务器繁忙</body></html>");
    start_service();
    struct Case {
        const char* name;
        std::string urls;
        std::string md5;
    };
    // The second case serves the right bytes under a wrong digest. In the last one gone.zip was
    // not put in the overlay, so the service answers with an error status.
    const Case cases[] = {
        {"bytes differ from the record", package_url("other.zip"), md5},
        {"record digest differs from the bytes", package_url("core.zip"), tools::md5_hex("another package")},
        {"an error page with status 200", package_url("busy.html"), md5},
        {"an error status", package_url("gone.zip"), md5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        offer(c.urls, c.md5);
        // Written anew in each round. Its digest differs from the offered one, so the check has to
        // try a download.
        spit(package_file(), old_package);
        EXPECT_EQ(check(), std::unexpected(std::string("下载失败")));
        EXPECT_EQ(slurp(package_file()), old_package) << "the old package stays";
        EXPECT_FALSE(fs::exists(core_dir() / "old.txt")) << "nothing is unpacked";
        EXPECT_FALSE(fs::exists(core_dir() / image_));
        EXPECT_TRUE(core_record(core_dir()).empty()) << "nothing is run";
        EXPECT_FALSE(state_->lock_blocking()->core_launched);
    }
}

// The old core has the same image name but runs from another directory, so its records can be told
// apart from those of the new core.
TEST_F(CoreE2eTest, AnOldCoreLeftRunningIsEndedFirst) {
    // A core of an earlier run, still serving the core's pipes.
    const fs::path old_dir = scratch_.path() / "old";
    const auto old_exec = plovin::testing::install_standin_core(old_dir, image_);
    platform::SpawnOptions spawn;
    // The same argument the check would pass, so the old core serves the same pipes as the new
    // one.
    spawn.argv = {old_exec.string(), core_start_argument(platform::current_pid(), default_core_token)};
    auto old_core = platform::spawn_process(spawn);
    ASSERT_TRUE(old_core);
    // Waiting for the start record makes sure the check meets a running core and not one still
    // starting up.
    ASSERT_TRUE(wait_core_record(old_dir, core_event("started")));

    const std::string package = core_package();
    spit(overlay() / "plugins/xgq/core.zip", package);
    offer(package_url("core.zip"), tools::md5_hex(package));
    start_service();
    // The package on disk is current: only the launch is left to do.
    spit(package_file(), package);
    // Unpacked by hand, since no download is expected to bring the image into place.
    ASSERT_TRUE(tools::unzip_to_dir(package_file().string()));

    log::Capture capture;
    ASSERT_EQ(check(), (std::expected<void, std::string>{}));
    EXPECT_TRUE(old_core->has_exited());
    // 128 plus signal number 9, SIGKILL: the old core was killed and did not exit by itself.
    EXPECT_EQ(old_core->exit_status(), 128 + 9);
    EXPECT_EQ(requests_for("/plugins/xgq/core.zip"), 0u);
    ASSERT_EQ(core_pids(core_dir()).size(), 1u);

    EXPECT_EQ(request("getGameProcessInfo", Json{{"pid", 9}}), Json({{"pid", 9}}));
    // The reply alone does not tell which core answered. The new core's record must show the
    // request and the old core's must not.
    EXPECT_TRUE(wait_core_record(core_dir(), core_event("request")));
    EXPECT_FALSE(std::ranges::any_of(core_record(old_dir), core_event("request")));
}

// offer() is not called, so the record and package come from the service's default fixtures.
// Fetching, downloading and unpacking are called one by one instead of through check().
TEST_F(CoreE2eTest, TheServicesOwnRecordOffersTheBuiltPackage) {
    start_service();
    auto info = runtime::block_on(plugins::get_cur_core_info_by_url(core_record_key)).value();
    ASSERT_TRUE(info) << info.error();
    ASSERT_EQ(info->download_url_list.size(), 1u);
    EXPECT_EQ(info->md5, tools::file_md5(plovin::testing::standin_core_package().string()));

    const std::string file = package_file().string();
    EXPECT_EQ(runtime::block_on(plugins::download_plugins(file, *info)).value(), std::string("下载成功"));
    EXPECT_FALSE(plugins::file_md5_differs(file, info->md5));
    ASSERT_TRUE(tools::unzip_to_dir(file));
    // This package carries the real image name, not the one made for the test.
    EXPECT_NE(fs::status(core_dir() / "PlovinCore.exe").permissions() & fs::perms::owner_exec, fs::perms::none);
}

// Runs the ready-made overlays from the source tree, each with its own service, and checks both
// the download's answer and what is left on disk.
TEST_F(CoreE2eTest, ServiceOverlaysOfferWrongDigestErrorPageAndSeveralAddresses) {
    const fs::path overlays = PLOVIN_SOURCE_DIR "/devkit/service/overlays";
    struct Case {
        const char* overlay;
        std::expected<std::string, std::string> want;
        // Number of addresses the record must yield. Two addresses still end in failure for
        // core_error_page, while three lead to success for core_several_addresses.
        std::size_t addresses;
    };
    const Case cases[] = {
        {"core_wrong_md5", std::unexpected(std::string("下载失败")), 1},
        {"core_error_page", std::unexpected(std::string("下载失败")), 2},
        {"core_several_addresses", std::string("下载成功"), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.overlay);
        // The service and its CA setting live for one round, so the next overlay starts with its
        // own port and certificate.
        auto service = StandInService::start(StandInService::default_fixtures(), 0, overlays / c.overlay);
        ASSERT_TRUE(service) << service.error();
        ScopedEnv ca("PLOVIN_CA_FILE", (*service)->ca_file().string());
        {
            // The host map must follow each new service. The block releases the store's lock
            // before the fetch below.
            auto store = store::config_store().lock_blocking();
            *store = Json::object();
            const std::string host = (*service)->host();
            store::store_set(*store, "host_map",
                             Json{{"web_host", host}, {"api_host", host}, {"page_host", host}, {"msgpipe_host", host},
                                  {"paysuccess_host", host}});
        }
        plugins::PluginFetchOptions quick;
        // The failing overlays may be retried, and a pause of one millisecond keeps that short.
        quick.retry_pause = 1ms;
        auto info = runtime::block_on(plugins::get_cur_core_info_by_url(core_record_key, quick)).value();
        ASSERT_TRUE(info) << info.error();
        EXPECT_EQ(info->download_url_list.size(), c.addresses);
        const std::string file = (scratch_.path() / c.overlay / "xgq_core.zip").string();
        EXPECT_EQ(runtime::block_on(plugins::download_plugins(file, *info, quick)).value(), c.want);
        // A file may exist only after success; a failed download leaves nothing under the target
        // name.
        EXPECT_EQ(fs::exists(file), c.want.has_value());
    }
}

}  // namespace
}  // namespace plovin::services::vund
