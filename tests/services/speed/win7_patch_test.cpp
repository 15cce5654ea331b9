// The system update steps over injected tools: the report program (a `cat`
// of a fixture, or a failing one), the stand-in installer, a driver file in
// a temporary folder, a plain HTTP server and the stand-in service as the
// two download sources.
#include "services/speed/win7_patch.hpp"

#include "devkit/common/test_http_server.hpp"
#include "runtime/log.hpp"
#include "static_config/app.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/stand_in_service.hpp"
#include "tools/crypto.hpp"
#include "tools/ini.hpp"
#include "tools/path.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace plovin::services::speed {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plovin::testing::ScopedEnv;
using plovin::testing::ScratchDir;
using plovin::testing::slurp;
using plovin::testing::spit;
using plovin::testing::StandInService;
using Result = std::expected<void, std::string>;
using Json = nlohmann::ordered_json;

// SetUp puts the digest of exactly this text into PLOVIN_SYSTEM_PATCH_MD5, so this string is the
// one content that counts as the genuine package. The digest is computed from it, so the text can
// be edited without touching anything else.
const std::string package_bytes = "MSCF the genuine update package, as this test has it";

enum class Report { without_update, with_update, program_fails, program_missing, undeletable };
enum class Package { missing, genuine, truncated, unwritable };
enum class Source { serves, fails };

// One row of the table. The defaults stand for a report without the update, no package on disk,
// both sources serving and the old driver in place, with success, no requests and no installation
// expected. A row names only what differs, so a row that should download has to state its request
// counts.
struct Win7Case {
    const char* name;
    Report report = Report::without_update;
    Package package = Package::missing;
    Source first = Source::serves;
    Source second = Source::serves;
    bool second_wrong_bytes = false;
    bool driver_present = true;
    bool driver_undeletable = false;
    bool installer_missing = false;
    Result result = {};
    int first_requests = 0;
    int second_requests = 0;
    bool installed = false;  // installer started, driver gone, flag "1"
};

class Win7PatchTest : public ::testing::Test {
protected:
    // The overlay folder is made before the service that is started on it, and the CA variable is
    // set after the start because the file's path comes from the running service.
    void SetUp() override {
        appdata_.emplace("PLOVIN_APPDATA", (scratch_.path() / "app").string());
        md5_.emplace("PLOVIN_SYSTEM_PATCH_MD5", tools::md5_hex(package_bytes));
        // A proxy setting inherited from the environment could send requests meant for the two
        // local servers elsewhere and upset the request counts.
        for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
            ::unsetenv(v);
        // The handler looks at first_serves_ on each request, so a row switches this source
        // between serving and answering 503 without registering it again. The flag is atomic
        // because the test sets it while the server may be answering.
        first_.on(win7_patch_first_path, [this](const devkit::RecordedRequest&) {
            if (!first_serves_) return devkit::Reply::text(503, "busy");
            return devkit::Reply::text(200, package_bytes, "application/octet-stream");
        });
        fs::create_directories(overlay());
        auto service = StandInService::start(StandInService::default_fixtures(), 0, overlay());
        ASSERT_TRUE(service) << service.error();
        service_ = std::move(*service);
        ca_.emplace("PLOVIN_CA_FILE", service_->ca_file().string());
        fs::create_directories(scratch_.path() / "installer");
        fs::copy_file(PLOVIN_BUILD_DIR "/devkit/installer/plovin_installer", installer());
    }

    fs::path overlay() const { return scratch_.path() / "overlay"; }
    fs::path installer() const { return scratch_.path() / "installer" / "wusa.exe"; }
    fs::path installer_record() const { return scratch_.path() / "installer" / "installer_record.json"; }
    fs::path driver() const { return scratch_.path() / "drivers" / "dervakosti.sys"; }
    std::string config_ini() const {
        return (fs::path(tools::config_dir(static_config::app_paths())) / "config.ini").string();
    }
    // Counts since the service started, not since the row began, so callers take the difference of
    // two readings. A record without a target counts as no match.
    int second_requests() const {
        int n = 0;
        for (const auto& r : service_->requests()) n += r.value("target", std::string()) == win7_patch_second_path;
        return n;
    }

    // Both source addresses are filled in for each row, even when a source is to fail. Whether
    // they serve is decided in the table loop, by first_serves_ and by the file in the overlay.
    Win7PatchTools tools_for(const Win7Case& c) {
        Win7PatchTools t;
        // A true probe lets the steps run on the test machine; the default probe says false there,
        // as the last test checks.
        t.probe = [] { return true; };
        const fs::path fixture = scratch_.path() / "systeminfo-fixture.txt";
        // The two reports differ only in the KB number, so the update's number is the one thing
        // that can change the outcome.
        spit(fixture, c.report == Report::with_update ? "OS 名称: Windows 7\r\n修补程序: [01]: KB3033929\r\n"
                                                      : "OS 名称: Windows 7\r\n修补程序: [01]: KB2533552\r\n");
        switch (c.report) {
            // `false` starts but exits with a failure status, while the program_missing row cannot
            // start at all. The undeletable row falls to the default branch and has a working
            // report program.
            case Report::program_fails: t.report_program = std::vector<std::string>{"false"}; break;
            case Report::program_missing: t.report_program = {(scratch_.path() / "no-such-program").string()}; break;
            default: t.report_program = {"cat", fixture.string()}; break;
        }
        t.installer_program = {c.installer_missing ? (scratch_.path() / "no-wusa").string() : installer().string()};
        t.driver_file = driver().string();
        t.first_source = first_.url(win7_patch_first_path);
        t.second_source = service_->url(win7_patch_second_path);
        // Millisecond pauses keep the rows with several retries quick, while the long download
        // timeout keeps a slow machine from adding failed tries.
        t.retry_pause = 1ms;
        t.download_timeout = 60s;
        t.report_read_pause = 1ms;
        return t;
    }

    // Members are destroyed in reverse order, so this one, declared first, outlives the service
    // whose overlay lies inside it.
    ScratchDir scratch_;
    std::optional<ScopedEnv> appdata_, md5_, ca_;
    devkit::TestHttpServer first_;
    std::atomic<bool> first_serves_{true};
    std::unique_ptr<StandInService> service_;
};

TEST_F(Win7PatchTest, Table) {
    const Result download_failed = std::unexpected(std::string(win7_patch_download_failed));
    const Result install_failed = std::unexpected(std::string(win7_patch_install_failed));
    // The counts show the retry rule. When all tries fail there are six: two at the first source,
    // then four at the second. With wrong bytes there are two failures at the first source and one
    // answer from the second, then no more, so a failed request is retried but a wrong digest is
    // not.
    const Win7Case cases[] = {
        {.name = "update missing: downloaded from the first source, installed", .first_requests = 1, .installed = true},
        {.name = "update named anywhere in the report", .report = Report::with_update},
        {.name = "report program fails", .report = Report::program_fails},
        {.name = "report program missing", .report = Report::program_missing},
        {.name = "old report cannot be deleted", .report = Report::undeletable},
        {.name = "package there with the expected digest", .package = Package::genuine},
        {.name = "package there but truncated", .package = Package::truncated, .first_requests = 1, .installed = true},
        {.name = "first source fails twice: the third try goes to the second", .first = Source::fails,
         .first_requests = 2, .second_requests = 1, .installed = true},
        {.name = "every try fails", .first = Source::fails, .second = Source::fails, .result = download_failed,
         .first_requests = 2, .second_requests = 4},
        {.name = "downloaded bytes lack the digest", .first = Source::fails, .second_wrong_bytes = true,
         .result = download_failed, .first_requests = 2, .second_requests = 1},
        {.name = "package cannot be written", .package = Package::unwritable, .result = download_failed,
         .first_requests = 1},
        {.name = "old driver file absent", .driver_present = false, .first_requests = 1, .installed = true},
        {.name = "old driver file cannot be deleted", .driver_undeletable = true, .result = install_failed,
         .first_requests = 1},
        {.name = "installer cannot start", .installer_missing = true, .result = install_failed, .first_requests = 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one fixture, so each starts by clearing what the last one left: the app
        // folder, the driver and the installer's record. An old record would end the wait below at
        // once and be checked in place of the new one.
        fs::remove_all(scratch_.path() / "app");
        fs::remove_all(driver().parent_path());
        fs::remove(installer_record());
        const std::string package = win7_patch_package_path();
        switch (c.package) {
            case Package::missing: break;
            case Package::genuine: spit(package, package_bytes); break;
            // Ten characters, "MSCF the g", make a file that exists but has the wrong digest, so
            // the row expects a fresh download.
            case Package::truncated: spit(package, package_bytes.substr(0, 10)); break;
            // With a plain file in the folder's place the package cannot be stored. The row
            // expects one request, so this failure is not retried either.
            case Package::unwritable: spit(fs::path(package).parent_path(), "a file where the folder goes"); break;
        }
        // A folder with something in it cannot be removed as a single file, whatever rights the
        // test runs with. The driver_undeletable rows use the same trick.
        if (c.report == Report::undeletable) spit(fs::path(win7_patch_report_path()) / "inside", "x");
        if (c.driver_undeletable) spit(driver() / "inside", "x");
        else if (c.driver_present) spit(driver(), "old driver");
        if (c.second == Source::fails) {
            fs::remove(overlay() / "patch" / win7_patch_name);
        } else {
            // Written anew for each serving row, since an earlier row may have deleted the file or
            // put other bytes there.
            spit(overlay() / "patch" / win7_patch_name, c.second_wrong_bytes ? "other bytes" : package_bytes);
        }
        first_serves_ = c.first == Source::serves;
        // Both servers keep counting through the whole table, so the readings before the run are
        // the base for this row.
        const auto first_before = first_.request_count(win7_patch_first_path);
        const int second_before = second_requests();
        log::Capture capture;

        auto run = prepare_win7x64_patch(app::AppHandle{"main"}, tools_for(c));
        // value() takes off the outer layer that tells whether the task gave a result, leaving the
        // function's own result to compare.
        EXPECT_EQ(runtime::block_on(std::move(run)).value(), c.result);

        EXPECT_EQ(static_cast<int>(first_.request_count(win7_patch_first_path) - first_before), c.first_requests);
        EXPECT_EQ(second_requests() - second_before, c.second_requests);
        // An empty string stands for a flag that was not written. The row whose installer cannot
        // start expects it empty, so the flag must not be set ahead of a successful start.
        EXPECT_EQ(tools::read_ini_value("app", "need_restart_system", config_ini()), c.installed ? "1" : "");
        if (c.installed) {
            EXPECT_EQ(slurp(package), package_bytes);
            EXPECT_FALSE(fs::exists(driver()));
            // The installer is a separate process and may write its record after the function has
            // returned, hence the wait with a limit.
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (!fs::exists(installer_record()) && std::chrono::steady_clock::now() < deadline)
                runtime::block_on(runtime::sleep_for(10ms));
            const Json record = Json::parse(slurp(installer_record()), nullptr, false);
            EXPECT_EQ(record["argv"], (Json::array({installer().string(), package, "/quiet", "/norestart"})));
        } else if (c.driver_present && !c.driver_undeletable && c.result) {
            // Rows that succeed without installing must leave the old driver alone. For the rows
            // that end in an error this is not checked.
            EXPECT_TRUE(fs::exists(driver()));
        }
        if (c.second_requests > 0) {
            // The retry lines count the retries: the second comes before the first try on the mirror.
            std::vector<std::string> lines;
            for (const auto& r : capture.records("Plovin::tools::utils"))
                if (auto m = r.field("msg")) lines.push_back(*m);
            ASSERT_GE(lines.size(), 2u);
            EXPECT_EQ(lines[0], "开始第1次重试");
            EXPECT_EQ(lines[1], "开始第2次重试");
        }
        // Both rows begin without a package, so a file here could only come from a download that
        // should not have happened.
        if (c.report == Report::with_update || c.report == Report::program_fails) {
            EXPECT_FALSE(fs::exists(package));
        }
    }
}

// With the default tools the function reports success while leaving report, package, flag and
// driver as they were, since the probe declines before any step.
TEST_F(Win7PatchTest, TheDefaultToolsTouchNothing) {
    spit(driver(), "old driver");
    auto run = prepare_win7x64_patch(app::AppHandle{"main"}, default_win7_patch_tools());
    EXPECT_EQ(runtime::block_on(std::move(run)).value(), Result{});
    EXPECT_FALSE(fs::exists(win7_patch_report_path()));
    EXPECT_FALSE(fs::exists(win7_patch_package_path()));
    EXPECT_FALSE(fs::exists(config_ini()));
    EXPECT_TRUE(fs::exists(driver()));
    EXPECT_EQ(first_.request_count(win7_patch_first_path), 0u);
    EXPECT_EQ(second_requests(), 0);

    // Taken before the two host variables are set below, so it shows the built-in hosts.
    const auto defaults = default_win7_patch_tools();
    EXPECT_FALSE(defaults.probe());
    EXPECT_TRUE(defaults.report_program.empty());
    EXPECT_TRUE(defaults.installer_program.empty());
    EXPECT_EQ(defaults.first_source, std::string("http://download.microsoft.com") + win7_patch_first_path);
    EXPECT_TRUE(defaults.second_source.starts_with("https://")) << defaults.second_source;
    // The variables are read on each call of default_win7_patch_tools. They replace only the host,
    // with a port if given; the scheme stays http for the first source and https for the second.
    ScopedEnv host("PLOVIN_WIN7_PATCH_HOST", "127.0.0.1:8080");
    ScopedEnv mirror("PLOVIN_WIN7_PATCH_MIRROR_HOST", "mirror.test");
    EXPECT_EQ(default_win7_patch_tools().first_source, std::string("http://127.0.0.1:8080") + win7_patch_first_path);
    EXPECT_EQ(default_win7_patch_tools().second_source, std::string("https://mirror.test") + win7_patch_second_path);
}

}  // namespace
}  // namespace plovin::services::speed
