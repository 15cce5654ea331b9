// The real program, started as a child process.
#include "child_process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace plovin::testing {
namespace {

using namespace std::chrono_literals;

TEST(Program, SecondStartHandsOverToTheFirstAndEndsWithZero) {
    TempFolder home("plovin-two-");
    auto env = program_env(home.path, "headless");
    Child first(plovin_binary(), {}, env, home.path, home.path / "first.txt");
    ASSERT_TRUE(first.started());
    const auto socket = home.path / "run" / "com.plovin.client-siw.sock";
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(socket); }, 30s));

    Child second(plovin_binary(), {"--from", "second"}, env, home.path, home.path / "second.txt");
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.wait(30s), 0);
    EXPECT_TRUE(wait_until([&] { return all_output(home.path).find("app 重复运行，已阻止") != std::string::npos; }, 30s))
        << all_output(home.path);
    EXPECT_FALSE(first.wait(0ms)) << "the first instance keeps running";
    auto banners = [&] {
        const std::string text = all_output(home.path);
        std::size_t n = 0;
        for (auto at = text.find("app start"); at != std::string::npos; at = text.find("app start", at + 1)) ++n;
        return n;
    };
    EXPECT_TRUE(wait_until([&] { return banners() == 2; }, 30s)) << "each start writes its banner";
    first.terminate();
    first.wait(30s);
}

// The loading page, served from the executable, calls the program and
// receives an event; closing it, the last window, ends the program with 0.
TEST(Program, LoadingPageTalksToTheProgramUnderX) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test runs under Xvfb)";
    TempFolder home("plovin-e2e-");
    auto env = program_env(home.path, "gtk");
    const auto control_path = home.path / "control.sock";
    env["PLOVIN_TEST_CONTROL"] = control_path.string();
    Child app(plovin_binary(), {}, env, home.path, home.path / "out.txt");
    ASSERT_TRUE(app.started());

    Control control;
    ASSERT_TRUE(control.connect(control_path, 30s)) << read_text(home.path / "out.txt");
    Json windows;
    ASSERT_TRUE(wait_until(
        [&] {
            windows = control.request({{"op", "windows"}});
            return windows["value"]["loading"]["mapped"] == true;
        },
        30s))
        << windows.dump();
    EXPECT_EQ(windows["value"]["loading"]["url"], "plovin://app/loading.html");

    // The page's own call on load reached the program.
    ASSERT_TRUE(wait_until(
        [&] {
            auto calls = control.request({{"op", "calls"}})["value"];
            return std::ranges::find(calls, Json("common_loading_load_complete")) != calls.end();
        },
        30s));
    ASSERT_TRUE(wait_until([&] { return control.eval("loading", "document.querySelector('.loading-text') !== null")["value"] == true; }, 30s));
    EXPECT_EQ(control.eval("loading", "document.querySelector('.loading-text').textContent")["value"], "数据正在加载中");

    // A rejected call comes back into the page's Promise.
    control.eval("loading",
                 "window.__reply = null; window.plovin.invoke('no_such_command', {}).then("
                 "v => window.__reply = {ok: v}, e => window.__reply = {err: e}); 1");
    Json reply;
    ASSERT_TRUE(wait_until(
        [&] {
            reply = control.eval("loading", "window.__reply")["value"];
            return reply.is_object();
        },
        30s));
    EXPECT_EQ(reply, (Json{{"err", "command no_such_command not found"}}));

    // The module-preload script loads into a page, as a module too, and a
    // preload link it handles does not keep the module from importing.
    control.eval("loading",
                 "window.__preload = null;"
                 "import('/assets/modulepreload-polyfill-B5Qt9EMx.js').then(() => {"
                 "  const link = document.createElement('link'); link.rel = 'modulepreload';"
                 "  link.href = '/assets/s-payment-D19YFvN7.js'; document.head.appendChild(link);"
                 "  return fetch('/assets/splash-1-Kq3vT8xa.png');"
                 "}).then(r => r.blob().then(b => window.__preload = (r.ok ? 'ok ' : 'not ok ') + b.size),"
                 " e => window.__preload = 'failed: ' + e); 1");
    Json preload;
    ASSERT_TRUE(wait_until(
        [&] {
            preload = control.eval("loading", "window.__preload")["value"];
            return preload.is_string();
        },
        30s));
    EXPECT_EQ(preload, "ok " + std::to_string(std::filesystem::file_size(
                                          PLOVIN_SOURCE_DIR "/pages/assets/splash-1-Kq3vT8xa.png")))
        << preload.dump();

    // An emitted event reaches the page's listener.
    auto emitted = control.request({{"op", "emit"},
                                    {"window", "loading"},
                                    {"event", "change_client_update"},
                                    {"payload", {{"speed_bytes_sec", 10.0}, {"progress", 42.5}}}});
    ASSERT_EQ(emitted["ok"], true) << emitted.dump();
    const std::string shown =
        "document.querySelector('.loading-text').textContent + '|' +"
        "document.querySelector('.loading-progress-text').textContent + '|' +"
        "document.querySelector('.loading-progress-inner').style.width";
    Json view;
    ASSERT_TRUE(wait_until(
        [&] {
            view = control.eval("loading", shown)["value"];
            return view == "正在下载中|42.50%|43%";
        },
        30s))
        << view.dump();

    control.eval("loading", "setTimeout(function () { window.plovin.window.close(); }, 0); 1");
    EXPECT_EQ(app.wait(30s), 0) << read_text(home.path / "out.txt");
}

// A task runtime that cannot be built ends the start at once: its message
// and the cause on the standard error stream and a non-zero code, not an
// abort. The program starts with only the standard descriptors and a limit
// that leaves room to load it, none for the event loop's descriptors
// (prlimit sets it and execs the program).
TEST(Program, WithoutATaskRuntimeTheStartEndsWithItsMessage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' own start needs more descriptors than this limit allows";
#endif
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test runs under Xvfb)";
    TempFolder home("plovin-noruntime-");
    const auto output = home.path / "out.txt";
    std::vector<std::string> args{"prlimit", "--nofile=4:4", "--", PLOVIN_BUILD_DIR "/plovin"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (const auto& [k, v] : program_env(home.path, "gtk")) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, home.path.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    int status = 0;
    const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "still running after 60 s; output:\n" << read_text(output);
    const std::string text = read_text(output);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal; output:\n" << text;
    EXPECT_EQ(WEXITSTATUS(status), 1) << text;
    const std::string message = "Failed building the Runtime\n";
    EXPECT_TRUE(text.starts_with(message)) << text;
    // The cause on a line of its own.
    EXPECT_NE(text.find("Too many open files", message.size()), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(home.path / "logs")) << "the log starts after the runtime";
}

}  // namespace
}  // namespace plovin::testing
