// The real program against the stand-in service (plugins offered, strict
// stand-ins), its main page calling every command with hostile arguments
// (tests/commands/hostile/hostile.js). The run's folder lies four levels
// below a root of the test's own that also holds a folder the program must
// leave alone ("outside", the target of the path texts) and the program's
// home folder.
//
//   HostileRun hostile;
//   ASSERT_TRUE(hostile.start()) << hostile.failure();
//   Json row = hostile.run("row", hostile.batch(), 30min);
#pragma once

#include "page_stress.hpp"
#include "served_run.hpp"
#include "tree_snapshot.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace plovin::testing {

class HostileRun {
public:
    // Values of the full table, or of the short one every build runs.
    enum class Values { short_table, full_table };

    // `filter`: when not empty, only the calls whose "command shape" it matches (a page pattern).
    explicit HostileRun(Values values = Values::short_table, std::string filter = {})
        : values_(values), filter_(std::move(filter)) {
        namespace fs = std::filesystem;
        for (const char* sub : {"outside/folder", "home", "a/b/c", "reboot", "browser"})
            fs::create_directories(root_.path / sub);
        std::ofstream(root_.path / "outside" / "kept.txt") << "kept";
        std::ofstream(root_.path / "outside" / "folder" / "kept.ini") << "[app]\r\nkey=value\r\n";
        std::ofstream(root_.path / "home" / ".profile") << "# kept\n";
        // A browser that connects, says "ready" and stays until it is ended.
        fs::copy_file(PLOVIN_BUILD_DIR "/devkit/plugins/browser/chrome", root_.path / "browser" / "chrome");
    }

    std::filesystem::path outside() const { return root_.path / "outside"; }
    std::filesystem::path reboot_marker() const { return root_.path / "reboot" / "rebooted"; }
    // A path one of the texts climbs to from the run's folder, made by nobody.
    static std::filesystem::path escape_path() { return "/tmp/plovin-hostile-escape"; }

    // The names at the top of the file system (a download path of "/" must not fill it).
    static std::set<std::string> top_names() {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/", ec)) names.insert(e.path().filename().string());
        return names;
    }

    // Everything below the root but the run's own folder, the reboot marker
    // and the stand-in browser (which keeps its record beside it).
    std::map<std::string, std::string> outside_snapshot() const {
        auto all = tree_snapshot(root_.path);
        std::erase_if(all, [&](const auto& entry) {
            const auto& path = entry.first;
            return (!run_prefix_.empty() && path.rfind(run_prefix_, 0) == 0) || path.rfind("reboot", 0) == 0 ||
                   path.rfind("browser", 0) == 0;
        });
        return all;
    }

    bool start() {
        using namespace std::chrono;
        auto service = StandInService::start(StandInService::default_fixtures(), 0, PageStress::page_overlay());
        if (!service) return fail("stand-in service: " + service.error());
        service_ = std::move(*service);
        const auto control_path = service_->dir() / "control.sock";
        PlovinRunOptions options = run_options(*service_, control_path);
        options.parent = root_.path / "a" / "b" / "c";
        PageStress::keep_main_page(options.extra_env);
        options.extra_env["PLOVIN_EXPLORER"] = "true";
        options.extra_env["HOME"] = (root_.path / "home").string();
        options.extra_env["PLOVIN_PAYMENT_TIMEOUT"] = "2";
        options.extra_env["PLOVIN_REBOOT_COMMAND"] = "touch " + reboot_marker().string();
        options.extra_env["PLOVIN_BROWSER"] = (root_.path / "browser" / "chrome").string();
        run_ = std::make_unique<PlovinRun>(options);
        run_prefix_ = std::filesystem::relative(run_->dir(), root_.path).string();
        if (!run_->start()) return fail("cannot start plovin");
        if (!control_.connect(control_path, seconds(60))) return fail("no test control socket");
        if (!wait_until([&] { return control_.eval("main", "typeof window.stress")["value"] == "object"; }, seconds(120)))
            return fail("the page did not load; log:\n" + PageStress::tail(run_->log_text()));
        (void)control_.eval("main", "window.plovin.invoke('common_ui_load_complete', {}); 1");
        if (!run_->wait_for_log("main window open success", seconds(120))) return fail("window main not shown");

        const Json config = {{"folder", run_->dir().string()},
                             {"outside", outside().string()},
                             {"values", values_ == Values::full_table ? "full" : "short"}};
        std::ifstream in(PLOVIN_SOURCE_DIR "/tests/commands/hostile/hostile.js");
        std::stringstream script;
        script << in.rdbuf();
        const Json loaded = control_.eval("main", "window.__hostileConfig = " + config.dump() + ";\n" + script.str());
        if (!loaded.value("ok", false)) return fail("the hostile script did not load: " + loaded.dump());
        return true;
    }

    // Every command but the reboot and the exit, and names of no command.
    Json batch() {
        Json names = control_.eval_json("main", "window.hostile.batch()");
        names.push_back("strangers");
        return names;
    }

    // Calls `names` with every hostile shape, one after the other ("row") or
    // all at once ("once"); the page's account once every call settled (or
    // was counted hung), null when that did not come within `timeout` or
    // the program ended.
    Json run(const std::string& mode, const Json& names, std::chrono::milliseconds timeout) {
        const Json started = control_.eval("main", "window.hostile.start(" + Json(mode).dump() + ", " + names.dump() +
                                                       ", " + Json(filter_).dump() + ")");
        if (!started.value("ok", false)) return nullptr;
        Json state;
        wait_until(
            [&] {
                if (!run_->running()) return true;
                state = control_.eval_json("main", "window.hostile.state().done ? window.hostile.state() : null");
                return state.is_object();
            },
            timeout);
        return state;
    }

    PlovinRun& program() { return *run_; }
    StandInService& service() { return *service_; }
    Control& control() { return control_; }
    const std::string& failure() const { return failure_; }

private:
    bool fail(std::string text) {
        failure_ = std::move(text);
        return false;
    }

    Values values_;
    std::string filter_;
    TempFolder root_{"plovin-hostile-"};
    std::unique_ptr<StandInService> service_;
    std::unique_ptr<PlovinRun> run_;  // ends before the service
    std::string run_prefix_;
    Control control_;
    std::string failure_;
};

}  // namespace plovin::testing
