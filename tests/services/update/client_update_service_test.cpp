// The client update against the stand-in product service: its offer, its
// paced package (the stand-in installer) and the installer's record.
#include "services/update/client_update.hpp"

#include "runtime/log.hpp"
#include "services/app/exit.hpp"
#include "shell/headless.hpp"
#include "store/config_store.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/stand_in_service.hpp"
#include "tools/crypto.hpp"
#include "tools/record.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace plovin::services::update {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs init over HTTPS from the version request to the started installer, and judges it by what it
// leaves behind: the installer's record, the window's events, the log and the service's list of
// requests.
TEST(ClientUpdateService, OfferedUpdateIsDownloadedCheckedAndInstalled) {
    testing::ScratchDir scratch;
    const std::string program = testing::slurp(PLOVIN_BUILD_DIR "/devkit/installer/plovin_installer");
    // Besides catching a missing build, this guards the size minus one below, which would wrap to
    // a huge number for an empty file.
    ASSERT_FALSE(program.empty());

    // The offer: version 2.0.1, the installer as the package, its last byte a
    // moment after the rest so that the final progress is reported.
    const fs::path overlay = scratch.path() / "overlay";
    testing::spit(overlay / "files" / "setup.exe", program);
    // The offer is written before the service has a port, so the URL carries a placeholder for the
    // service to fill in. The query splits the package in two: a program of 1000 bytes would come
    // as 999, a pause of 1.5 seconds, then 1.
    const std::string url = "https://localhost:{{PORT}}/files/setup.exe?standin_piece_bytes=" +
                            std::to_string(program.size() - 1) + "&standin_pause_ms=1500";
    const Json offer{{"success", true},
                     {"code", 0},
                     {"msg", ""},
                     {"result",
                      {{"version", "2.0.1"},
                       {"force_update", true},
                       {"blockurl", Json::array({Json{{"url", url}, {"md5", tools::md5_hex(program)}}})}}}};
    // The path in the overlay follows the request path /anon/build/version/get, with .json added.
    testing::spit(overlay / "anon" / "build" / "version" / "get.json", offer.dump());
    auto service = testing::StandInService::start(testing::StandInService::default_fixtures(), 0, overlay);
    ASSERT_TRUE(service) << service.error();

    testing::ScopedEnv ca("PLOVIN_CA_FILE", (*service)->ca_file().string());
    testing::ScopedEnv appdata("PLOVIN_APPDATA", (scratch.path() / "appdata").string());
    auto shell = std::make_shared<shell::HeadlessShell>();
    shell::install_shell(shell);
    shell::WindowOptions loading;
    // The label has to equal the one in the AppHandle given to init, since the events are read
    // back under it.
    loading.label = "loading";
    loading.page.url = "plovin://app/loading.html";
    ASSERT_TRUE(shell->open_window(loading).has_value());
    {
        // The inner block releases the store before init is spawned, because init builds its
        // request from these values and could not get at them while the lock is held.
        auto store = store::config_store().lock_blocking();
        *store = Json::object();
        store::store_set(*store, "channel", "qztdefault");
        store::store_set(*store, "update_product_name", "Plovin");
        store::store_set(*store, "client_version", tools::write_record(tools::ClientVersion{0, 0, 559}));
        const std::string host = (*service)->host();
        store::store_set(*store, "host_map",
                         Json{{"web_host", host}, {"api_host", host}, {"page_host", host}, {"msgpipe_host", host},
                              {"paysuccess_host", host}});
    }

    log::Capture capture;
    // Spawned rather than awaited, because init does not return once the installer runs. The
    // record file is the sign that the flow got that far.
    auto task = runtime::spawn(init(app::AppHandle{"loading"}));
    const fs::path update_dir = scratch.path() / "appdata" / "com.plovin.client" / "update";
    const fs::path record_file = update_dir / "installer_record.json";
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (!fs::exists(record_file) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    // The task is stopped before the first check that can leave the test, so it cannot run on
    // while the folder, the variables and the service are being taken down.
    task.abort();
    (void)task.join_blocking();
    ASSERT_TRUE(fs::exists(record_file));

    const fs::path installer = update_dir / "plovin_update@2.0.1.exe";
    const auto record = Json::parse(testing::slurp(record_file));
    EXPECT_EQ(record["argv"], (Json::array({installer.string(), "/S", "/R"})));
    EXPECT_EQ(record["cwd"], update_dir.string());

    std::vector<std::string> names;
    std::vector<double> progress;
    for (const auto& e : shell->events("loading")) {
        names.push_back(e.event);
        if (e.event == "change_client_update") progress.push_back(e.payload["progress"].get<double>());
    }
    // Three is the least a good run gives: start, one progress report, end.
    ASSERT_GE(names.size(), 3U);
    EXPECT_EQ(names.front(), "start_client_update");
    EXPECT_EQ(names.back(), "end_client_update");
    for (std::size_t i = 1; i + 1 < names.size(); ++i) EXPECT_EQ(names[i], "change_client_update");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100.0);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

    const auto md5 = tools::md5_hex(program);
    // Both digests must stand in the same record, which shows that the offered one was compared
    // with that of the downloaded file.
    EXPECT_TRUE(std::ranges::any_of(capture.records("Plovin::bootstarp::update"), [&](const log::Record& r) {
        return r.field("config_md5") == md5 && r.field("file_md5") == md5;
    }));
    const auto asked = (*service)->wait_for_request([](const Json& r) {
        return r.at("target") == "/anon/build/version/get?channel=update_qztdefault&product=Plovin&ver=1.0.0.559&type=2";
    });
    EXPECT_TRUE(asked);
}

}  // namespace
}  // namespace plovin::services::update
