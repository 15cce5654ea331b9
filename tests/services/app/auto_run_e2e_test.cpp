// End to end under X: the main page of the real plovin (gtk shell) sets,
// asks for and removes the start with the desktop session, one call after
// another and at once; the entry's command, run while the program runs,
// hands over to it; the page asks for a machine restart and a relaunch.
#include <gtest/gtest.h>

#include "main/child_process.hpp"
#include "support/page_script.hpp"
#include "support/plovin_run.hpp"
#include "support/served_run.hpp"
#include "support/scratch_dir.hpp"
#include "support/stand_in_service.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace plovin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct DesktopEntry {
    std::vector<std::string> exec;  // the command, unquoted
    std::string path;               // its working folder
};

// The value of a desktop entry's string key, its escapes undone.
std::string unescape_value(std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\\' || i + 1 == v.size()) {
            out += v[i];
            continue;
        }
        const char c = v[++i];
        out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    }
    return out;
}

// Exec's arguments: blanks separate, double quotes group, and inside them
// a backslash takes the next character as it is.
std::vector<std::string> exec_arguments(std::string_view v) {
    std::vector<std::string> out;
    std::optional<std::string> arg;
    bool quoted = false;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const char c = v[i];
        if (quoted && c == '\\' && i + 1 < v.size()) {
            *arg += v[++i];
        } else if (c == '"') {
            quoted = !quoted;
            if (!arg) arg.emplace();
        } else if (c == ' ' && !quoted) {
            if (arg) out.push_back(std::move(*arg));
            arg.reset();
        } else if (c == '%' && i + 1 < v.size() && v[i + 1] == '%') {
            if (!arg) arg.emplace();
            *arg += v[++i];
        } else {
            if (!arg) arg.emplace();
            *arg += c;
        }
    }
    if (arg) out.push_back(std::move(*arg));
    return out;
}

std::optional<DesktopEntry> read_entry(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    DesktopEntry e;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Exec=")) e.exec = exec_arguments(unescape_value(line.substr(5)));
        if (line.starts_with("Path=")) e.path = unescape_value(line.substr(5));
    }
    return e;
}

Json ok(Json v) { return Json{{"ok", std::move(v)}}; }
Json err(Json v) { return Json{{"err", std::move(v)}}; }

TEST(AutoRunEndToEnd, TheMainPageSetsAsksAndRemovesTheStartWithTheSession) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    auto service = StandInService::start();
    ASSERT_TRUE(service) << service.error();
    ScratchDir home;
    const fs::path rebooted = home.path() / "rebooted";
    PlovinRunOptions options = run_options(**service, home.path() / "control.sock");
    // Runs once; a second request finds the folder there and fails.
    options.extra_env["PLOVIN_REBOOT_COMMAND"] = "mkdir \"" + rebooted.string() + "\"";
    PlovinRun run(options);
    const fs::path entry_file = run.dir() / "xdg-config" / "autostart" / "Plovin.desktop";
    ASSERT_TRUE(run.start());
    const auto dump = [&] { return "\nlog:\n" + run.log_text() + "\noutput:\n" + run.output(); };
    ASSERT_TRUE(run.wait_for_log("main window open success", 180s)) << dump();
    Control control;
    ASSERT_TRUE(control.connect(home.path() / "control.sock", 30s));
    const auto page = [&](const std::string& body) {
        auto r = run_page_script(control, "main", body);
        EXPECT_TRUE(r) << r.error() << dump();
        return r.value_or(Json());
    };

    // One call after another.
    EXPECT_EQ(page("return [await call('check_auto_run', {}), await call('del_auto_run', {}),"
                   " await call('set_auto_run', {}), await call('set_auto_run', {}), await call('check_auto_run', {})];"),
              (Json::array({ok("no"), err("取消开机自动启动失败"), ok("ok"), ok("ok"), ok("ok")})));

    // The entry starts this executable in its folder.
    const auto entry = read_entry(entry_file);
    ASSERT_TRUE(entry) << entry_file;
    const fs::path program = fs::canonical(PlovinRun::program());
    EXPECT_EQ(entry->exec, (std::vector<std::string>{program.string()}));
    EXPECT_EQ(entry->path, program.parent_path().string());

    // Its command, run while the program runs, hands over and ends with 0.
    auto env = run.environment();
    env.erase("PLOVIN_TEST_CONTROL");
    Child second(entry->exec.front(), {entry->exec.begin() + 1, entry->exec.end()}, env, entry->path,
                 home.path() / "second.out");
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.wait(60s), std::optional<int>(0)) << read_text(home.path() / "second.out") << dump();
    EXPECT_TRUE(run.wait_for_log("app 重复运行，已阻止", 60s)) << dump();
    EXPECT_TRUE(run.running());

    // Only the entry's presence counts, not where it points.
    std::ofstream(entry_file, std::ios::binary | std::ios::trunc) << "[Desktop Entry]\nType=Application\nExec=/moved/plovin\n";
    EXPECT_EQ(page("return await call('check_auto_run', {});"), ok("ok"));

    // At once: every write succeeds; of the removals exactly one.
    const Json sets = page("return await Promise.all([0,1,2,3,4,5].map(() => call('set_auto_run', {})));");
    EXPECT_EQ(sets, Json(std::vector<Json>(6, ok("ok"))));
    EXPECT_TRUE(read_entry(entry_file)) << "no whole entry after the writes";
    EXPECT_EQ(read_entry(entry_file)->exec, (std::vector<std::string>{program.string()}));
    const Json dels = page("return await Promise.all([0,1,2,3,4,5].map(() => call('del_auto_run', {})));");
    ASSERT_TRUE(dels.is_array()) << dels.dump();
    EXPECT_EQ(std::ranges::count(dels, ok("ok")), 1) << dels.dump();
    EXPECT_EQ(std::ranges::count(dels, err("取消开机自动启动失败")), 5) << dels.dump();
    EXPECT_EQ(page("return await call('check_auto_run', {});"), ok("no"));
    EXPECT_FALSE(fs::exists(entry_file));

    // The restart request runs the reboot command: it succeeds once, then
    // fails; a relaunch answers success and the program goes on.
    EXPECT_EQ(page("return [await call('restart_computer', {}), await call('restart_computer', {}),"
                   " await call('common_app_relaunch', {})];"),
              (Json::array({ok("ok"), err("重启失败"), ok(Json{{"success", true}, {"msg", "成功"}, {"data", nullptr}})})));
    EXPECT_TRUE(fs::is_directory(rebooted));
    EXPECT_EQ(page("return await call('check_auto_run', {});"), ok("no"));
    EXPECT_TRUE(run.running());
}

}  // namespace
}  // namespace plovin::testing
