// End to end under X: the real plovin (gtk shell) starts where an earlier
// run was killed in the middle of its writes. The temporary files that run
// left beside config.ini, the registry files and the autostart entry are
// gone once the program has started, the part files of its download once
// the same target is downloaded again; files that are not its own, and
// those of a live process of the program, stay.
#include <gtest/gtest.h>

#include "main/child_process.hpp"
#include "support/main_window_run.hpp"
#include "support/scratch_dir.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace plovin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A pid that no process has any more.
pid_t ended_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// A process whose executable has the program's file name (a copy of sleep).
class NamedLikeTheProgram {
public:
    explicit NamedLikeTheProgram(const fs::path& folder) {
        const fs::path copy = folder / fs::path(PlovinRun::program()).filename();
        fs::copy_file("/bin/sleep", copy, fs::copy_options::overwrite_existing);
        fs::permissions(copy, fs::perms::owner_all);
        std::string program = copy.string(), seconds = "600";
        char* argv[] = {program.data(), seconds.data(), nullptr};
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    }
    ~NamedLikeTheProgram() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

TEST(LeftoversEndToEnd, FilesOfAKilledRunAreRemovedAtTheNextStartAndDownload) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    ScratchDir overlay;
    spit(overlay.path() / "res" / "leftover.bin", std::string(4096, 'd'));
    MainWindowRun e2e(overlay.path());
    ASSERT_TRUE(e2e.service_started()) << e2e.failure();
    PlovinRun& run = e2e.run();
    ScratchDir bin;
    NamedLikeTheProgram live(bin.path());
    ASSERT_GT(live.pid(), 0);
    const std::string gone = std::to_string(ended_pid());
    const std::string other_program = std::to_string(::getpid());  // runs, but is not the program
    const std::string running = std::to_string(live.pid());

    const fs::path config = run.config_dir() / "config.ini";
    const fs::path registry = run.dir() / "registry";
    const fs::path autostart = run.dir() / "xdg-config" / "autostart";
    struct Leftover {
        fs::path path;
        bool removed;
    };
    const std::vector<Leftover> leftovers = {
        {config.string() + ".tmp-" + gone + "-0", true},
        {config.string() + ".tmp-" + other_program + "-12", true},
        {config.string() + ".tmp-" + running + "-3", false},  // a live run may still rename it
        {registry / ("HKEY_CURRENT_USER.json.tmp-" + gone + "-1"), true},
        {registry / ("HKEY_LOCAL_MACHINE.json.tmp-" + gone + "-2"), true},
        {autostart / ("Plovin.desktop.tmp-" + gone + "-0"), true},
        // Not of the program's own naming: never touched.
        {autostart / ("Other.desktop.tmp-" + gone + "-0"), false},
        {registry / ("notes.json.tmp-" + gone + "-0"), false},
        {config.string() + ".tmp-" + gone, false},
        {config.string() + ".tmp-x" + gone + "-0", false},
        {config.string() + ".tmp", false},
    };
    for (const auto& l : leftovers) spit(l.path, "half written");
    const fs::path folder_named_like_one = registry / ("HKEY_USERS.json.tmp-" + gone + "-4");
    fs::create_directories(folder_named_like_one);

    ASSERT_TRUE(e2e.open()) << e2e.failure();
    for (const auto& l : leftovers) {
        EXPECT_EQ(fs::exists(l.path), !l.removed) << l.path;
        if (l.removed) {
            EXPECT_NE(run.log_text().find("removed a temporary file left by an earlier run path=\"" + l.path.string() + "\""),
                      std::string::npos)
                << l.path;
        }
    }
    EXPECT_TRUE(fs::is_directory(folder_named_like_one));
    // The program's own files are whole.
    EXPECT_NE(read_text(config).find("[static]"), std::string::npos);

    // Part files of an interrupted download go at the next download of the
    // same target; those of other targets, and other names, stay.
    const fs::path pack = run.dir() / "appdata" / kAppIdentifier / "download" / "Pack-7";
    const std::vector<Leftover> parts = {
        {pack / "leftover.bin.1f3a.part", true},
        {pack / "leftover.bin.9c.part", true},
        {pack / "other.bin.1f3a.part", false},
        {pack / "leftover.bin.part", false},
        {pack / "leftover.bin.xyz.part", false},
    };
    for (const auto& l : parts) spit(l.path, "half a download");
    Control& control = e2e.control;
    const std::string link = "https://localhost:" + std::to_string(e2e.service().port()) + "/res/leftover.bin";
    ASSERT_EQ(control.eval("main", "window.__d = []; window.plovin.listen('resource_download_status', "
                                   "e => window.__d.push(e.payload.status)); window.plovin.invoke('resource_download', "
                                   "{params: {path: '" + link + "', name: 'Pack', id: 7}}); 1")["ok"],
              true);
    ASSERT_TRUE(wait_until([&] { return control.eval_json("main", "window.__d.some(s => s === 1 || s === -2)") == true; }, 60s))
        << control.eval_json("main", "window.__d").dump() << "\nlog:\n" << run.log_text();
    ASSERT_EQ(control.eval_json("main", "window.__d.includes(1)"), true) << control.eval_json("main", "window.__d").dump();
    EXPECT_EQ(read_text(pack / "leftover.bin"), std::string(4096, 'd'));
    for (const auto& l : parts) EXPECT_EQ(fs::exists(l.path), !l.removed) << l.path;
    std::size_t others = 0;
    for (const auto& e : fs::directory_iterator(pack)) others += e.path().extension() == ".part";
    EXPECT_EQ(others, 3u) << "no part file of its own stays";
    run.terminate();
}

}  // namespace
}  // namespace plovin::testing
