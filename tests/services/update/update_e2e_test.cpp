// End to end under X: the real plovin (gtk shell) offered an update by the
// stand-in service. What the loading page shows when the update fails: a
// failed download is told to the page, a failed digest only ends the program.
#include <gtest/gtest.h>

#include "main/child_process.hpp"
#include "support/plovin_run.hpp"
#include "support/scratch_dir.hpp"
#include "support/stand_in_service.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace plovin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_file(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

TEST(UpdateEndToEnd, TheLoadingPageHearsOfAFailedDownloadButNotOfAFailedDigest) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    const std::string package = "#!/bin/sh\nexit 0\n";
    struct Case {
        const char* name;
        const char* query;   // on the package's address
        std::string body;    // the package as served
        std::string md5;     // what the offer names
        const char* shown;   // the page's last status text
    };
    const Case cases[] = {
        {"digest differs", "", package, "00000000000000000000000000000000", nullptr},
        {"empty installer: no digest", "", "", "d41d8cd98f00b204e9800998ecf8427e", nullptr},
        {"download fails: no length", "?standin_chunked=1", package, "00000000000000000000000000000000",
         "下载异常，请联系客服"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir overlay;
        write_file(overlay.path() / "pkg" / "setup.exe", c.body);
        const Json offer = {{"success", true},
                            {"code", 0},
                            {"msg", ""},
                            {"result",
                             {{"version", "9.9.9"},
                              {"force_update", true},
                              {"blockurl", Json::array({Json{{"url", std::string("https://localhost:{{PORT}}/pkg/setup.exe") + c.query},
                                                             {"md5", c.md5}}})}}}};
        write_file(overlay.path() / "anon" / "build" / "version" / "get.json", offer.dump());
        auto service = StandInService::start(StandInService::default_fixtures(), 0, overlay.path());
        ASSERT_TRUE(service) << service.error();

        ScratchDir home;
        PlovinRunOptions options;
        options.hosts = (*service)->host();
        options.ca_file = (*service)->ca_file();
        const fs::path control_path = home.path() / "control.sock";
        options.extra_env["PLOVIN_TEST_CONTROL"] = control_path.string();
        PlovinRun run(options);
        ASSERT_TRUE(run.start());
        Control control;
        ASSERT_TRUE(control.connect(control_path, 30s));
        // The exit routine's record comes after every event the flow sends:
        // events reach the page in order, before a later script runs.
        ASSERT_TRUE(run.wait_for_log("code=1002", 180s)) << run.log_text() << run.output();
        EXPECT_EQ(run.log_text().find("main window open success"), std::string::npos);
        const Json text = control.eval("loading", "document.querySelector('.loading-text').textContent")["value"];
        if (c.shown) {
            EXPECT_EQ(text, c.shown);
        } else {
            ASSERT_TRUE(text.is_string()) << text.dump();
            EXPECT_TRUE(text == "正在检测更新" || text == "正在下载中") << text.dump();
        }
        run.terminate();
    }
}

}  // namespace
}  // namespace plovin::testing
