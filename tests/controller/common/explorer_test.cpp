/*
 * Drives the command `common_explorer_local_file` through the dispatcher and checks both its reply
 * and what the file manager was started with. The fixture puts a shell script in place of the file
 * manager, so an opened folder shows up as a file in the scratch folder, and a missing file means
 * that nothing was started. Paths are checked in a table; separate tests cover absent params, a
 * program that stays running and one that cannot start. Replies and files are read in that order,
 * because the script runs as a process of its own and leaves its traces on disk.
 */
#include "commands/dispatcher.hpp"
#include "commands/reply_capture.hpp"
#include "main/child_process.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace plovin::controller::common {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// PLOVIN_EXPLORER points at a script that writes its one argument to a file.
class ExplorerTest : public ::testing::Test {
protected:
    // `printf '%s'` writes the argument without a newline, so `opened()` can be compared with the
    // path exactly. The script needs its execute permission before a call starts it.
    void SetUp() override {
        fs::create_directories(root_ / "games" / "save");
        script_ = root_ / "explorer.sh";
        std::ofstream(script_) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << (root_ / "opened").string() << "'\n";
        fs::permissions(script_, fs::perms::owner_all);
        explorer_.emplace("PLOVIN_EXPLORER", script_.string());
    }

    // Blocks until the handler replies. Without a reply the result is a failed one saying "no
    // answer", so the checks of the caller fail with a readable text.
    static shell::CommandReply call(Json args) {
        plovin::testing::ReplyCapture capture;
        commands::invoke_handler(
            shell::CommandCall{"common_explorer_local_file", std::move(args), "main", "https://page.test"},
            capture.fn());
        return capture.wait().value_or(shell::CommandReply{false, "no answer"});
    }
    // Nothing means the script did not run; an empty string would mean it ran with an empty
    // argument.
    std::optional<std::string> opened() const {
        if (!fs::exists(root_ / "opened")) return std::nullopt;
        std::ifstream in(root_ / "opened");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Declared before `root_`, which is initialised from it. Members go in reverse order, so
    // `explorer_` ends before the folder holding the script.
    plovin::testing::ScratchDir dir_;
    fs::path root_ = dir_.path();
    fs::path script_;
    std::optional<plovin::testing::ScopedEnv> explorer_;
};

TEST_F(ExplorerTest, OpensTheFolderOfAnAbsoluteLocalPath) {
    const std::string folder = (root_ / "games" / "save").string();
    struct Case {
        Json args;
        bool ok;
        Json value;
        std::optional<std::string> opened;
    };
    const Json success = Json::parse(R"({"success": true, "msg": "成功", "data": null})");
    // The parent of the path is opened, and only the parent has to exist: `slot1.sav` is not
    // there, yet `games/save` opens. A path naming the folder `games/save` itself therefore opens
    // `games`. A missing, null or numeric path gives a different text from a path whose folder
    // cannot be used.
    const Case cases[] = {
        {{{"params", {{"path", folder + "/slot1.sav"}}}}, true, success, folder},
        {{{"params", {{"path", folder}}}}, true, success, (root_ / "games").string()},
        {{{"params", {{"path", "/"}}}}, false, "目录不存在", std::nullopt},
        {{{"params", {{"path", ""}}}}, false, "目录不存在", std::nullopt},
        {{{"params", {{"path", "slot1.sav"}}}}, false, "目录不存在", std::nullopt},
        {{{"params", {{"path", "games/save/slot1.sav"}}}}, false, "目录不存在", std::nullopt},
        {{{"params", {{"path", "file://" + folder + "/slot1.sav"}}}}, false, "目录不存在", std::nullopt},
        {{{"params", {{"path", "C:\\Games\\slot1.sav"}}}}, false, "目录不存在", std::nullopt},
        {{{"params", {{"path", folder + "/missing/slot1.sav"}}}}, false, "目录不存在", std::nullopt},
        {{{"params", {{"path", folder + std::string(1, '\0') + "/x"}}}}, false, "目录不存在", std::nullopt},
        {{{"params", {{"path", 5}}}}, false, "path不能为空", std::nullopt},
        {{{"params", nullptr}}, false, "path不能为空", std::nullopt},
        {{{"params", {{"other", folder}}}}, false, "path不能为空", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        // Removes what the last case wrote, or a refused path would seem to have opened the folder
        // of the case before.
        fs::remove(root_ / "opened");
        const auto reply = call(c.args);
        EXPECT_EQ(reply.ok, c.ok);
        EXPECT_EQ(reply.value, c.value);
        EXPECT_EQ(opened(), c.opened);
    }
}

// Here the key `params` is absent, while the table above has it as null. Null reaches the check of
// `path`; absence is answered with a text that names `params`.
TEST_F(ExplorerTest, MissingParamsIsRejectedBeforeTheBody) {
    const auto reply = call(Json::object({{"path", (root_ / "games" / "x").string()}}));
    EXPECT_FALSE(reply.ok);
    EXPECT_NE(reply.value.get<std::string>().find("params"), std::string::npos);
    EXPECT_EQ(opened(), std::nullopt);
}

TEST_F(ExplorerTest, AFileManagerThatStaysIsAnsweredAfterTheBoundAndReapedWhenItEnds) {
    // Each start notes its pid, then stays until killed.
    std::ofstream(script_) << "#!/bin/sh\necho $$ >> '" << (root_ / "pids").string() << "'\nexec sleep 600\n";
    // The bound is far below the 600 s the script sleeps, so an answer can only come from the
    // bound running out. `exec` keeps the noted pid valid for the sleeping process.
    plovin::testing::ScopedEnv wait("PLOVIN_EXPLORER_WAIT", "0.5");
    const Json args{{"params", {{"path", (root_ / "games" / "save" / "x").string()}}}};
    std::vector<std::thread> callers;
    // Sized before the threads start, so each writes an element of its own and the vector does not
    // move. The elements are read after the joins.
    std::vector<shell::CommandReply> replies(4);
    for (std::size_t i = 0; i < replies.size(); ++i) callers.emplace_back([&, i] { replies[i] = call(args); });
    for (auto& t : callers) t.join();
    for (const auto& r : replies) {
        EXPECT_TRUE(r.ok) << r.value.dump();
        EXPECT_EQ(r.value["msg"], "成功");
    }
    std::vector<int> pids;
    const bool all_started = plovin::testing::wait_until(
        [&] {
            // The file is read from the start on each try, so pids from the try before must go
            // first.
            pids.clear();
            std::ifstream in(root_ / "pids");
            for (int pid = 0; in >> pid;) pids.push_back(pid);
            return pids.size() == replies.size();
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(all_started) << pids.size();
    // A zombie keeps its entry in `/proc` until its parent waits for it, so the entry vanishing
    // after the kill shows the reaping.
    for (int pid : pids) {
        ASSERT_TRUE(fs::exists("/proc/" + std::to_string(pid))) << "ended before the answer";
        ::kill(pid, SIGKILL);
    }
    // Gone from the process table: reaped, not left a zombie.
    for (int pid : pids)
        EXPECT_TRUE(plovin::testing::wait_until([&] { return !fs::exists("/proc/" + std::to_string(pid)); },
                                                std::chrono::seconds(60)))
            << pid;
}

// The folder exists, so the path passes and the failure comes from starting the program, with a
// text of its own.
TEST_F(ExplorerTest, FileManagerThatCannotStart) {
    ::setenv("PLOVIN_EXPLORER", (root_ / "no-such-program").c_str(), 1);
    const auto reply = call({{"params", {{"path", (root_ / "games" / "x").string()}}}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, Json("打开失败"));
}

}  // namespace
}  // namespace plovin::controller::common
