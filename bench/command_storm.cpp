// A storm of page calls of every command at once, through the real web view,
// against a stand-in service that offers no plugin (its plugin records are
// missing): prints how long the calls waited (the page's own clock) and the
// peak memory (PSS with its swapped share) of plovin and of plovin with its
// web processes.
//
//   xvfb-run -a -s "-screen 0 1600x900x24" build/bench_command_storm [N] [rounds]
#include "tests/support/page_stress.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;
using plovin::testing::Json;

// Every command but the exit, with arguments that take it past its argument
// checks (a path, an order, a target and so on where the body needs one).
std::string storm_script(const std::string& folder, int calls) {
    return R"JS(
(function () {
  const folder = )JS" + Json(folder).dump() + R"JS(;
  const names = {
    set_auto_run: {}, del_auto_run: {}, check_auto_run: {}, restart_computer: {},
    common_app_relaunch: {}, common_repair_network: {}, common_repair_dns: {},
    common_loading_load_complete: {}, common_ui_load_complete: {},
    common_explorer_local_file: { params: { path: folder + '/x.sav' } },
    common_get_client_config: {}, common_get_download_path: {},
    common_set_download_path: { params: { path: folder } },
    common_toggle_devtools: { params: { windowName: 'main' } },
    common_hotkeys_hit: { params: 'F5' },
    vund_start: { params: { gameId: 7 } }, vund_stop: {}, vund_check_anticheat: { params: {} },
    vund_get_game_process_info: { params: {} }, vund_get_process_list: { params: {} },
    vund_send_command: { params: {} }, vund_check_process_list: { params: { processList: ['a.exe'] } },
    vund_get_title_list: {}, vund_get_game_detail: { gameId: 7 },
    common_set_platform_path: { params: { platform: 'steam', path: folder } },
    resource_download: { params: { url: 'https://localhost:1/none.bin', path: folder, name: 'r', id: '1' } },
    resource_cancel_download: { params: { url: 'https://localhost:1/none.bin' } },
    vund_get_platform_install_status: { installParams: {} }, vund_get_game_install_status: { installParams: {} },
    generator_s_payment_url: { params: { pk: 'pk', cs: 'cs' } },
    open_custom_window: { url: 'https://localhost:1/chat' },
    speed_get_all_area_list: { params: { gameId: '7' } },
    speed_get_all_node_list: { params: { gameID: '7', areaID: '1' } },
    speed_start: { params: { token: 't', gameID: '7', areaID: '1', nodeID: '1_2' } }, speed_stop: {},
    float_controller_window_open: { params: { targetWindowTitle: 'no such game' } },
    float_controller_window_close: {}, float_controller_window_ui_load_complete: {},
    float_controller_page_blur: {}, float_controller_cheatsvalue_change: { params: {} },
    float_controller_client_notify_running_info: { params: {} },
    cloud_save_get_local_archives_list: { params: {} }, cloud_save_apply_local_archives: { params: {} },
    cloud_save_apply_cloud_archives: { params: {} }, cloud_save_archives_clash_select: { params: {} },
    cloud_save_before_start_game: { params: {} }, cloud_save_delete_local_archives: { params: {} },
    cloud_save_delete_local_cloud_archives: { params: {} }, cloud_save_archives_rename: { params: {} },
    cloud_save_save_local_archives: { params: {} }, cloud_save_upload_cloud_archives: { params: {} },
    cloud_save_get_downloaded_archives_list: { params: {} }, cloud_save_download_cloud_archives: { params: {} },
    cloud_save_archives_handle_try: { params: {} },
    share_game_login_game: { params: { orderNo: 'o1', gameID: 7, platform: 1 } },
    share_game_stop_game: { params: {} }, share_game_check_login_game_env: { params: {} },
    share_game_queue_completioned: { params: { gameID: '1' } },
    start_cloud_game_by_chrome: { params: { cloudUrl: 'https://localhost:1/play?x=1' } },
    send_msg_cloud_game: { params: {} }, stop_cloud_game: {},
    cloud_game_queue_completioned: { params: { cloudgameID: '1' } }
  };
  const list = Object.keys(names);
  const out = { done: false, ms: [], by: {}, error: null };
  window.__storm = out;
  const began = performance.now();
  const calls = [];
  for (let i = 0; i < )JS" + std::to_string(calls) + R"JS(; ++i) {
    const name = list[i % list.length];
    const t = performance.now();
    calls.push(window.plovin.invoke(name, names[name]).then(() => 0, () => 0).then(() => {
      const ms = performance.now() - t;
      out.ms.push(ms);
      const b = out.by[name] || (out.by[name] = { n: 0, max: 0, over30: 0 });
      b.n += 1; b.max = Math.max(b.max, ms); if (ms > 30000) b.over30 += 1;
    }));
  }
  Promise.all(calls).then(() => { out.total = performance.now() - began; out.done = true; },
                          e => { out.error = String(e); out.done = true; });
  return list.length;
})()
)JS";
}

// Proportional set size with the swapped-out share (Pss + SwapPss) of
// `pid` in kB: shared pages count once across processes, and a machine that
// swaps does not hide memory.
std::int64_t proportional_kb(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::int64_t total = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Pss:", 0) == 0 || line.rfind("SwapPss:", 0) == 0)
            total += std::stoll(line.substr(line.find(':') + 1));
    }
    return total;
}

// The memory of `pid` and of it with every descendant, in kB; with
// `parts`, each process's name and share.
std::pair<std::int64_t, std::int64_t> memory_with_children(pid_t pid, std::string* parts = nullptr) {
    std::map<int, std::vector<int>> children;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        int parent = 0;
        rest >> state >> parent;
        children[parent].push_back(std::stoi(name));
    }
    const std::int64_t own = proportional_kb(pid);
    std::int64_t all = 0;
    std::vector<int> todo{pid};
    while (!todo.empty()) {
        const int p = todo.back();
        todo.pop_back();
        const std::int64_t kb = proportional_kb(p);
        all += kb;
        if (parts) {
            std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
            std::string name;
            std::getline(comm, name);
            *parts += " " + name + " " + std::to_string(kb / 1024) + " MB;";
        }
        for (int c : children[p]) todo.push_back(c);
    }
    return {own, all};
}

}  // namespace

int main(int argc, char** argv) {
    using namespace std::chrono;
    const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    if (std::getenv("DISPLAY") == nullptr) {
        std::printf("bench_command_storm: needs an X display (run it under xvfb-run)\n");
        return 2;
    }
    // The stand-in service's fixtures without any plugin record.
    plovin::testing::TempFolder fixtures("plovin-storm-fixtures-");
    fs::copy(plovin::testing::StandInService::default_fixtures(), fixtures.path, fs::copy_options::recursive);
    fs::remove_all(fixtures.path / "anon/cms/getModDataByModId");
    plovin::testing::TempFolder work("plovin-storm-work-");

    auto service = plovin::testing::StandInService::start(fixtures.path, 0, plovin::testing::PageStress::page_overlay());
    if (!service) {
        std::printf("bench_command_storm: %s\n", service.error().c_str());
        return 1;
    }
    plovin::testing::PlovinRunOptions options;
    options.hosts = (*service)->host();
    options.ca_file = (*service)->ca_file();
    const fs::path control_path = (*service)->dir() / "control.sock";
    options.extra_env["PLOVIN_TEST_CONTROL"] = control_path.string();
    options.extra_env["PLOVIN_EXPLORER"] = "true";
    // A browser that ends at once.
    fs::create_directories(work.path / "browser");
    fs::copy_file(PLOVIN_BUILD_DIR "/devkit/plugins/browser/chrome", work.path / "browser" / "chrome");
    std::ofstream(work.path / "browser" / "standin_script.json") << R"({"steps": [{"op": "exit"}]})";
    options.extra_env["PLOVIN_BROWSER"] = (work.path / "browser" / "chrome").string();
    plovin::testing::PlovinRun run(options);
    if (!run.start()) return 1;
    plovin::testing::Control control;
    if (!control.connect(control_path, seconds(60))) return 1;
    if (!plovin::testing::wait_until(
            [&] { return control.eval("main", "typeof window.stress")["value"] == "object"; }, seconds(120))) {
        std::printf("bench_command_storm: the page did not load\n");
        return 1;
    }
    (void)control.eval("main", "window.plovin.invoke('common_ui_load_complete', {}); 1");
    if (!run.wait_for_log("main window open success", seconds(120))) return 1;
    std::this_thread::sleep_for(seconds(5));  // start-up's own preparation settles
    std::string idle_parts;
    const auto idle = memory_with_children(run.pid(), &idle_parts);
    std::printf("before: plovin %.1f MB, with its web processes %.1f MB:%s\n", idle.first / 1024.0,
                idle.second / 1024.0, idle_parts.c_str());

    int status = 0;
    for (int round = 1; round <= rounds; ++round) {
        std::atomic<bool> stop{false};
        std::int64_t peak_own = 0, peak_all = 0;
        std::string peak_parts;
        std::thread sampler([&] {
            while (!stop) {
                std::string parts;
                const auto [own, all] = memory_with_children(run.pid(), &parts);
                peak_own = std::max(peak_own, own);
                if (all > peak_all) peak_parts = parts;
                peak_all = std::max(peak_all, all);
                std::this_thread::sleep_for(milliseconds(100));
            }
        });
        const Json commands = control.eval("main", storm_script(work.path.string(), n))["value"];
        Json out;
        const bool done = plovin::testing::wait_until(
            [&] {
                out = control.eval_json("main", "window.__storm.done ? window.__storm : null");
                return out.is_object() || !run.running();
            },
            minutes(30));
        stop = true;
        sampler.join();
        if (!done || !out.is_object()) {
            std::printf("round %d: not finished (plovin %s)\n", round, run.running() ? "running" : "ENDED");
            return 1;
        }
        std::vector<double> ms;
        for (const auto& v : out["ms"]) ms.push_back(v.get<double>());
        std::sort(ms.begin(), ms.end());
        const auto over = [&](double limit) { return std::count_if(ms.begin(), ms.end(), [&](double v) { return v > limit; }); };
        const auto at = [&](double q) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
        std::printf("round %d: %zu calls of %s commands in %.1f s; median %.0f ms, p99 %.0f ms, max %.0f ms; "
                    "over 10 s: %ld, over 30 s: %ld; peak memory (PSS with swap): plovin %.1f MB, with its web processes %.1f MB\n",
                    round, ms.size(), commands.dump().c_str(), out.value("total", 0.0) / 1000, at(0.5), at(0.99),
                    ms.empty() ? 0.0 : ms.back(), static_cast<long>(over(10000)), static_cast<long>(over(30000)),
                    peak_own / 1024.0, peak_all / 1024.0);
        std::printf("  at the peak:%s\n", peak_parts.c_str());
        std::vector<std::pair<double, std::string>> slowest;
        for (const auto& [name, b] : out["by"].items()) slowest.emplace_back(b["max"].get<double>(), name);
        std::sort(slowest.rbegin(), slowest.rend());
        for (std::size_t i = 0; i < std::min<std::size_t>(12, slowest.size()); ++i) {
            const auto& b = out["by"][slowest[i].second];
            std::printf("  %-42s max %8.0f ms, over 30 s %d of %d\n", slowest[i].second.c_str(), slowest[i].first,
                        b["over30"].get<int>(), b["n"].get<int>());
        }
        std::fflush(stdout);
        // The longest bound of any one command is the payment window's 60 s.
        if (!ms.empty() && ms.back() > 65000) status = 1;
    }
    Json windows = control.request({{"op", "windows"}})["value"];
    std::string labels;
    if (windows.is_object())
        for (const auto& [label, w] : windows.items()) labels += " " + label;
    std::printf("windows open after the storm:%s\n", labels.c_str());
    const auto after = memory_with_children(run.pid());
    std::printf("after: plovin %.1f MB, with its web processes %.1f MB; plovin %s\n", after.first / 1024.0,
                after.second / 1024.0, run.running() ? "alive" : "ENDED");
    return run.running() ? status : 1;
}
