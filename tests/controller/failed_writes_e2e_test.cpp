// End to end under X: the real plovin (gtk shell) against the stand-in
// service. The main page stores a game path and the download folder while
// the folder they go to cannot take the write (a full file system, or a
// folder nobody may change): the call is refused, and once the folder takes
// writes again the same call is answered success and stored.
#include <gtest/gtest.h>

#include "main/child_process.hpp"
#include "support/main_window_run.hpp"
#include "support/scratch_dir.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

namespace plovin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder that can be made to refuse writes and made writable again.
class Blocker {
public:
    virtual ~Blocker() = default;
    // Why the folder cannot be blocked here; empty when it can.
    virtual std::string prepare(const fs::path& folder) = 0;
    virtual bool block() = 0;
    virtual bool unblock() = 0;
};

// A small tmpfs over the folder, filled to the last byte.
class FullFileSystem final : public Blocker {
public:
    ~FullFileSystem() override {
        if (!folder_.empty()) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    std::string prepare(const fs::path& folder) override {
        // What the folder held goes onto the new file system.
        ScratchDir keep;
        std::error_code ec;
        fs::copy(folder, keep.path(), fs::copy_options::recursive, ec);
        if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0)
            return std::string("cannot mount a small tmpfs (needs CAP_SYS_ADMIN): ") + std::strerror(errno);
        folder_ = folder;
        fs::copy(keep.path(), folder, fs::copy_options::recursive, ec);
        return ec ? "cannot fill the tmpfs: " + ec.message() : std::string();
    }
    bool block() override {
        const fs::path filler = folder_ / "filler";
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        while (::write(fd, block.data(), 1) > 0) {
        }
        const bool full = errno == ENOSPC;
        ::close(fd);
        return full;
    }
    bool unblock() override {
        std::error_code ec;
        return fs::remove(folder_ / "filler", ec);
    }

private:
    fs::path folder_;
};

// The folder marked immutable: not even root may add or rename a file in it.
class ImmutableFolder final : public Blocker {
public:
    ~ImmutableFolder() override { (void)unblock(); }
    std::string prepare(const fs::path& folder) override {
        folder_ = folder;
        if (!set_flag(true)) return std::string("cannot mark a folder immutable here: ") + std::strerror(errno);
        if (!set_flag(false)) return std::string("cannot clear the immutable mark: ") + std::strerror(errno);
        return {};
    }
    bool block() override { return set_flag(true); }
    bool unblock() override { return folder_.empty() || set_flag(false); }

private:
    bool set_flag(bool on) {
        const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return ok;
    }
    fs::path folder_;
};

struct Case {
    const char* name;
    std::function<std::unique_ptr<Blocker>()> blocker;
    const char* command;
    // The folder the command writes to, in the run's folder.
    std::function<fs::path(const PlovinRun&)> folder;
    // The arguments of call i, and what the program holds after it stored them.
    std::function<Json(int)> args;
    std::function<std::string(const PlovinRun&)> stored;
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

std::string registry_text(const PlovinRun& run) { return read_text(run.dir() / "registry" / "HKEY_CURRENT_USER.json"); }
std::string config_text(const PlovinRun& run) { return read_text(run.config_dir() / "config.ini"); }

const Case kCases[] = {
    {"GamePathOnAFullFileSystem", [] { return std::make_unique<FullFileSystem>(); }, "common_set_platform_path",
     [](const PlovinRun& run) { return run.dir() / "registry"; },
     [](int i) { return Json{{"params", {{"platform", "steam"}, {"path", "/srv/games/steam" + std::to_string(i)}}}}; },
     registry_text},
    {"GamePathInAnImmutableFolder", [] { return std::make_unique<ImmutableFolder>(); }, "common_set_platform_path",
     [](const PlovinRun& run) { return run.dir() / "registry"; },
     [](int i) { return Json{{"params", {{"platform", "steam"}, {"path", "/srv/games/steam" + std::to_string(i)}}}}; },
     registry_text},
    {"DownloadPathOnAFullFileSystem", [] { return std::make_unique<FullFileSystem>(); }, "common_set_download_path",
     [](const PlovinRun& run) { return run.config_dir(); },
     [](int i) { return Json{{"params", {{"path", "/srv/downloads" + std::to_string(i)}}}}; }, config_text},
    {"DownloadPathInAnImmutableFolder", [] { return std::make_unique<ImmutableFolder>(); }, "common_set_download_path",
     [](const PlovinRun& run) { return run.config_dir(); },
     [](int i) { return Json{{"params", {{"path", "/srv/downloads" + std::to_string(i)}}}}; }, config_text},
};

class FailedWritesEndToEnd : public ::testing::TestWithParam<Case> {};

TEST_P(FailedWritesEndToEnd, CallIsRefusedWhileTheFolderTakesNoWrite) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    const Case& c = GetParam();
    MainWindowRun e2e;
    ASSERT_TRUE(e2e.service_started()) << e2e.failure();
    PlovinRun& run = e2e.run();
    // Declared after the run: the folder is writable again before the run's folder goes.
    auto blocker = c.blocker();
    const std::string why = blocker->prepare(c.folder(run));
    if (!why.empty()) GTEST_SKIP() << why;

    ASSERT_TRUE(e2e.open()) << e2e.failure();
    Control& control = e2e.control;
    const auto call = [&](int i) {
        const auto started = control.eval("main", "window.__w = null; window.plovin.invoke(" + Json(c.command).dump() +
                                                      ", " + c.args(i).dump() +
                                                      ").then(v => window.__w = {ok: v}, e => window.__w = {err: e}); 1");
        EXPECT_EQ(started["ok"], true) << started.dump();
        Json reply;
        EXPECT_TRUE(wait_until([&] { return !(reply = control.eval_json("main", "window.__w")).is_null(); }, 60s));
        return reply;
    };
    const Json success = {{"ok", {{"success", true}, {"msg", "成功"}, {"data", nullptr}}}};
    const auto value_of = [&](int i) {
        const Json args = c.args(i)["params"];
        return args["path"].get<std::string>();
    };

    // Stored while the folder takes writes.
    ASSERT_EQ(call(1), success);
    ASSERT_NE(c.stored(run).find(value_of(1)), std::string::npos) << c.stored(run);

    // Refused while it takes none, and the stored value stays.
    ASSERT_TRUE(blocker->block()) << std::strerror(errno);
    EXPECT_EQ(call(2), (Json{{"err", "保存失败"}})) << "output:\n" << run.output() << "\nlog:\n" << run.log_text();
    EXPECT_NE(c.stored(run).find(value_of(1)), std::string::npos) << c.stored(run);
    EXPECT_EQ(c.stored(run).find(value_of(2)), std::string::npos) << c.stored(run);

    // Stored again once it does.
    ASSERT_TRUE(blocker->unblock()) << std::strerror(errno);
    EXPECT_EQ(call(3), success);
    EXPECT_NE(c.stored(run).find(value_of(3)), std::string::npos) << c.stored(run);
    // No temporary file stayed behind.
    for (const auto& e : fs::directory_iterator(c.folder(run)))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    run.terminate();
}

INSTANTIATE_TEST_SUITE_P(Folders, FailedWritesEndToEnd, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace plovin::testing
