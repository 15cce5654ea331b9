// End to end under X: the real plovin (gtk shell) against the stand-in
// service, its main page calling the game-path, install-status and
// resource-download commands many times in a row and at once.
#include <gtest/gtest.h>

#include "platform/registry.hpp"
#include "static_config/vund.hpp"
#include "support/plovin_run.hpp"
#include "support/served_run.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/stand_in_service.hpp"
#include "main/child_process.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace plovin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs in the main page: every call's reply and every download event land in
// window.__games, and window.__games.done turns true at the end.
constexpr const char* kPageScript = R"JS(
(function () {
  const out = { done: false, events: [], platform: [], install: [], games: [], downloads: [], error: null };
  window.__games = out;
  const call = (name, args) => window.plovin.invoke(name, args).then(v => ({ ok: v }), e => ({ err: e }));
  window.plovin.listen('resource_download_status', e => out.events.push(e.payload));
  const base = 'https://' + location.host + '/res/';
  const paced = (tag, pause) => base + 'big.bin?standin_piece_bytes=4096&standin_pause_ms=' + pause + '&tag=' + tag;
  const ended = (link, statuses) => new Promise(resolve => {
    const tick = () => out.events.some(p => p.link === link && statuses.includes(p.status)) ? resolve() : setTimeout(tick, 20);
    tick();
  });
  (async () => {
    const platformCalls = [];
    for (let round = 0; round < 3; ++round) {
      for (let i = 0; i < 10; ++i) {
        platformCalls.push(call('common_set_platform_path', { params: { platform: 'p' + i, path: '/srv/games/p' + i + '/r' + round } }));
      }
      platformCalls.push(call('common_set_platform_path', { params: { platform: 'bad', path: '\\\\host\\share' } }));
      platformCalls.push(call('common_set_platform_path', { params: { path: '/srv/no-platform' } }));
    }
    out.platform = await Promise.all(platformCalls);

    const descriptor = (id, regPaths) => ({ id: id, install: JSON.stringify({
      platform: 'steam-reg', mainProcess: 'steam.exe', lnkName: 'Steam', lnkTarget: 'steam.exe', regPaths: regPaths }) });
    const installCalls = [];
    for (let i = 0; i < 8; ++i) {
      installCalls.push(call('vund_get_platform_install_status', { installParams: [
        descriptor(i, ['HKEY_CURRENT_USER\\Software\\Valve\\Steam\\SteamExe', 'HKEY_CURRENT_USER\\Software\\Valve\\Steam\\Remote']) ] }));
    }
    installCalls.push(call('vund_get_platform_install_status', { installParams: {} }));
    out.install = await Promise.all(installCalls);

    const game = (id, ids) => ({ id: id, install: JSON.stringify({ correlationIds: ids, versionPath: 'v' }) });
    const gameCalls = [];
    for (let i = 0; i < 8; ++i) {
      gameCalls.push(call('vund_get_game_install_status', { installParams: [
        game(7, ['steam:730', 'epic:ExampleApp']), game(8, ['steam:440']) ] }));
    }
    out.games = await Promise.all(gameCalls);

    const links = [paced('a', 40), paced('b', 40), paced('c', 40)];
    const cancelled = paced('cancel', 200);
    const starts = links.map((link, i) => call('resource_download', { params: { path: link, name: 'Pack' + i, id: i + 1 } }));
    starts.push(call('resource_download', { params: { path: cancelled, name: 'Cancel', id: 9 } }));
    starts.push(call('resource_download', { params: { path: cancelled, name: 'Cancel', id: 9 } }));
    out.downloads.push(await Promise.all(starts));
    await new Promise(resolve => {
      const tick = () => out.events.some(p => p.link === cancelled && p.status === 2) ? resolve() : setTimeout(tick, 20);
      tick();
    });
    out.downloads.push(await call('resource_cancel_download', { params: { path: cancelled } }));
    await Promise.all(links.map(link => ended(link, [1, -2])).concat([ended(cancelled, [-2])]));
    out.links = links;
    out.cancelled = cancelled;
    out.done = true;
  })().catch(e => { out.error = String(e); out.done = true; });
  return 1;
})()
)JS";

// Builds the reply the page script's `call` records for a resolved invoke, so the wrapping "ok"
// comes from the page and the rest from the program. The tests compare whole objects: with no
// argument the reply must carry "data" as an explicit null.
Json success(Json data = nullptr) { return Json{{"ok", Json{{"success", true}, {"msg", "成功"}, {"data", std::move(data)}}}}; }

// The program against `svc`, with its test control socket and a ProgramData
// folder of its own in `home`.
PlovinRunOptions games_options(const StandInService& svc, const fs::path& home) {
    // play() connects to this same path under `home`, so the two have to change together.
    PlovinRunOptions options = run_options(svc, home / "control.sock");
    // epic_manifests() builds its path under this folder; if the two part ways, the manifests land
    // where the program was not told to look.
    options.extra_env["PLOVIN_PROGRAMDATA"] = (home / "programdata").string();
    return options;
}

fs::path epic_manifests(const fs::path& home) {
    return home / "programdata" / "Epic" / "EpicGamesLauncher" / "Data" / "Manifests";
}

// An Epic manifest in `home`'s ProgramData naming an installed ExampleApp.
void install_example_app(const fs::path& home) {
    // The manifest's InstallLocation and LaunchExecutable join to the file written here, so the
    // entry describes a game that really exists on disk.
    const fs::path game = home / "games" / "Example";
    spit(game / "Example.exe", "MZ");
    spit(epic_manifests(home) / "A.item",
         Json{{"AppName", "ExampleApp"}, {"bIsIncompleteInstall", false}, {"InstallLocation", game.string()},
              {"LaunchExecutable", "Example.exe"}}
             .dump());
}

// Starts the program, runs `script` in its main page and reads the page's
// object `global` until its `done` is true.
void play(PlovinRun& run, const fs::path& home, Control& control, const char* script, const std::string& global,
          Json& out) {
    // A failed ASSERT in this helper returns from play() alone, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test before it reads a half-filled `out`.
    ASSERT_TRUE(run.start());
    // The main window has to be open before a script can be evaluated in "main", so the log line
    // is awaited before the control socket is used.
    ASSERT_TRUE(run.wait_for_log("main window open success", 120s))
        << "log:\n" << run.log_text() << "\noutput:\n" << run.output();
    ASSERT_TRUE(control.connect(home / "control.sock", 30s));
    // The script starts its async work and returns 1 at once. An ok here means it was launched,
    // not finished, which is why the page's object is polled below.
    auto started = control.eval("main", script);
    ASSERT_EQ(started["ok"], true) << started.dump();
    // The wait also ends when the program exits, so a crash is reported at once instead of after
    // 180 seconds. is_object() comes before the "done" lookup because the global may not have
    // produced an object yet.
    ASSERT_TRUE(wait_until(
        [&] {
            out = control.eval_json("main", global);
            return !run.running() || (out.is_object() && out["done"] == true);
        },
        180s))
        << out.dump() << " " << control.eval("main", "location.href + ' ' + typeof " + global).dump()
        << " running=" << run.running() << "\noutput:\n" << run.output() << "\nlog:\n" << run.log_text();
    // The wait above succeeds for a dead program too, so this check tells an early exit from a
    // finished script.
    ASSERT_TRUE(run.running()) << "the program ended:\n" << run.output().substr(0, 4000);
    // The script's catch handler sets `done` as well as `error`, so `done` by itself does not mean
    // that the steps ran to the end.
    ASSERT_TRUE(out["error"].is_null()) << out["error"];
}

TEST(GamesEndToEnd, MainPageCallsTheGameAndDownloadCommandsManyTimesAtOnce) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    ScratchDir overlay;
    // The letters repeat with period 23, which does not divide the 4096-byte pieces the page asks
    // for: 4096 % 23 is 2, so the first piece starts with 'A' and the second with 'C'. A lost
    // piece or two swapped neighbours therefore change the content compared at the end.
    std::string big(256 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('A' + i % 23);
    // The folder under the overlay matches the "/res/big.bin" address the page builds from its own
    // host.
    spit(overlay.path() / "res" / "big.bin", big);
    auto service = StandInService::start(StandInService::default_fixtures(), 0, overlay.path());
    ASSERT_TRUE(service) << service.error();
    const auto& svc = **service;

    ScratchDir home;
    // The run is only constructed here and starts inside play(), which leaves room to seed its
    // folders first. It is declared after the service and the scratch folders, so it is destroyed
    // before them.
    PlovinRun run(games_options(svc, home.path()));

    // The machine as the program will find it: registry values, a Steam
    // folder named by the game-path cache, one Epic manifest.
    const fs::path steam = home.path() / "steam";
    spit(steam / "config" / "libraryfolders.vdf", "\"libraryfolders\" { \"0\" { \"path\" \"" + steam.string() + "\" } }");
    // This app and the next differ in StateFlags, 4 against 2. The page asks for 730 as game 7 and
    // for 440 as game 8, and only the first is expected back as installed.
    spit(steam / "steamapps" / "appmanifest_730.acf",
         "\"AppState\" { \"appid\" \"730\" \"StateFlags\" \"4\" \"installdir\" \"CS\" }");
    spit(steam / "steamapps" / "appmanifest_440.acf",
         "\"AppState\" { \"appid\" \"440\" \"StateFlags\" \"2\" \"installdir\" \"TF\" }");
    install_example_app(home.path());
    {
        // Points this process's registry calls at the run's own registry folder, so the values
        // seeded in this block are the ones the program will read. The block keeps the setting
        // from reaching the code after it.
        ScopedEnv registry("PLOVIN_REGISTRY_DIR", (run.dir() / "registry").string());
        using platform::RegistryRoot;
        using platform::RegistryValue;
        ASSERT_TRUE(platform::registry_create_key(RegistryRoot::current_user, "Software\\Valve\\Steam"));
        // Written as a command line with quotes and an argument. The expected path further down is
        // D:\Steam\steam, so the quotes, the " -silent" and the ".exe" must all be gone from the
        // result.
        ASSERT_TRUE(platform::registry_set_value(RegistryRoot::current_user, "Software\\Valve\\Steam", "SteamExe",
                                                 RegistryValue::string("\"D:\\Steam\\steam.exe\" -silent")));
        // A network path, listed by the page as the second of its regPaths. The expected replies
        // hold one path each, so this value must not add or replace one.
        ASSERT_TRUE(platform::registry_set_value(RegistryRoot::current_user, "Software\\Valve\\Steam", "Remote",
                                                 RegistryValue::string("\\\\host\\Steam")));
        ASSERT_TRUE(platform::registry_create_key(static_config::game_path_root, static_config::game_path_key));
        // The "steam" entry leads the program to the scratch Steam folder. It is separate from
        // "steam-reg", the platform name in the page's install descriptors, which is left unset
        // here.
        ASSERT_TRUE(platform::registry_set_value(static_config::game_path_root, static_config::game_path_key, "steam",
                                                 RegistryValue::string(steam.string())));
    }

    Control control;
    Json games;
    ASSERT_NO_FATAL_FAILURE(play(run, home.path(), control, kPageScript, "window.__games", games));

    // Game paths: every call succeeds; the last round's paths stay, the bad ones are not stored.
    ASSERT_EQ(games["platform"].size(), 36u);
    // The 36 replies are 3 rounds of 10 good calls and 2 bad ones. The bad ones also answer
    // success, so the replies cannot show what was stored and the registry is read below for that.
    for (const auto& reply : games["platform"]) EXPECT_EQ(reply, success()) << reply.dump();
    {
        ScopedEnv registry("PLOVIN_REGISTRY_DIR", (run.dir() / "registry").string());
        // The registry folder is set again because the earlier scope has ended.
        for (int i = 0; i < 10; ++i) {
            auto v = platform::registry_get_string(static_config::game_path_root, static_config::game_path_key,
                                                   "p" + std::to_string(i));
            ASSERT_TRUE(v) << i;
            // The calls are sent without awaiting one another, so the comparison stops at "/r":
            // for p3, /srv/games/p3/r0, r1 and r2 all pass. The "/" before the "r" keeps one
            // platform's path from passing as another's.
            EXPECT_TRUE(v->starts_with("/srv/games/p" + std::to_string(i) + "/r")) << *v;
        }
        EXPECT_FALSE(platform::registry_get_string(static_config::game_path_root, static_config::game_path_key, "bad"));
        EXPECT_FALSE(platform::registry_get_string(static_config::game_path_root, static_config::game_path_key, ""));
        // The test stored nothing under "steam-reg", so a value here shows that the install-status
        // calls wrote the path they found. A missing value becomes a plain mismatch through
        // value_or.
        EXPECT_EQ(platform::registry_get_string(static_config::game_path_root, static_config::game_path_key,
                                                "steam-reg")
                      .value_or(""),
                  "D:\\Steam\\steam");
    }

    // Platform install status: the local value only; the object is refused.
    ASSERT_EQ(games["install"].size(), 9u);
    // Promise.all keeps the order of the calls, and call i sent id i, so an answer handed to the
    // wrong concurrent call would show up as a wrong id.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(games["install"][i],
                  success(Json{{"installParams", Json::array({Json{{"id", i}, {"path", "D:\\Steam\\steam"}}})}}));
    }
    // The ninth call passed an object where the others passed an array of descriptors.
    EXPECT_EQ(games["install"][8], (Json{{"err", "获取失败"}}));

    // Installed games: Steam's 730 and Epic's ExampleApp, both game 7.
    ASSERT_EQ(games["games"].size(), 8u);
    // The answer has one entry per matching correlation id, not per game: steam:730 and
    // epic:ExampleApp both belong to game 7, giving [7, 7]. Game 8 is absent because its one id,
    // steam:440, has StateFlags 2.
    for (const auto& reply : games["games"]) EXPECT_EQ(reply, success(Json::array({7, 7})));

    // Downloads: started, one refused duplicate, the cancel answered.
    const Json& starts = games["downloads"][0];
    // Three separate links come first, then two starts of the same address, in the order the page
    // issued them.
    ASSERT_EQ(starts.size(), 5u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(starts[i], success()) << i;
    // The two starts of one address race: one runs, the other is refused.
    const Json refused = Json{{"err", "该资源正在下载中"}};
    EXPECT_TRUE((starts[3] == success() && starts[4] == refused) ||
                (starts[4] == success() && starts[3] == refused))
        << starts.dump();
    // The page sends the cancel after it has seen a status 2 event for that link, so this answers
    // the cancelling of a download already under way.
    EXPECT_EQ(games["downloads"][1], success());

    // Each download gets a folder named from its name and id: the page's first link, "Pack0" with
    // id 1, goes to Pack0-1.
    const fs::path downloads = run.dir() / "appdata" / kAppIdentifier / "download";
    for (int i = 0; i < 3; ++i) {
        const std::string link = games["links"][i];
        std::vector<Json> mine;
        // Events of the concurrent downloads share one list in arrival order; filtering by link
        // keeps each download's own sequence intact.
        for (const auto& e : games["events"]) {
            if (e["link"] == link) mine.push_back(e);
        }
        ASSERT_FALSE(mine.empty()) << link;
        const fs::path file = downloads / ("Pack" + std::to_string(i) + "-" + std::to_string(i + 1));
        // The page stops waiting on either 1 or -2, so a failed download fails here with its last
        // event shown instead of running into the play() timeout.
        EXPECT_EQ(mine.back(), (Json{{"status", 1}, {"link", link}, {"full_path", (file / "big.bin").string()}}));
        double last = 0;
        // Covers the events before the final one. Writing the bound as k + 1 < size avoids an
        // unsigned subtraction, and a single event simply means no progress to check.
        for (std::size_t k = 0; k + 1 < mine.size(); ++k) {
            EXPECT_EQ(mine[k]["status"], 2);
            // Equal values are accepted, so progress may repeat but must not go back.
            EXPECT_GE(mine[k]["progress"].get<double>(), last);
            EXPECT_LE(mine[k]["progress"].get<double>(), 100.0);
            last = mine[k]["progress"].get<double>();
        }
        EXPECT_EQ(slurp(file / "big.bin"), big);
    }
    // The cancelled download heard its -1, then -2 when it gave up, and was asked for once.
    const std::string cancelled = games["cancelled"];
    std::vector<Json> mine;
    for (const auto& e : games["events"]) {
        if (e["link"] == cancelled) mine.push_back(e);
    }
    // Guards the size() - 2 index below, which would wrap around on a shorter list.
    ASSERT_GE(mine.size(), 2u);
    EXPECT_EQ(mine[mine.size() - 2], (Json{{"status", -1}, {"link", cancelled}}));
    EXPECT_EQ(mine.back(), (Json{{"status", -2}, {"link", cancelled},
                                 {"full_path", (downloads / "Cancel-9" / "big.bin").string()}}));
    // Two starts were issued for this address, so a count of one shows that the refused start sent
    // no request of its own. The other links carry tags a, b and c and do not match the search.
    std::size_t asked = 0;
    for (const auto& r : svc.requests()) {
        if (r.value("target", "").find("tag=cancel") != std::string::npos) ++asked;
    }
    EXPECT_EQ(asked, 1u);
    // Nothing may remain under the final file name, although the -2 event still reports that path.
    EXPECT_FALSE(fs::exists(downloads / "Cancel-9" / "big.bin"));
    EXPECT_TRUE(run.running());
}

// JSON texts nested 100,000 deep inside the install texts of both
// install-status commands, and an Epic manifest with a value nested 60,000
// deep and a key after it: every call is answered as if the bad entry were
// not there, in a row and at once, and the program lives.
constexpr const char* kDeepPageScript = R"JS(
(function () {
  const out = { done: false, platform: [], games: [], together: [], error: null };
  window.__deep = out;
  const call = (name, args) => window.plovin.invoke(name, args).then(v => ({ ok: v }), e => ({ err: e }));
  const deep = '['.repeat(100000) + ']'.repeat(100000);
  const fields = { platform: '"steam"', mainProcess: '"steam.exe"', lnkName: '"Steam"', lnkTarget: '"steam.exe"', regPaths: '[]' };
  const withDeep = key => '{' + Object.keys(fields).map(k => JSON.stringify(k) + ':' + (k === key ? deep : fields[k])).join(',') + '}';
  const good = { id: 2, install: withDeep('') };
  const platformArgs = ['{"platform":' + deep + '}', withDeep('platform'), withDeep('mainProcess'), withDeep('regPaths')]
    .map(text => ({ installParams: [{ id: 1, install: text }, good] }));
  const gameArgs = { installParams: [
    { id: 1, install: '{"correlationIds":' + deep + ',"versionPath":"v"}' },
    { id: 1, install: '{"versionPath":"v","correlationIds":["epic:ExampleApp",' + deep + ']}' },
    { id: 7, install: JSON.stringify({ correlationIds: ['epic:ExampleApp'], versionPath: 'v' }) }] };
  (async () => {
    for (let round = 0; round < 2; ++round) {
      for (const args of platformArgs) out.platform.push(await call('vund_get_platform_install_status', args));
      out.games.push(await call('vund_get_game_install_status', gameArgs));
    }
    const together = [];
    for (let i = 0; i < 4; ++i) {
      for (const args of platformArgs) together.push(call('vund_get_platform_install_status', args));
      together.push(call('vund_get_game_install_status', gameArgs));
    }
    out.together = await Promise.all(together);
    out.done = true;
  })().catch(e => { out.error = String(e); out.done = true; });
  return 1;
})()
)JS";

TEST(GamesEndToEnd, DeepJsonInsideInstallTextsAndManifestsIsPassedOver) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    auto service = StandInService::start();
    ASSERT_TRUE(service) << service.error();
    ScratchDir home;
    PlovinRun run(games_options(**service, home.path()));
    // The healthy manifest sits beside the deep one, so the expected Epic match also proves that
    // B.item does not spoil the reading of A.item.
    install_example_app(home.path());
    // The brackets balance, so the text is well-formed JSON and its depth is the one unusual thing
    // about it.
    const std::string deep = std::string(60'000, '[') + std::string(60'000, ']');
    spit(epic_manifests(home.path()) / "B.item", R"({"AppName":"Deep","x":)" + deep + R"(,"bIsIncompleteInstall":false})");

    Control control;
    Json got;
    ASSERT_NO_FATAL_FAILURE(play(run, home.path(), control, kDeepPageScript, "window.__deep", got));

    // Even the page's `good` descriptor yields nothing, because its regPaths is an empty list. The
    // expected answer is thus a success with an empty array, not an error.
    const Json nothing_found = success(Json{{"installParams", Json::array()}});
    // Both entries with id 1 must drop out entirely. The second names epic:ExampleApp ahead of its
    // deep value, so using a partly parsed text would add a 1 to this array.
    const Json epic_found = success(Json::array({7}));
    // Two rounds of four descriptor sets, awaited one after another.
    ASSERT_EQ(got["platform"].size(), 8u);
    for (const auto& reply : got["platform"]) EXPECT_EQ(reply, nothing_found);
    ASSERT_EQ(got["games"].size(), 2u);
    for (const auto& reply : got["games"]) EXPECT_EQ(reply, epic_found);
    ASSERT_EQ(got["together"].size(), 20u);
    // The page queues four platform calls and then one game call, four times over. So i % 5 == 4
    // picks the game replies at 4, 9, 14 and 19, while index 7 gives 2 and is a platform reply.
    for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(got["together"][i], i % 5 == 4 ? epic_found : nothing_found) << i;
    // Ties the empty answers to the depth limit: the install texts nest 100,000 levels against the
    // 512 named in the log line.
    EXPECT_TRUE(run.wait_for_log("JSON from install description refused: nested deeper than 512 levels", 10s));
    // Evaluating a sum shows that the page still answers, which a check on the process alone would
    // not.
    EXPECT_EQ(control.eval("main", "1 + 1")["value"], 2);
    EXPECT_TRUE(run.running());
}

}  // namespace
}  // namespace plovin::testing
