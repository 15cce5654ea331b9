/*
 * Runs the autostart and restart commands through the command dispatcher inside the test process
 * and compares each reply with a fixed text. The fixture gives every test its own configuration
 * folder, so an entry written by one test is not seen by the next. Entry text for unusual paths is
 * taken straight from the platform function, without writing a file. The restart test swaps the
 * reboot command through an environment variable, so the machine stays up.
 */
#include "services/app/auto_run.hpp"

#include "platform/autostart.hpp"
#include "platform/folders.hpp"

#include "commands/dispatcher.hpp"
#include "commands/reply_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace plovin::services::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Points XDG_CONFIG_HOME at a fresh scratch folder for one test.
class AutoRunTest : public ::testing::Test {
protected:
    // Acts as a page called "main" sending empty arguments, and blocks until the reply is
    // captured. A handler that never answers turns into a failed reply with "no answer", which
    // then fails the comparison in the test.
    static shell::CommandReply call(const std::string& name) {
        plovin::testing::ReplyCapture capture;
        commands::invoke_handler(shell::CommandCall{name, Json::object(), "main", "https://page.test"},
                                 capture.fn());
        return capture.wait().value_or(shell::CommandReply{false, "no answer"});
    }

    // The order of these three members matters: root_ is read from dir_, and config_home_ from
    // root_. They are destroyed in reverse, so the environment override ends before the folder
    // object does.
    plovin::testing::ScratchDir dir_;
    fs::path root_ = dir_.path();
    plovin::testing::ScopedEnv config_home_{"XDG_CONFIG_HOME", root_.string()};
};

TEST_F(AutoRunTest, SetCheckDeleteRoundTrip) {
    struct Step {
        const char* command;
        bool ok;
        const char* value;
    };
    // The steps share one folder and build on each other: a delete fails while there is no entry,
    // a second set over an existing entry still succeeds, and a second delete fails again.
    const Step steps[] = {
        {"check_auto_run", true, "no"},
        {"del_auto_run", false, "取消开机自动启动失败"},
        {"set_auto_run", true, "ok"},
        {"set_auto_run", true, "ok"},
        {"check_auto_run", true, "ok"},
        {"del_auto_run", true, "ok"},
        {"check_auto_run", true, "no"},
        {"del_auto_run", false, "取消开机自动启动失败"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.command);
        const auto reply = call(step.command);
        EXPECT_EQ(reply.ok, step.ok);
        EXPECT_EQ(reply.value, Json(step.value));
    }
}

TEST_F(AutoRunTest, EntryRunsTheExecutableAndSurvivesItsMove) {
    ASSERT_TRUE(call("set_auto_run").ok);
    const fs::path entry = root_ / "autostart" / "Plovin.desktop";
    std::ifstream in(entry);
    std::stringstream text;
    text << in.rdbuf();
    const auto exe = platform::executable_path();
    ASSERT_TRUE(exe.has_value());
    // The closing newline makes the match reach the end of the line, so an argument after the path
    // would fail it. The path is compared as it is, which holds as long as it has no character
    // that the entry escapes, such as $ or %.
    EXPECT_NE(text.str().find("Exec=\"" + *exe + "\"\n"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("Path=" + fs::path(*exe).parent_path().string() + "\n"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("[Desktop Entry]\nType=Application\n"), std::string::npos);

    // Only the entry's presence counts, not where it points.
    ASSERT_TRUE(set_auto_run_value(auto_run_name, "/nowhere/plovin"));
    EXPECT_EQ(call("check_auto_run").value, Json("ok"));
}

TEST_F(AutoRunTest, ExecAndPathKeepAwkwardPaths) {
    struct Case {
        const char* path;
        const char* exec;
        const char* folder;  // Path, the working folder of a login start
    };
    // Exec is escaped twice and Path once. In Exec a quote first becomes \" for the quoting, then
    // its backslash is doubled for the string value, giving \\"; a single backslash in the path
    // therefore ends up as four. Path takes only the second step, so a backslash becomes two and a
    // quote stays. The percent sign is doubled in Exec alone.
    const Case cases[] = {
        {"/opt/Plovin App/plovin", R"(Exec="/opt/Plovin App/plovin")", "Path=/opt/Plovin App"},
        {"/opt/a\"b$c`d/plovin", R"(Exec="/opt/a\\"b\\$c\\`d/plovin")", R"(Path=/opt/a"b$c`d)"},
        {"/opt/back\\slash/plovin", R"(Exec="/opt/back\\\\slash/plovin")", R"(Path=/opt/back\\slash)"},
        {"/opt/100%/plovin", R"(Exec="/opt/100%%/plovin")", "Path=/opt/100%"},
        {"/plovin", R"(Exec="/plovin")", "Path=/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto text = platform::autostart_entry_text(auto_run_name, c.path);
        // The added newline rules out a match on a mere prefix: "Path=/" would otherwise also be
        // found in "Path=/plovin".
        EXPECT_NE(text.find(std::string(c.exec) + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string(c.folder) + "\n"), std::string::npos) << text;
    }
}

TEST_F(AutoRunTest, UnwritableFolderRejects) {
    // A file where the autostart folder should be.
    std::ofstream(root_ / "autostart") << "x";
    // A plain file under the folder's name blocks the write even for root, which folder
    // permissions would not.
    const auto reply = call("set_auto_run");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, Json("设置开机自动启动失败"));
    EXPECT_EQ(call("check_auto_run").value, Json("no"));
}

TEST(RestartComputer, AnswersByTheRebootCommandsOutcome) {
    struct Case {
        const char* command;
        Json args;
        bool ok;
        const char* value;
    };
    // The three outcomes are a command that exits with 0, one that exits with another status and
    // one that cannot be found. The second case shows that a "force" parameter does not change the
    // answer.
    const Case cases[] = {
        {"true", Json::object(), true, "ok"},
        {"true", Json::parse(R"({"params": {"force": true}})"), true, "ok"},
        {"false", Json::object(), false, "重启失败"},
        {"/nonexistent/reboot-tool --now", Json::object(), false, "重启失败"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ::setenv("PLOVIN_REBOOT_COMMAND", c.command, 1);
        plovin::testing::ReplyCapture capture;
        commands::invoke_handler(shell::CommandCall{"restart_computer", c.args, "main", "https://page.test"},
                                 capture.fn());
        const auto reply = capture.wait().value_or(shell::CommandReply{false, "no answer"});
        EXPECT_EQ(reply.ok, c.ok);
        EXPECT_EQ(reply.value, Json(c.value));
    }
    ::unsetenv("PLOVIN_REBOOT_COMMAND");
}

}  // namespace
}  // namespace plovin::services::app
