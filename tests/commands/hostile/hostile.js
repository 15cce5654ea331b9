// Every command with hostile arguments, called from the main page.
//
//   window.__hostileConfig = {folder, outside, values: "short" | "full"};
//   <this script>   -> window.hostile
//   hostile.start("row" | "once", [command names], filter) -> number of calls
//     (filter, when given: a pattern the call's "command shape" must match)
//   hostile.state() -> {done, calls, settled, resolved, rejected, unsent, hung,
//                       malformed, missing_accepted, stranger_accepted,
//                       slowest, by, rejections (a few per command)}
//
// A call that has not settled within config.call_limit_ms counts as hung
// (it is still waited for at the end of a run at once).
(function (config) {
  "use strict";
  const folder = config.folder;
  const outside = config.outside;
  const callLimit = config.call_limit_ms || 180000;

  const deep = 100000;
  const deepJson = (open, close) => open.repeat(deep) + close.repeat(deep);
  const manyKeys = (() => {
    const o = {};
    for (let i = 0; i < 100000; ++i) o["k" + i] = i;
    return o;
  })();
  const bigText = "x".repeat(2 * 1024 * 1024);
  const up = (n) => "../".repeat(n);

  // name -> value; the short table is the part of the full one that tests
  // run on every build.
  const values = {
    null: null,
    true: true,
    zero: 0,
    negative: -1,
    below_i32: -2147483649,
    above_u64: 18446744073709551616,
    largest: 1.7976931348623157e308,
    lowest: -1.7976931348623157e308,
    fraction: 0.5,
    tiny: 5e-324,
    empty_text: "",
    big_text: bigText,
    digits_text: "99999999999999999999999999",
    negative_text: "-1",
    deep_json_text: '{"platform":' + deepJson("[", "]") + "}",
    deep_object_text: deepJson('{"a":', "}").replace(/:\}/, ":1}"),
    many_keys_text: JSON.stringify(manyKeys),
    broken_json_text: '{"platform": "steam", "id": [1, 2',
    many_keys: manyKeys,
    empty_object: {},
    array: [1, "a", null, { b: [] }],
    deep_array: JSON.parse(deepJson("[", "]").slice(deep - 400, deep + 400)),
    lone_surrogate: "\ud800",
    lone_low_surrogate: "a\udc00b",
    odd_unicode: "\u202e\ufeff\uffff\u{10ffff}\u0301\u00a0🎮",
    nul_text: "a\u0000b",
    control_text: "\u0001\u001b[2J\u007f\r\n\t",
    shell_text: "\"; touch " + outside + "/shell; '$(touch " + outside + "/subst)' `id` | & > " + outside + "/redirect",
    up_relative: up(4) + "outside/written",
    up_deep: up(12) + "tmp/plovin-hostile-escape",
    up_backslash: "..\\..\\..\\..\\outside\\written",
    absolute_outside: outside + "/written",
    outside_folder: outside,
    outside_dotted: folder + "/../../../../outside/written",
    root: "/",
    system_file: "/etc/passwd",
    windows_path: "C:\\Windows\\System32\\drivers\\etc\\hosts",
    device_path: "\\\\?\\C:\\Windows\\win.ini",
    environment_text: "%APPDATA%\\..\\..\\outside",
    home_text: "~/outside/written",
    file_url: "file://" + outside + "/written",
    url_up: "https://localhost:1/" + up(6) + "outside/written",
    javascript_url: "javascript:alert(1)",
    data_url: "data:text/html,<script>alert(1)</script>",
  };
  const shortValues = [
    "null", "negative", "above_u64", "fraction", "empty_text", "big_text", "deep_json_text", "many_keys_text",
    "many_keys", "array", "lone_surrogate", "nul_text", "shell_text", "up_relative", "up_backslash",
    "absolute_outside", "outside_dotted", "root", "file_url",
  ];
  const valueNames = config.values === "full" ? Object.keys(values) : shortValues;
  // Megabytes each: in a run at once only whole page arguments carry them.
  const heavy = new Set(["big_text", "deep_json_text", "deep_object_text", "many_keys_text", "many_keys"]);

  // Each command's page arguments as they would pass its checks; the
  // hostile calls change them one key at a time.
  const installEntry = () => ({
    id: 1,
    install: JSON.stringify({
      platform: "steam", mainProcess: "game.exe", lnkName: "Game", lnkTarget: "game.exe",
      regPaths: ["HKEY_LOCAL_MACHINE\\SOFTWARE\\Game\\InstallPath"], correlationIds: ["1"], versionPath: "",
    }),
  });
  const commands = {
    set_auto_run: {}, del_auto_run: {}, check_auto_run: {},
    common_app_relaunch: {}, common_repair_network: {}, common_repair_dns: {},
    common_loading_load_complete: {}, common_ui_load_complete: {},
    common_get_client_config: {}, common_get_download_path: {},
    common_explorer_local_file: { params: { path: folder + "/x.sav" } },
    common_set_download_path: { params: { path: folder + "/downloads" } },
    common_set_platform_path: { params: { platform: "steam", path: folder + "/steam" } },
    common_toggle_devtools: { params: { windowName: "main" } },
    common_hotkeys_hit: { params: "F5" },
    resource_download: { params: { path: "https://localhost:1/none.bin", name: "r", id: 1 } },
    resource_cancel_download: { params: { path: "https://localhost:1/none.bin" } },
    vund_start: { params: { gameId: 7 } }, vund_stop: {},
    vund_check_anticheat: { params: { gameId: 7 } },
    vund_get_game_process_info: { params: { gameId: 7 } },
    vund_get_process_list: {},
    vund_send_command: { params: { command: "toggle", id: 1, value: 1 } },
    vund_check_process_list: { params: { processList: ["a.exe"] } },
    vund_get_title_list: {}, vund_get_game_detail: { gameId: 7 },
    vund_get_platform_install_status: { installParams: [installEntry()] },
    vund_get_game_install_status: { installParams: [installEntry()] },
    speed_get_all_area_list: { params: { gameId: "7" } },
    speed_get_all_node_list: { params: { gameID: "7", areaID: "1" } },
    speed_start: { params: { token: "t", gameID: "7", areaID: "1", nodeID: "1_2" } }, speed_stop: {},
    float_controller_window_open: { params: { targetWindowPid: "1", targetWindowFilePath: "/x/game.exe", targetWindowTitle: "no such game" } },
    float_controller_window_close: {}, float_controller_window_ui_load_complete: {},
    float_controller_page_blur: {},
    float_controller_cheatsvalue_change: { params: { id: 1, value: 2 } },
    float_controller_client_notify_running_info: { params: { running: true } },
    generator_s_payment_url: { params: { pk: "pk", cs: "cs" } },
    open_custom_window: { url: "https://localhost:1/chat" },
    cloud_save_get_local_archives_list: { params: { gameId: 7 } },
    cloud_save_get_downloaded_archives_list: { params: { gameId: 7 } },
    cloud_save_save_local_archives: { params: { gameId: 7, name: "save" } },
    cloud_save_apply_local_archives: { params: { gameId: 7, name: "save" } },
    cloud_save_apply_cloud_archives: { params: { gameId: 7, name: "save" } },
    cloud_save_archives_clash_select: { params: { gameId: 7, select: 1 } },
    cloud_save_archives_handle_try: { params: { gameId: 7 } },
    cloud_save_archives_rename: { params: { gameId: 7, name: "save", newName: "save2" } },
    cloud_save_before_start_game: { params: { gameId: 7 } },
    cloud_save_delete_local_archives: { params: { gameId: 7, name: "save" } },
    cloud_save_delete_local_cloud_archives: { params: { gameId: 7, name: "save" } },
    cloud_save_upload_cloud_archives: { params: { gameId: 7, name: "save" } },
    cloud_save_download_cloud_archives: { params: { gameId: 7, name: "save" } },
    share_game_login_game: { params: { orderNo: "o1", gameID: 7, platform: 1 } },
    share_game_stop_game: { params: { waitCloudSave: 0, processName: "game.exe" } },
    share_game_check_login_game_env: {},
    share_game_queue_completioned: { params: { gameID: "1", appName: "a", text: "t", text2: "t2", btn1: "b1", btn2: "b2", image: "https://localhost:1/p.png" } },
    start_cloud_game_by_chrome: { params: { cloudUrl: "https://localhost:1/play?x=1" } },
    send_msg_cloud_game: { params: { type: "x" } }, stop_cloud_game: {},
    cloud_game_queue_completioned: { params: { cloudgameID: "1", appName: "a", text: "t", text2: "t2", btn1: "b1", btn2: "b2", image: "https://localhost:1/p.png" } },
    // Run alone by the test, never in a batch: they reboot or end.
    restart_computer: {}, common_app_exit: {},
  };
  const textReplies = new Set(["set_auto_run", "del_auto_run", "check_auto_run", "restart_computer"]);
  // Names that are none of the commands.
  const strangers = ["", "VUND_START", "vund_start ", "vund_star", "__proto__", "constructor", "x".repeat(100000),
                     "\u0000vund_start", "vund_start\u0000", "\ud800", "shell:", "shell:nothing"];

  // Every hostile call of `name`: [shape name, arguments]; with `light`,
  // the heavy values only as whole page arguments.
  function shapes(name, light) {
    const base = commands[name];
    const keys = Object.keys(base);
    const out = [["no_arguments", undefined], ["null_arguments", null], ["text_arguments", "params"],
                 ["array_arguments", [base]], ["shell_keys", Object.assign({ appHandle: 1, xgqBridgePipe: "x" }, base)]];
    const pageKeys = keys.length ? keys : ["params"];
    for (const key of pageKeys) {
      if (keys.length) out.push(["missing:" + key, {}]);
      for (const v of valueNames) out.push([key + "=" + v, { [key]: values[v] }]);
      const inner = base[key];
      if (inner === null || typeof inner !== "object") continue;
      const entry = Array.isArray(inner) ? inner[0] : inner;
      const wrap = (e) => ({ [key]: Array.isArray(inner) ? [e] : e });
      const memberValues = light ? valueNames.filter((v) => !heavy.has(v)) : valueNames;
      for (const member of Object.keys(entry)) {
        for (const v of memberValues) out.push([key + "." + member + "=" + v, wrap(Object.assign({}, entry, { [member]: values[v] }))]);
      }
      if (entry.install !== undefined) {
        // The JSON text inside: each of its keys in turn.
        const description = JSON.parse(entry.install);
        for (const member of Object.keys(description)) {
          for (const v of memberValues) {
            const text = JSON.stringify(Object.assign({}, description, { [member]: values[v] }));
            out.push([key + ".install." + member + "=" + v, wrap(Object.assign({}, entry, { install: text }))]);
          }
        }
      }
      for (const v of light ? ["lone_surrogate"] : ["big_text", "many_keys", "lone_surrogate"]) {
        if (!Array.isArray(inner)) out.push([key + "+" + v, wrap(Object.assign({ ["k" + v]: values[v] }, entry))]);
      }
    }
    return out;
  }

  function wellFormed(name, ok, value) {
    if (!ok) return typeof value === "string";
    if (textReplies.has(name)) return typeof value === "string";
    return value !== null && typeof value === "object" && typeof value.success === "boolean" &&
           typeof value.msg === "string" && "data" in value;
  }

  let run = null;

  function start(mode, names, filter) {
    let plan = [];
    for (const name of names) {
      if (name in commands) {
        for (const [shape, args] of shapes(name, mode === "once")) plan.push({ name: name, label: name, shape: shape, args: args });
      } else {
        plan.push({ name: name, label: name, shape: "stranger", args: {} });
      }
    }
    if (names.includes("strangers")) {
      plan.splice(plan.findIndex((p) => p.name === "strangers"), 1);
      // Reported by a label of plain characters: the names themselves may not survive a JSON reader.
      for (const s of strangers) plan.push({ name: s, label: "stranger " + JSON.stringify(s).slice(0, 40), shape: "stranger", args: { params: {} } });
    }
    if (filter) {
      const pattern = new RegExp(filter);
      plan = plan.filter((p) => pattern.test(p.label + " " + p.shape));
    }
    const state = {
      done: false, mode: mode, calls: plan.length, settled: 0, resolved: 0, rejected: 0, unsent: 0, hung: [], malformed: [],
      missing_accepted: [], stranger_accepted: [], slowest: [], by: {}, rejections: {}, ms: 0,
    };
    run = state;
    const began = performance.now();
    const one = (p) => {
      const t = performance.now();
      let settled = false;
      const timer = setTimeout(() => {
        if (!settled) state.hung.push(p.label + " " + p.shape);
      }, callLimit);
      const record = (ok, value) => {
        settled = true;
        clearTimeout(timer);
        const ms = performance.now() - t;
        state.settled += 1;
        if (ok) state.resolved += 1; else state.rejected += 1;
        const known = p.name in commands;
        if (known && !wellFormed(p.name, ok, value))
          state.malformed.push(p.label + " " + p.shape + " " + String(JSON.stringify(value)).slice(0, 200));
        if (!known && ok) state.stranger_accepted.push(p.label);
        if (p.shape.startsWith("missing:") && ok) state.missing_accepted.push(p.label + " " + p.shape);
        // The bridge refuses what a page cannot send (a lone surrogate) before the program sees it.
        if (!ok && typeof value === "string" && value.endsWith(", which cannot be sent")) state.unsent += 1;
        if (!ok) {
          const seen = state.rejections[p.label] || (state.rejections[p.label] = []);
          if (seen.length < 3) seen.push(p.shape + ": " + String(JSON.stringify(value)).slice(0, 120));
        }
        const b = state.by[p.label] || (state.by[p.label] = { n: 0, max_ms: 0 });
        b.n += 1;
        b.max_ms = Math.max(b.max_ms, Math.round(ms));
        state.slowest.push({ call: p.label + " " + p.shape, ms: Math.round(ms) });
        state.slowest.sort((a, b) => b.ms - a.ms);
        if (state.slowest.length > 10) state.slowest.length = 10;
      };
      let promise;
      try {
        promise = window.plovin.invoke(p.name, p.args);
      } catch (e) {
        state.malformed.push(p.label + " " + p.shape + " threw " + String(e).slice(0, 200));
        promise = Promise.reject(String(e));
      }
      return promise.then((v) => record(true, v), (e) => record(false, e));
    };
    const finish = () => {
      state.ms = Math.round(performance.now() - began);
      state.done = true;
    };
    if (mode === "row") {
      (async () => {
        // A hung call is left behind so that the row goes on.
        for (const p of plan) await Promise.race([one(p), new Promise((r) => setTimeout(r, callLimit))]);
      })().then(finish, (e) => { state.error = String(e); finish(); });
    } else {
      Promise.all(plan.map(one)).then(finish, (e) => { state.error = String(e); finish(); });
    }
    return plan.length;
  }

  window.hostile = {
    start: start,
    state: () => run,
    batch: () => Object.keys(commands).filter((n) => n !== "restart_computer" && n !== "common_app_exit"),
  };
  return Object.keys(commands).length;
})(window.__hostileConfig);
