// A cloud-save command inside the 600 s window (headless shell, the whole
// page-call path: dispatcher, wrapper, preparation skip, pipe lock, send)
// against a bare bridge `send` of the same text, both to the stand-in
// plugin. Prints the medians of 1,000 calls each and their ratio (goal: 2
// or less).
//
//   build/bench_cloud_save_command [calls]
// runtime.hpp needs <variant> before it outside the precompiled header.
#include <variant>

#include "report.hpp"
#include "bootstrap/app.hpp"
#include "commands/dispatcher.hpp"
#include "platform/pipe.hpp"
#include "platform/process.hpp"
#include "services/bridge/pipe.hpp"
#include "services/cloud_save/plugins_state.hpp"
#include "shell/headless.hpp"
#include "shell/managed_state.hpp"
#include "static_config/hosts.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace plovin;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Needs at least one value. For an even count it takes the upper of the two middle values: the
// 501st of 1,000.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
    // The random suffix keeps runs at the same time apart; the plugin, the pipe folder and the app
    // data all live below this folder.
    const fs::path dir = fs::temp_directory_path() / ("plovin-bench-cloud-save-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir / "plugin");
    ::setenv("PLOVIN_PIPE_DIR", (dir / "pipe").c_str(), 1);
    ::setenv("PLOVIN_APPDATA", (dir / "app").c_str(), 1);

    // The stand-in plugin, answering nothing, so that both sides pay the same.
    const fs::path image = dir / "plugin" / "PL_cloudSaveEx-bench.exe";
    fs::copy_file(PLOVIN_BUILD_DIR "/devkit/plugins/cloud_save/cloud_save_setup.exe", image);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // plugin starts in this folder.
    std::ofstream(dir / "plugin" / "standin.json") << R"({"silent": true})";
    auto plugin = platform::spawn_process({.argv = {image.string()}, .working_dir = (dir / "plugin").string()});
    if (!plugin) {
        std::fprintf(stderr, "plugin: %s\n", plugin.error().text.c_str());
        return 1;
    }
    // The plugin needs time to open its pipe after the spawn. Polling every 10 ms for up to 30 s
    // keeps its start-up out of the measured calls.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!platform::pipe_is_served(services::bridge::cloud_save_request_pipe_name)) {
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "the plugin does not serve its pipe\n");
            plugin->kill();
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    auto shell = std::make_shared<shell::HeadlessShell>();
    shell::install_shell(shell);
    (void)shell->build(bootstrap::app_context([](std::string_view) -> const shell::Asset* { return nullptr; }));
    shell->set_command_handler(&commands::invoke_handler);
    shell::WindowOptions main;
    main.label = "main";
    // The window's page and the calls below use the same origin, so each call comes from the site
    // that window "main" shows.
    const std::string origin = "https://" + static_config::default_server_hosts().page_host;
    main.page.url = origin + "/main";
    (void)shell->open_window(main);

    // State as it is after a finished preparation: launched, and checked just now. The time is set
    // once, before the loop, so the 600 s window covers the run as a whole and not each call.
    auto state = services::cloud_save::cloud_save_plugins_state_init();
    {
        // The inner block releases the lock before the state is handed over to the managed states,
        // where the commands look it up.
        auto s = state->lock_blocking();
        s->last_check_time =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        s->launched = true;
    }
    (void)shell::managed_states().manage("cloudSavePluginsState", std::move(state));
    // The commands find this pipe under its managed name and the bare sends use it directly, so
    // both sides go through the same lock and the same pipe.
    auto bridge = shell::make_managed<services::bridge::BridgePipe>(
        services::bridge::bridge_pipe_new("bench_reply", std::string(services::bridge::cloud_save_request_pipe_name)));
    (void)shell::managed_states().manage("cloudSaveBridgePipe", bridge);

    // The same parameters go to the command and to the bare send, with text outside ASCII and a
    // nested array among them.
    const Json params{{"gameId", 1024}, {"archive", "存档一"}, {"slots", Json::array({1, 2, 3})}};
    std::vector<double> command_us, send_us;
    bool failed = false;
    // Each pass times one command and then one bare send, so both medians come from the same
    // stretch of time. The first failure ends the loop.
    for (int i = 0; i < calls && !failed; ++i) {
        auto start = Clock::now();
        auto reply = shell->invoke_as_blocking("main", origin, "cloud_save_get_local_archives_list", {{"params", params}});
        // The time is taken before the reply is checked, so the check costs nothing; a failed
        // call's time is stored too, but main then returns before any median.
        command_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!reply.ok) {
            std::fprintf(stderr, "command failed: %s\n", reply.value.dump().c_str());
            failed = true;
        }

        start = Clock::now();
        // The pipe and the parameters are passed as arguments, not captured, so the coroutine
        // keeps its own hold on them while it is suspended.
        auto sent = runtime::block_on([](shell::Managed<services::bridge::BridgePipe> b, Json p)
                                          -> runtime::Async<std::expected<void, std::string>> {
            // `locked` lives until the coroutine returns, so the lock is held until the send has
            // been awaited.
            auto locked = co_await b->lock();
            auto send = services::bridge::send(*locked, std::move(p));
            co_return co_await std::move(send);
        }(bridge, params));
        send_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        // There are two results to check: the outer one tells whether the task itself ran through,
        // the inner one whether the send succeeded.
        if (!sent || !*sent) {
            std::fprintf(stderr, "send failed\n");
            failed = true;
        }
    }
    // The plugin runs from the folder removed below, so it is stopped and waited for first.
    plugin->kill();
    (void)plugin->wait_exit(std::chrono::seconds(5));
    std::error_code ec;
    fs::remove_all(dir, ec);
    // Checked only after the clean-up, so a failed run too stops the plugin and removes its
    // folder.
    if (failed) return 1;

    const double command = median(command_us);
    const double bare = median(send_us);
    std::printf("cloud-save command: median %.1f us over %d calls\n", command, calls);
    std::printf("bare bridge send:   median %.1f us over %d calls\n", bare, calls);
    // Both values are times, so lower is better: a command of 90 us against a send of 50 us gives
    // 1.8 and meets the goal.
    bench::Figure("cloud-save command", command, "bare bridge send", bare, "us")
        .ratio_at_most(2)
        .report();
    return 0;
}
