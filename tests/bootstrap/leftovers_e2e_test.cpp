// End to end under X: the real plovin (gtk shell) starts where an earlier
// run was killed in the middle of its writes. The temporary files that run
// left beside config.ini, the registry files and the autostart entry are
// gone once the program has started; files that are not its own, and those
// of a live process of the program, stay.
#include <gtest/gtest.h>

#include "main/child_process.hpp"
#include "support/plovin_run.hpp"
#include "support/scratch_dir.hpp"
#include "support/stand_in_service.hpp"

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

TEST(LeftoversEndToEnd, TemporaryFilesOfAKilledRunAreRemovedAtTheNextStart) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    auto service = StandInService::start();
    ASSERT_TRUE(service) << service.error();
    PlovinRunOptions options;
    options.hosts = (*service)->host();
    options.ca_file = (*service)->ca_file();
    PlovinRun run(options);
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

    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.wait_for_log("main window open success", 120s))
        << "log:\n" << run.log_text() << "\noutput:\n" << run.output();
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
    run.terminate();
}

}  // namespace
}  // namespace plovin::testing
