// A storm of page calls of every command at once, for the real program
// against a stand-in service that offers no plugin: the page script, the
// service's fixtures without plugin records, a browser that ends at once,
// and the program's start with the stress page as window "main".
//
//   CommandStorm storm;
//   ASSERT_TRUE(storm.start()) << storm.failure();
//   storm.control().eval("main", CommandStorm::script(storm.folder(), 600));
#pragma once

#include "page_stress.hpp"
#include "served_run.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace plovin::testing {

class CommandStorm {
public:
    // Every command but the exit, with arguments that take it past its argument
    // checks (a path, an order, a target and so on where the body needs one).
    static std::string script(const std::string& folder, int calls) {
        // Json's dump() quotes and escapes the folder, so a quote or backslash in it cannot end
        // the JavaScript literal. Call i uses name i % list.length, so calls go round the table:
        // were there 50 names, 120 calls would give the first 20 three calls and the rest two. A
        // rejected call is mapped to 0 like a resolved one, so refusals count as settled and are
        // timed too. The tally is stored in window.__storm before the first call, and the function
        // returns the number of names at once, while the calls are still pending.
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

    // The service without plugin records and plovin with the stress page
    // as window "main", shown; `env` added to plovin's environment.
    bool start(const std::map<std::string, std::string>& env = {}) {
        using namespace std::chrono;
        // Copied first, so that the removal below leaves the default fixtures as they are.
        std::filesystem::copy(StandInService::default_fixtures(), fixtures_.path, std::filesystem::copy_options::recursive);
        std::filesystem::remove_all(fixtures_.path / "anon/cms/getModDataByModId");
        auto service = StandInService::start(fixtures_.path, 0, PageStress::page_overlay());
        if (!service) return fail("stand-in service: " + service.error());
        service_ = std::move(*service);
        // One path for both ends: plovin gets it through run_options, and control_ connects to it
        // below.
        const auto control_path = service_->dir() / "control.sock";
        PlovinRunOptions options = run_options(*service_, control_path);
        // insert() keeps keys that exist, so `env` can add variables but not replace those from
        // run_options. The plain assignments below do overwrite: a PLOVIN_BROWSER given in `env`
        // is lost.
        options.extra_env.insert(env.begin(), env.end());
        options.extra_env["PLOVIN_EXPLORER"] = "true";
        // A browser that ends at once.
        std::filesystem::create_directories(work_.path / "browser");
        // Program and script go into one folder of this run, which leaves the copy in the build
        // folder untouched.
        std::filesystem::copy_file(PLOVIN_BUILD_DIR "/devkit/plugins/browser/chrome", work_.path / "browser" / "chrome");
        // The temporary stream is closed at the end of this statement, so the script is complete
        // on disk before plovin starts.
        std::ofstream(work_.path / "browser" / "standin_script.json") << R"({"steps": [{"op": "exit"}]})";
        options.extra_env["PLOVIN_BROWSER"] = (work_.path / "browser" / "chrome").string();
        run_ = std::make_unique<PlovinRun>(options);
        if (!run_->start()) return fail("cannot start plovin");
        // Each stage has a limit of its own: 60 s for the socket, then 120 s for the page and 120
        // s for the window, so these waits can take 300 s before start() gives up.
        if (!control_.connect(control_path, seconds(60))) return fail("no test control socket");
        // typeof gives "undefined" for a missing property instead of throwing, so polling can
        // begin before the page script has run.
        if (!wait_until([&] { return control_.eval("main", "typeof window.stress")["value"] == "object"; }, seconds(120)))
            return fail("the page did not load; log:\n" + run_->log_text());
        (void)control_.eval("main", "window.plovin.invoke('common_ui_load_complete', {}); 1");
        // The call above ends in `; 1` and does not wait for its promise, so this log line is the
        // proof that the window was shown.
        if (!run_->wait_for_log("main window open success", seconds(120))) return fail("window main not shown");
        return true;
    }

    // Starts a storm of `calls` in the page; its result, once every call
    // settled, is window.__storm ({done, ms: [...], by: {name: {n, max, over30}}, total}).
    Json run_storm(int calls, std::chrono::milliseconds timeout) {
        // Holds the number of distinct commands, not their names, because that is what the script
        // returns.
        const Json names = control_.eval("main", script(work_.path.string(), calls))["value"];
        Json out;
        wait_until(
            [&] {
                // Gives null while calls are pending, so a partial tally is not taken for a
                // result. The check of running() ends the wait early when plovin dies.
                out = control_.eval_json("main", "window.__storm.done ? window.__storm : null");
                return out.is_object() || !run_->running();
            },
            timeout);
        // After a timeout `out` is no object, and callers can tell by that. Without this test,
        // setting a key on the null value would turn it into an object and a timeout would look
        // like a result.
        if (out.is_object()) out["commands"] = names;
        return out;
    }

    // Usable once start() has created the process, even if a later wait in start() failed.
    PlovinRun& run() { return *run_; }
    StandInService& service() { return *service_; }
    Control& control() { return control_; }
    const std::string& failure() const { return failure_; }

private:
    bool fail(std::string text) {
        failure_ = std::move(text);
        return false;
    }

    // Members are destroyed from the last to the first: the control connection, plovin, the
    // service, then the folders. Keep this order, so that the service outlives the program that
    // calls it and the folders outlive both.
    TempFolder fixtures_{"plovin-storm-fixtures-"};
    TempFolder work_{"plovin-storm-work-"};
    std::unique_ptr<StandInService> service_;
    std::unique_ptr<PlovinRun> run_;
    Control control_;
    std::string failure_;
};

}  // namespace plovin::testing
