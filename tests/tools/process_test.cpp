/*
 * Exercises process handling from the command line up: Windows-style splitting and quoting, name
 * comparison, starting, looking up, killing and running the reboot command. Tests that start
 * something use small helper programs that write a report of their arguments, folder and open
 * descriptors, and the test waits for that report before judging. Programs and reports live in
 * scratch folders. Helpers are either told to exit at once or are killed by the test, so the waits
 * for an exit have a limit.
 */
#include "tools/process.hpp"

#include "support/fake_process.hpp"
#include "support/log_lines.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

namespace plovin::tools {
namespace {

using plovin::testing::await_report;
using plovin::testing::fake_helper_path;
using plovin::testing::fake_process_path;
using plovin::testing::ScopedEnv;
using plovin::testing::ScratchDir;
using ::testing::ElementsAreArray;

// An upper limit for exits, not a delay: it is used up only when a process fails to end.
constexpr auto kDeadline = std::chrono::seconds(30);

// Runs the asynchronous start to its end and folds an error of the call and an empty result into
// one nullopt, so the tests need a single check.
std::optional<EasyProcessInfo> start(const std::string& cmd_line, const std::string& dir, bool inherit = false) {
    auto result = runtime::block_on(easy_create_process(cmd_line, dir, inherit));
    return result ? *result : std::nullopt;
}

std::string quoted_helper() { return quote_command_line_argument(fake_helper_path()); }

TEST(SplitCommandLine, FollowsTheWindowsRules) {
    struct Case {
        const char* line;
        std::vector<std::string> args;
    };
    // Backslashes are special only in front of a quote, where each pair gives one. In a\\\"b three
    // of them give one backslash and a literal quote; in a\\\\"b c" four give two and the quote
    // opens a quoted part, so the space stays inside. Before a letter, as in a\\b, both are kept.
    // A doubled quote inside quotes gives one quote and leaves the quoting on, so a"b"" c d is a
    // single argument. An empty pair of quotes still counts as an argument, and a missing closing
    // quote runs to the end.
    const Case cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"prog", {"prog"}},
        {"  prog  a\tb  ", {"prog", "a", "b"}},
        {R"("C:\Program Files\x.exe" -pid:12 -MAC:00-1A)", {R"(C:\Program Files\x.exe)", "-pid:12", "-MAC:00-1A"}},
        // The program name takes backslashes before a quote literally.
        {R"("dir\" x)", {R"(dir\)", "x"}},
        {R"("a b"c d)", {"a bc", "d"}},
        {R"(p "abc" d e)", {"p", "abc", "d", "e"}},
        {R"(p a\\b d"e f"g h)", {"p", R"(a\\b)", "de fg", "h"}},
        {R"(p a\\\"b c d)", {"p", R"(a\"b)", "c", "d"}},
        {R"(p a\\\\"b c" d e)", {"p", R"(a\\b c)", "d", "e"}},
        {R"(p a"b"" c d)", {"p", R"(ab" c d)"}},
        {R"(p "" x)", {"p", "", "x"}},
        {R"(p "unterminated arg)", {"p", "unterminated arg"}},
        {R"(p /S /R)", {"p", "/S", "/R"}},
        {R"(p trailing\)", {"p", R"(trailing\)"}},
    };
    for (const auto& c : cases) EXPECT_THAT(split_command_line(c.line), ElementsAreArray(c.args)) << c.line;
}

TEST(SplitCommandLine, QuotedArgumentsComeBackUnchanged) {
    const char* args[] = {"", "plain", "two words", "tab\there", R"(quote"inside)", R"(ends\)",
                          R"(C:\dir with space\)", R"(\\"\)", "ü 文件"};
    for (const char* a : args) {
        // The argument has to come second: the first word is read as a program name, where a
        // backslash before a quote is literal, and the escaping would not be undone.
        const auto line = "prog " + quote_command_line_argument(a);
        EXPECT_THAT(split_command_line(line), ElementsAreArray({std::string("prog"), std::string(a)})) << line;
    }
}

TEST(UnquoteWorkingDir, TakesTheTextBetweenTheFirstTwoQuotes) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Quotes count only when the text begins with one. What follows the second quote is dropped,
    // so a trailing "\rest" is lost. Without a closing quote the text is returned as it is,
    // opening quote included, which makes such a folder fail when a process is started in it.
    const Case cases[] = {
        {R"("C:\Games\Demo")", R"(C:\Games\Demo)"},
        {R"(C:\Games\Demo)", R"(C:\Games\Demo)"},
        {R"("C:\Games\Demo"\rest)", R"(C:\Games\Demo)"},
        {R"("C:\Games\Demo)", R"("C:\Games\Demo)"},
        {R"(a"b")", R"(a"b")"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(unquote_working_dir(c.in), c.out) << c.in;
}

TEST(ProcessNames, CompareAsciiCaseInsensitively) {
    struct Case {
        const char* name;
        const char* wanted;
        bool begins;
        bool equals;
    };
    // An empty wanted name is a prefix of every name but equals none of these. Folding stops at
    // ASCII: "Ü" and "ü" are different UTF-8 bytes and stay different, while the letters after
    // them would match in either case.
    const Case cases[] = {
        {"chrome.exe", "CHROME.EXE", true, true},
        {"chrome.exe", "chrome", true, false},
        {"steam.exe", "steam.exe", true, true},
        {"PLGameService.exe", "plgameservice.exe", true, true},  // longer than the kernel's 15-character name
        {"steam.exe", "steamwebhelper.exe", false, false},
        {"chrome.exe", "", true, false},
        {"Überwacher.exe", "Überwacher", true, false},
        {"Überwacher.exe", "üBERWACHER", false, false},  // only A-Z fold
        {"überwacher.exe", "Überwacher.exe", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(process_name_begins_with(c.name, c.wanted), c.begins) << c.name << " / " << c.wanted;
        EXPECT_EQ(process_name_equals(c.name, c.wanted), c.equals) << c.name << " / " << c.wanted;
    }
}

TEST(EasyCreateProcess, StartsInTheWorkingFolderWithTheSplitArguments) {
    ScratchDir dir;
    const std::string folder = dir / "work dir";
    std::filesystem::create_directories(folder);
    // The folder is given with and without quotes and must lead to the same place, though its name
    // contains a space.
    for (const std::string& given : {"\"" + folder + "\"", folder}) {
        // Removes the report of the previous round, which would otherwise satisfy await_report at
        // once.
        std::filesystem::remove(folder + "/report.txt");
        auto info = start(quoted_helper() + R"( --report=report.txt --exit=0 "two words" a\"b)", given);
        ASSERT_TRUE(info) << given;
        ASSERT_TRUE(info->h_process->wait_exit(kDeadline));
        EXPECT_EQ(info->h_process->exit_status(), 0);

        auto report = await_report(folder + "/report.txt");
        ASSERT_TRUE(report) << given;
        EXPECT_EQ(report->one("cwd"), folder);
        // The helper receives its own path as the first argument, and a\"b arrives as a"b with the
        // quote intact.
        EXPECT_THAT(report->all("arg"), ElementsAreArray({fake_helper_path(), std::string("--report=report.txt"),
                                                          std::string("--exit=0"), std::string("two words"),
                                                          std::string(R"(a"b)")}));
        EXPECT_EQ(report->one("session_leader"), "1");
        EXPECT_EQ(report->one("stdin"), "/dev/null");
    }
}

TEST(EasyCreateProcess, FailsWithoutAHandle) {
    ScratchDir dir;
    struct Case {
        std::string cmd_line;
        std::string dir;
    };
    // Four separate causes give the same empty result: a program that is absent, a command line
    // with no program in it, a folder text that keeps its stray quote, and a folder that does not
    // exist.
    const Case cases[] = {
        {quote_command_line_argument(dir / "missing.exe") + " -x", dir.str()},
        {"", dir.str()},
        {quoted_helper() + " --exit=0", "\"" + dir.str()},  // opening quote without a closing one
        {quoted_helper() + " --exit=0", dir / "no such folder"},
    };
    for (const auto& c : cases) EXPECT_FALSE(start(c.cmd_line, c.dir)) << c.cmd_line << " in " << c.dir;
}

TEST(EasyCreateProcess, InheritsOpenDescriptorsOnlyWhenAsked) {
    ScratchDir dir;
    // Opened without O_CLOEXEC, so the descriptor would survive into a child unless the start
    // closes it.
    const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);  // inheritable
    ASSERT_GE(fd, 0);
    for (bool inherit : {true, false}) {
        const std::string report_file = dir / (inherit ? "on.txt" : "off.txt");
        auto info = start(quoted_helper() + " --exit=0 --report=" + quote_command_line_argument(report_file),
                          dir.str(), inherit);
        ASSERT_TRUE(info);
        auto report = await_report(report_file);
        ASSERT_TRUE(report);
        auto fds = report->all("fd");
        // Descriptor numbers are kept across a start, so the child lists the same number if it
        // inherited the folder.
        EXPECT_EQ(std::ranges::count(fds, std::to_string(fd)), inherit ? 1 : 0);
    }
    ::close(fd);
}

// The span and both events as the log file shows them: the flag and the two
// results are numbers, not quoted texts, on success and on failure alike.
TEST(EasyCreateProcess, LogsResultAndErrorCodeAsNumbers) {
    ScratchDir dir;
    struct Case {
        const char* name;
        std::string cmd_line;
        bool inherit;
        const char* result;
        const char* errcode;
    };
    const Case cases[] = {
        {"started", quoted_helper() + " --exit=0", true, "1", "0"},
        {"missing program", quote_command_line_argument(dir / "missing.exe"), false, "0", "2"},  // ENOENT
    };
    for (const auto& c : cases) {
        plovin::testing::LogLines log;
        auto info = start(c.cmd_line, dir.str(), c.inherit);
        EXPECT_EQ(info.has_value(), std::string_view(c.result) == "1") << c.name;
        std::string span;
        // The expected span uses the log's own quoting, because the command line itself contains
        // quotes that have to be escaped the same way.
        log::append_quoted(span, c.cmd_line);
        span = "easy_create_process{cmd_line=" + span + " dir_cstring=";
        log::append_quoted(span, dir.str());
        span += std::string(" inherit_handles=") + (c.inherit ? "true" : "false") + "}: ";
        const std::string place = "Plovin::tools::windows: src/tools/process.cpp:N: ";
        // Exactly one line each is required, so an event logged twice fails as well as one that is
        // absent.
        EXPECT_EQ(log.ending_with(span + place + "result=" + c.result).size(), 1U)
            << c.name << "\n" << ::testing::PrintToString(log.lines());
        EXPECT_EQ(log.ending_with(span + place + "errcode=" + c.errcode).size(), 1U)
            << c.name << "\n" << ::testing::PrintToString(log.lines());
    }
}

TEST(EasyCreateProcess, DebugFormShowsTheHandleInHex) {
    ScratchDir dir;
    auto info = start(quoted_helper() + " --exit=0", dir.str());
    ASSERT_TRUE(info);
    EXPECT_THAT(debug_form(*info), ::testing::MatchesRegex(R"(EasyProcessInfo \{ h_process: 0x[0-9a-f]+ \})"));
}

// The plugin's life as the features see it: started, found by name, listed
// as a child, ended by name.
TEST(PluginProcess, IsFoundListedAndEndedByName) {
    ScratchDir dir;
    // A name of this test alone, so that ending it by name reaches no other
    // test's plugin (the real core's name is in use by end-to-end runs).
    const std::string stem = "PlovinPlugin" + std::to_string(::getpid());
    const std::string name = stem + ".exe";
    const auto program = dir.path() / name;
    std::filesystem::copy_file(fake_process_path(), program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
    // The name in two other casings: all upper case for the kill, and a lower-case stem with
    // ".EXE" for the lookup. The pid digits are not affected.
    std::string upper = name;
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    std::string mixed = stem;
    std::ranges::transform(mixed, mixed.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    mixed += ".EXE";

    auto info = start(quote_command_line_argument(program.string()) + " --report=ready.txt", dir.str());
    ASSERT_TRUE(info);
    // The report is written by the program itself, so once it is there the child surely runs under
    // its own image and the lookups by name cannot come too early.
    ASSERT_TRUE(await_report(dir / "ready.txt"));
    const auto pid = info->h_process->pid();
    // Resolved through symbolic links, as the scratch folder may lie behind one and the path of a
    // running image is compared as text.
    const auto image = std::filesystem::canonical(program).string();

    EXPECT_NE(find_process_id(name), 0u);
    EXPECT_NE(find_process_id(mixed), 0u);
    EXPECT_EQ(find_process_id(stem), 0u) << "a prefix is not the name";
    EXPECT_EQ(process_image_path(pid), image);
    // Contains rather than equality, since the test process may have other children.
    EXPECT_THAT(child_processes(platform::current_pid()), ::testing::Contains(ChildProcess{image, pid}));
    EXPECT_TRUE(child_processes(pid).empty());

    EXPECT_TRUE(kill_process_by_name(upper));
    ASSERT_TRUE(info->h_process->wait_exit(kDeadline));
    // The usual form for a death by signal, 128 plus the number: 9 is SIGKILL, so 137.
    EXPECT_EQ(info->h_process->exit_status(), 128 + 9);
    EXPECT_THAT(child_processes(platform::current_pid()), ::testing::Not(::testing::Contains(ChildProcess{image, pid})));
}

TEST(PluginProcess, LookupsOfAbsentProcessesFindNothing) {
    EXPECT_EQ(find_process_id(""), 0u);
    EXPECT_EQ(find_process_id("no-such-process-name-4d1c.exe"), 0u);
    // Killing by a name that nobody bears counts as success: what was asked for already holds.
    EXPECT_TRUE(kill_process_by_name("no-such-process-name-4d1c.exe"));
    EXPECT_FALSE(process_image_path(0));
}

TEST(SpawnDetached, StartsTheProgramWithItsOneArgument) {
    ScratchDir dir;
    const std::string report_file = dir / "detached.txt";
    ASSERT_TRUE(spawn_detached(fake_helper_path(), "--report=" + report_file));
    auto report = await_report(report_file);
    ASSERT_TRUE(report);
    EXPECT_THAT(report->all("arg"), ElementsAreArray({fake_helper_path(), "--report=" + report_file}));
    // spawn_detached hands back no process to hold on to, so the pid comes from the helper's
    // report and is opened anew in order to end the helper here.
    auto process = platform::open_process(static_cast<std::uint32_t>(std::stoul(report->one("pid"))));
    ASSERT_TRUE(process);
    EXPECT_TRUE(process->kill());
    EXPECT_TRUE(process->wait_exit(kDeadline));

    EXPECT_FALSE(spawn_detached(dir / "missing.exe", "x"));
}

TEST(RebootSystem, RunsTheConfiguredCommand) {
    ScratchDir dir;
    const std::string report_file = dir / "reboot.txt";
    struct Case {
        std::string command;
        bool result;
    };
    // The result follows the exit status of the command: 0 is success, 3 is a failure, and so is a
    // program that cannot be started. The commands are harmless helpers, set through the
    // environment variable in place of a real reboot.
    const Case cases[] = {
        {quoted_helper() + " --exit=0 --report=" + quote_command_line_argument(report_file), true},
        {quoted_helper() + " --exit=3", false},
        {quote_command_line_argument(dir / "missing") + " now", false},
    };
    for (const auto& c : cases) {
        ScopedEnv env("PLOVIN_REBOOT_COMMAND", c.command);
        EXPECT_EQ(reboot_system(), c.result) << c.command;
    }
    // Shows that the first command really ran, and was not merely reported as a success.
    EXPECT_TRUE(std::filesystem::exists(report_file));
}

}  // namespace
}  // namespace plovin::tools
