// The accelerator preparation against the stand-in service and the stand-in
// library: the re-check window on a fake clock, the record, the checked
// download, unloading before unpacking, loading once per module, and the
// system update step, pinned by result, state and the service's requests.
#include "services/speed/prepare.hpp"

#include "runtime/log.hpp"

#include "store/config_store.hpp"
#include "support/scoped_env.hpp"
#include "support/stand_in_service.hpp"
#include "support/standin_speed_core.hpp"
#include "support/zip_builder.hpp"
#include "tools/crypto.hpp"

#include <gtest/gtest.h>

#include <atomic>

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

// Path inside the overlay of the package record. offer() writes this file to replace the service's
// default record and removes it to get the default back.
const char* const record_file = "anon/cms/getModDataByModId/plovin_speed_plugins_detail.json";

// A package holding the stand-in library, and `extra` beside it so that
// its digest differs from the others'.
std::string speed_package(const std::string& library, const std::string& extra) {
    // Both entries go into one archive. The library is the same in each package built here, so
    // only version.txt makes the digests differ.
    plovin::testing::ZipBuilder zip;
    plovin::testing::ZipEntry entry;
    entry.name = "SpeedCore.dll";
    entry.data = library;
    zip.add(entry);
    plovin::testing::ZipEntry note;
    note.name = "version.txt";
    note.data = extra;
    zip.add(note);
    return zip.bytes();
}

// What the service has to offer in a case; offer() turns each value into a record file, or for
// down into an address that does not answer.
enum class Offer { current, upper_md5, next, tampered, not_zip, not_library, down };
// With missing, the downloaded archive is deleted before the case's own run, while the unpacked
// library stays in the folder.
enum class Local { as_left, missing };
// The library slot after the run: none, the very module from before, or a new one with the earlier
// module released.
enum class SdkAfter { empty, same, fresh };

// One row of the decision table. The defaults describe a successful run at clock 1000 that asks
// for the record and ends with a library loaded, so a row names only what differs from that.
struct PrepareCase {
    const char* name;
    bool prior = false;  // a completed preparation at 1000 first
    bool running = false;
    std::int64_t clock = 1000;
    Local local = Local::as_left;
    Offer offer = Offer::current;
    bool win7_fails = false;
    Result result = {};
    SdkAfter sdk = SdkAfter::fresh;
    bool loaded = true;
    // The expected stamp after the run. 1000 fits both a first success and a later run that leaves
    // the stamp of the prior one alone.
    std::int64_t last_check = 1000;
    int records = 1;   // record requests of the case's own run
    int packages = 0;  // package requests of the case's own run
    int inits = 0;     // library inits of the case's own run
    int win7 = 0;      // system update steps of the case's own run
};

const Result download_failed = std::unexpected(std::string("下载失败"));

class SpeedPrepareTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The application folder moves into the scratch directory, so that packages and libraries
        // land under speed_dir() and not in the user's own data.
        appdata_.emplace("PLOVIN_APPDATA", (scratch_.path() / "app").string());
        // A proxy set in the environment could take the requests meant for the local service, and
        // the request counts would then be wrong.
        for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
            ::unsetenv(v);
        library_bytes_ = slurp(plovin::testing::standin_speed_core_path());
        current_ = slurp(plovin::testing::standin_speed_package());
        ASSERT_FALSE(current_.empty());
        spit(overlay() / "plugins/speed/next.zip", speed_package(library_bytes_, "next"));
        spit(overlay() / "plugins/speed/tampered.zip", speed_package(library_bytes_, "tampered"));
        spit(overlay() / "plugins/speed/not_zip.zip", "these bytes are no zip archive");
        // A valid archive with an unusable library: it passes the download and the unpacking and
        // fails only at loading.
        spit(overlay() / "plugins/speed/not_library.zip", speed_package("MZ no library", "bad"));
        auto service = StandInService::start(StandInService::default_fixtures(), 0, overlay());
        ASSERT_TRUE(service) << service.error();
        service_ = std::move(*service);
        // The package addresses use https, so the client needs the service's own certificate
        // authority to accept the connection.
        ca_.emplace("PLOVIN_CA_FILE", service_->ca_file().string());
        point_store_at(service_->host());
    }
    // The config store outlives the fixture; without the reset the next test would start with the
    // host of a service that is gone.
    void TearDown() override { *store::config_store().lock_blocking() = Json::object(); }

    static void point_store_at(const std::string& host) {
        // The lock is held across clearing and filling, so no reader meets a store without its
        // host map.
        auto store = store::config_store().lock_blocking();
        *store = Json::object();
        store::store_set(*store, "host_map",
                         Json{{"web_host", host}, {"api_host", host}, {"page_host", host}, {"msgpipe_host", host},
                              {"paysuccess_host", host}});
    }

    fs::path overlay() const { return scratch_.path() / "overlay"; }
    fs::path speed_dir() const { return scratch_.path() / "app" / "com.plovin.client" / "plugins" / "speed"; }

    void offer(Offer o) {
        // Undoes an earlier Offer::down, which would otherwise keep the unreachable host for the
        // offers after it.
        point_store_at(service_->host());
        // The {{PORT}} and {{MD5:...}} marks are written as they stand; the record gets the real
        // port and file digest when it is served.
        const std::string base = "https://localhost:{{PORT}}/plugins/speed/";
        auto record = [&](const std::string& url, const std::string& md5) {
            spit(overlay() / record_file,
                 Json{{"success", true},
                      {"code", 0},
                      {"result", {{"datas", Json::array({Json{{"properties", {{"url", url}, {"md5", md5}}}}})}}}}
                     .dump());
        };
        switch (o) {
            // Without an overlay record the service falls back to its default one, which names the
            // current package.
            case Offer::current: fs::remove(overlay() / record_file); break;
            case Offer::upper_md5: {
                std::string md5 = tools::md5_hex(current_);
                // The digest is computed here because its letters must be raised by hand. The cast
                // to unsigned char keeps toupper defined for any char value.
                for (auto& ch : md5) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                record(base + "speed_core.zip", md5);
                break;
            }
            case Offer::next: record(base + "next.zip", "{{MD5:plugins/speed/next.zip}}"); break;
            // The address names one file and the digest another, so the download itself succeeds
            // and the digest check has to refuse it.
            case Offer::tampered: record(base + "tampered.zip", "{{MD5:plugins/speed/next.zip}}"); break;
            case Offer::not_zip: record(base + "not_zip.zip", "{{MD5:plugins/speed/not_zip.zip}}"); break;
            case Offer::not_library: record(base + "not_library.zip", "{{MD5:plugins/speed/not_library.zip}}"); break;
            // The requests go to another address, so the service sees none of them. That is why
            // the rows with this offer expect 0 record requests.
            case Offer::down: point_store_at("127.0.0.1:1"); break;
        }
    }

    // The callbacks capture the fixture and read clock_ and win7_fails_ when they are called, so a
    // test may change both between runs.
    SpeedPrepareOptions options() {
        SpeedPrepareOptions o;
        o.now = [this] { return clock_.load(); };
        o.fetch.record_timeout = 30s;
        // Few retries and a 10 ms pause keep the failing downloads quick.
        o.fetch.retries = 1;
        o.fetch.retry_pause = 10ms;
        o.win7_patch = [this](app::AppHandle) -> runtime::Async<Result> {
            // Counted before the failure is decided, so a failed update step also shows up as one
            // run.
            ++win7_runs_;
            if (win7_fails_) co_return std::unexpected(std::string(win7_patch_download_failed));
            co_return Result{};
        };
        return o;
    }

    // The outer value() belongs to block_on; the failure of the preparation itself stays in the
    // returned Result.
    Result prepare(const shell::Managed<SpeedPluginsState>& state) {
        return runtime::block_on(speed_prepare(app::AppHandle{"main"}, state, options())).value();
    }

    // Each request whose target starts with the prefix adds 1. The total covers the service's
    // whole life, so callers compare it with an earlier count.
    int count(const std::string& prefix) const {
        int n = 0;
        for (const auto& r : service_->requests()) n += r.value("target", std::string()).starts_with(prefix);
        return n;
    }
    int inits() const {
        int n = 0;
        for (const auto& name : plovin::testing::speed_call_names(speed_dir())) n += name == "SCAPI_SDKInitalizeV2";
        return n;
    }

    ScratchDir scratch_;
    std::optional<ScopedEnv> appdata_, ca_;
    std::unique_ptr<StandInService> service_;
    std::string library_bytes_, current_;
    std::atomic<std::int64_t> clock_{1000};
    std::atomic<int> win7_runs_{0};
    std::atomic<bool> win7_fails_{false};
};

// Runs each row on a fresh state, after a successful preparation at 1000 where the row asks for
// one, and compares result, slot, stamp and counters. A skip needs a loaded library and at most
// 600 s since the stamp: 1600 - 1000 = 600 still skips, 1601 checks again. A clock set back to 400
// skips too.
TEST_F(SpeedPrepareTest, DecisionTable) {
    const Result core_info_failed = std::unexpected(std::string("获取core_info失败"));
    const Result unzip_failed = std::unexpected(std::string("zip 解压失败"));
    const Result win7_failed = std::unexpected(std::string(win7_patch_download_failed));
    // The rows also pin the order of the steps. A tampered package leaves the old library in
    // place, so the digest is checked before unloading. A broken archive leaves the slot empty, so
    // unloading comes before unpacking. A failed system update leaves the stamp alone, so the
    // stamp is set last.
    const PrepareCase cases[] = {
        {.name = "first run: download, unpack, load", .packages = 1, .inits = 1, .win7 = 1},
        {.name = "599 s later: skipped", .prior = true, .clock = 1599, .sdk = SdkAfter::same, .records = 0},
        {.name = "600 s later: skipped", .prior = true, .clock = 1600, .sdk = SdkAfter::same, .records = 0},
        {.name = "601 s later, package current: the loaded module kept, stamp moves",
         .prior = true, .clock = 1601, .sdk = SdkAfter::same, .last_check = 1601, .win7 = 1},
        {.name = "clock set back: skipped", .prior = true, .clock = 400, .sdk = SdkAfter::same, .records = 0},
        {.name = "running: skipped whatever the time", .prior = true, .running = true, .clock = 99999,
         .sdk = SdkAfter::same, .records = 0},
        {.name = "record down on the first run", .offer = Offer::down, .result = core_info_failed,
         .sdk = SdkAfter::empty, .loaded = false, .last_check = 0, .records = 0},
        {.name = "record down later: success, library kept", .prior = true, .clock = 2000, .offer = Offer::down,
         .sdk = SdkAfter::same, .records = 0},
        {.name = "package missing: downloaded again, reloaded", .prior = true, .clock = 2000, .local = Local::missing,
         .last_check = 2000, .packages = 1, .inits = 1, .win7 = 1},
        {.name = "upper-case record digest: the package counts as current", .prior = true, .clock = 2000,
         .offer = Offer::upper_md5, .sdk = SdkAfter::same, .last_check = 2000, .win7 = 1},
        {.name = "a new package: downloaded, old library shut down, new one loaded", .prior = true, .clock = 2000,
         .offer = Offer::next, .last_check = 2000, .packages = 1, .inits = 1, .win7 = 1},
        {.name = "tampered package on the first run", .offer = Offer::tampered, .result = download_failed,
         .sdk = SdkAfter::empty, .loaded = false, .last_check = 0, .packages = 1},
        {.name = "tampered package later: the working library stays", .prior = true, .clock = 2000,
         .offer = Offer::tampered, .sdk = SdkAfter::same, .packages = 1},
        {.name = "unpack fails", .offer = Offer::not_zip, .result = unzip_failed, .sdk = SdkAfter::empty,
         .loaded = false, .last_check = 0, .packages = 1},
        {.name = "unpack fails later: unloaded", .prior = true, .clock = 2000, .offer = Offer::not_zip,
         .result = unzip_failed, .sdk = SdkAfter::empty, .loaded = false, .packages = 1},
        {.name = "load fails", .offer = Offer::not_library, .sdk = SdkAfter::empty, .loaded = false,
         .last_check = 0, .packages = 1},
        {.name = "system update fails on the first run", .win7_fails = true, .result = win7_failed,
         .sdk = SdkAfter::empty, .loaded = false, .last_check = 0, .packages = 1, .inits = 1, .win7 = 1},
        {.name = "system update fails later: the loaded module stays, stamp unchanged", .prior = true,
         .clock = 2000, .win7_fails = true, .result = win7_failed, .sdk = SdkAfter::same, .win7 = 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each row without package, library or recorded calls from the row before.
        fs::remove_all(speed_dir());
        auto state = speed_plugins_state_init();
        // The prior run must succeed whatever the row is about, so failure flag, clock and offer
        // are set to plain values here and to the row's own only after it.
        win7_fails_ = false;
        clock_ = 1000;
        offer(Offer::current);
        if (c.prior) {
            ASSERT_EQ(prepare(state), Result{});
        }
        // Held weakly: a reference of the test's own would keep the library mapped.
        std::weak_ptr<SpeedSdk> before = state->lock_blocking()->sdk;
        // False on a first run. The shutdown check at the end makes sense only if there was a
        // library to shut down.
        const bool had_library = !before.expired();
        state->lock_blocking()->running = c.running;
        if (c.local == Local::missing) fs::remove(speed_dir() / "speed_core.zip");
        offer(c.offer);
        win7_fails_ = c.win7_fails;
        clock_ = c.clock;
        // Taken after the prior run, so the differences below cover the row's own run only.
        const int records = count("/anon/cms/getModDataByModId?modId=plovin_speed_plugins_detail");
        const int packages = count("/plugins/speed/");
        const int init_calls = inits();
        const int win7 = win7_runs_;

        const Result got = prepare(state);
        if (c.offer == Offer::not_library) {
            ASSERT_FALSE(got);
            // Only the start of the text is fixed; what follows comes from the system's loader and
            // can vary.
            EXPECT_TRUE(got.error().starts_with("Failed to load SpeedCore library: ")) << got.error();
        } else {
            EXPECT_EQ(got, c.result);
        }
        {
            // The guard lives in this block alone. Held any longer, it would block the lock taken
            // below to clear the state.
            auto s = state->lock_blocking();
            switch (c.sdk) {
                case SdkAfter::empty: EXPECT_FALSE(s->sdk); break;
                case SdkAfter::same:
                    EXPECT_TRUE(s->sdk);
                    // lock() gives a temporary reference that is gone at the end of the statement,
                    // so it does not keep the module loaded.
                    EXPECT_EQ(s->sdk, before.lock());
                    break;
                case SdkAfter::fresh:
                    EXPECT_TRUE(s->sdk);
                    // Nobody owns the old module any more. On a first run this holds anyway, since
                    // there was none.
                    EXPECT_TRUE(before.expired());
                    break;
            }
            EXPECT_EQ(s->loaded, c.loaded);
            EXPECT_EQ(s->last_check_time, c.last_check);
        }
        EXPECT_EQ(count("/anon/cms/getModDataByModId?modId=plovin_speed_plugins_detail") - records, c.records);
        EXPECT_EQ(count("/plugins/speed/") - packages, c.packages);
        EXPECT_EQ(inits() - init_calls, c.inits);
        EXPECT_EQ(win7_runs_ - win7, c.win7);
        if (c.sdk == SdkAfter::fresh && had_library) {
            // The old library was shut down before the new package was unpacked.
            const auto names = plovin::testing::speed_call_names(speed_dir());
            // The folder was emptied at the start of the row, so this call can only come from the
            // row's own library.
            EXPECT_NE(std::find(names.begin(), names.end(), "SCAPI_SDKUnInitalize"), names.end());
        }
        *state->lock_blocking() = SpeedPluginsState{};
        // With the state cleared the module must have no owner left. A leaked reference would show
        // here, and the next row would meet a library still mapped from the same path.
        EXPECT_FALSE(plovin::testing::library_mapped(speed_dir() / "SpeedCore.dll"));
    }
}

// A preparation with nothing to do logs its start and why it stops, and
// asks the service nothing, also when the lock is free at once.
TEST_F(SpeedPrepareTest, SkipsLogTheirStartAndReason) {
    struct Case {
        const char* name;
        bool running;
        std::int64_t clock;
        const char* reason;
    };
    // The first row is 1300 - 1000 = 300 s after the stamp. The second lies far outside the
    // window, so there only the running flag can cause the skip.
    const Case cases[] = {
        {"within the window", false, 1300, "距离上次检测没有超过十分钟 并且程序已经拉起了"},
        {"an acceleration runs", true, 99999, "插件正在运行中"},
    };
    auto state = speed_plugins_state_init();
    clock_ = 1000;
    offer(Offer::current);
    ASSERT_EQ(prepare(state), Result{});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state->lock_blocking()->running = c.running;
        clock_ = c.clock;
        const int records = count("/anon/cms/getModDataByModId?modId=plovin_speed_plugins_detail");
        // Starts after the setup run, so only the lines of the next call are caught.
        log::Capture capture;
        EXPECT_EQ(prepare(state), Result{});
        const auto lines = capture.records("Plovin::services::speed");
        // The start and the reason, and nothing else: a third line would mean the preparation went
        // on.
        ASSERT_EQ(lines.size(), 2U);
        EXPECT_TRUE(capture.contains(log::Level::info, "Plovin::services::speed", "开始检测"));
        EXPECT_TRUE(capture.contains(log::Level::info, "Plovin::services::speed", c.reason));
        EXPECT_EQ(count("/anon/cms/getModDataByModId?modId=plovin_speed_plugins_detail"), records);
    }
    *state->lock_blocking() = SpeedPluginsState{};
}

// Both calls share one state and one clock value. Whichever comes second must find the library
// loaded and a stamp 0 s old, and so skip, which still counts as success.
TEST_F(SpeedPrepareTest, TwoCallersAtOnceMakeOneCheck) {
    auto state = speed_plugins_state_init();
    std::vector<runtime::JoinHandle<Result>> calls;
    // Both are spawned before either is joined, so that they can overlap.
    for (int i = 0; i < 2; ++i) calls.push_back(runtime::spawn(speed_prepare(app::AppHandle{"main"}, state, options())));
    for (auto& c : calls) EXPECT_EQ(c.join_blocking().value(), Result{});
    // One record, one package and one init for two callers: the check and the work must happen
    // under the same lock.
    EXPECT_EQ(count("/anon/cms/getModDataByModId?modId=plovin_speed_plugins_detail"), 1);
    EXPECT_EQ(count("/plugins/speed/"), 1);
    EXPECT_EQ(inits(), 1);
    EXPECT_TRUE(state->lock_blocking()->loaded);
    *state->lock_blocking() = SpeedPluginsState{};
}

}  // namespace
}  // namespace plovin::services::speed
