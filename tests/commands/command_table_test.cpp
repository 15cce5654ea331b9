// Every command of the table, called the way pages call it through the
// headless shell: its good arguments, and the malformed calls every wrapper
// must refuse before its body runs (missing key, wrong kind, arguments that
// are no object, a mistyped name, a window without the right).
//
// Each command needs an entry in `all_cases()`; a command added to the table
// without one fails `EveryCommandHasCases`.
#include "bootstrap/app.hpp"
#include "runtime/log.hpp"
#include "commands/dispatcher.hpp"
#include "devkit/common/raw_socket.hpp"
#include "devkit/common/test_http_server.hpp"
#include "runtime/log.hpp"
#include "services/app/auto_run.hpp"
#include "services/app/exit.hpp"
#include "services/app/start_instant.hpp"
#include "services/common/get_download_path.hpp"
#include "services/float_controller_window/float_tracker_state.hpp"
#include "shell/access.hpp"
#include "shell/headless.hpp"
#include "shell/managed_state.hpp"
#include "store/config_store.hpp"
#include "store/event_store.hpp"
#include "support/fake_window_system.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "tools/crypto.hpp"
#include "tools/ini.hpp"
#include "tools/path.hpp"
#include "tools/process.hpp"
#include "platform/process.hpp"
#include "static_config/app.hpp"
#include "static_config/hosts.hpp"
#include "static_config/payment.hpp"
#include "bootstrap/startup.hpp"
#include "controller/common/loading.hpp"
#include "controller/common/auto_run.hpp"
#include "platform/autostart.hpp"
#include "platform/registry.hpp"
#include "services/bridge/pipe.hpp"
#include "services/cloud_save/plugins_state.hpp"
#include "services/cloud_game/plugins_state.hpp"
#include "services/bridge/socket_state.hpp"
#include "services/share_game/plugins_state.hpp"
#include "services/share_game/session.hpp"
#include "services/vund/plugins_state.hpp"
#include "static_config/vund.hpp"
#include "store/resource_download.hpp"
#include "services/speed/plugins_state.hpp"
#include "services/speed/sdk.hpp"
#include "support/standin_speed_core.hpp"
#include "support/fake_toasts.hpp"
#include "main/child_process.hpp"
#include "services/cloud_game/plugins_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace plovin::commands {
namespace {

namespace fs = std::filesystem;
using plovin::testing::ScopedEnv;
using plovin::testing::ScratchDir;

// The windows every World opens. The rights tests walk this list, so a label that is missing here
// is not tried, and the loading case compares the number of opened windows with its size.
const std::vector<std::string> page_windows{"main", "loading", "float-controller", "s-payment", "customService"};

// The origin a page in that window calls from. The access check looks at window and origin
// together, so a call sent with another window's origin could be refused by the shell before it
// reaches the dispatcher. Labels without a branch of their own get the origin of the embedded
// pages.
std::string origin_of_window(const std::string& window) {
    if (window == "main") return "https://" + static_config::default_server_hosts().page_host;
    if (window == "customService") return "https://chat.plovin.example.com";
    return std::string(shell::embedded_origin);
}

// What a forgotten call looks like through the headless shell: no answer.
const shell::CommandReply no_answer{false, "the command handler dropped the call"};

// The shape of a successful answer, with null data unless some is given. The order success, msg,
// data matters, because expect_reply() compares the dumped texts and Json keeps keys in the order
// they were added.
Json success(Json data = nullptr) { return Json{{"success", true}, {"msg", "成功"}, {"data", std::move(data)}}; }

// A scratch world for one call: folders and programs redirected, the
// headless shell with the program's access list and every window open, the
// final exit and HotKeyHit events recorded.
class World {
public:
    // The overrides come first, so everything the body sets up already sees the scratch folders.
    // The program-data and browser overrides have initializers of their own further down and are
    // in place before this body runs too.
    World()
        : appdata_("PLOVIN_APPDATA", dir_ / "appdata"),
          local_("PLOVIN_LOCALAPPDATA", dir_ / "local"),
          xdg_("XDG_CONFIG_HOME", dir_ / "xdg"),
          registry_("PLOVIN_REGISTRY_DIR", dir_ / "registry"),
          explorer_("PLOVIN_EXPLORER", dir_ / "explorer.sh"),
          reboot_("PLOVIN_REBOOT_COMMAND", dir_ / "reboot.sh"),
          pipes_("PLOVIN_PIPE_DIR", dir_ / "pipes"),
          chat_("PLOVIN_CHAT_HOST", "") {
        // Writes its first argument to the file "opened" without a line break, so a case can
        // compare the file's content with a folder path exactly.
        write_script("explorer.sh", "printf '%s' \"$1\" > '" + (dir_ / "opened") + "'");
        // Leaves a file as the sign that a reboot was asked for, and does nothing else.
        write_script("reboot.sh", "touch '" + (dir_ / "rebooted") + "'");
        shell_ = std::make_shared<shell::HeadlessShell>();
        shell::install_shell(shell_);
        (void)shell_->build(bootstrap::app_context([](std::string_view) -> const shell::Asset* { return nullptr; }));
        // From here on a call takes the program's own dispatcher, so the argument checks of the
        // wrappers are exercised together with the bodies.
        shell_->set_command_handler(&invoke_handler);
        for (const auto& label : page_windows) {
            shell::WindowOptions options;
            options.label = label;
            // The label doubles as the path, which gives each window an address of its own. The
            // second-window case of open_custom_window compares that address to show that the old
            // window was left alone.
            options.page.url = origin_of_window(label) + "/" + label;
            // "main" starts hidden and the others visible, so that common_ui_load_complete can be
            // seen to show it.
            options.visible = label != "main";
            EXPECT_TRUE(shell_->open_window(options).has_value()) << label;
        }
        // These stores belong to the process and not to the shell, so what the previous call left
        // in them has to go before this one starts.
        shell::managed_states().clear();
        *services::app::start_instant().lock_blocking() = std::nullopt;
        *store::config_store().lock_blocking() = Json::object();
        services::app::app_exit_reset();
        // May run on another thread than the test, hence the mutex. The inner block gives the lock
        // back before the held calls are released, because a call that returns may be followed at
        // once by exited(), which takes the same mutex.
        services::app::set_final_exit([this](shell::Shell&, int code) {
            {
                std::lock_guard lock(mutex_);
                exit_code_ = code;
            }
            // The calls held unanswered are let go, so that a waiting call returns.
            release_unanswered();
        });
        // Subscribed before any call can publish a hit. The callback keeps a plain pointer to this
        // World, which is why the destructor has to stop the listener.
        auto listening = runtime::block_on(listen_hits(this));
        EXPECT_TRUE(listening.has_value());
        if (listening) hits_listener_.emplace(std::move(*listening));
    }
    // Takes out the exit hook that captured this World and empties the process-wide stores. The
    // listener is stopped in this body because the mutex and the list it writes to are still alive
    // here; members are destroyed only afterwards.
    ~World() {
        services::notification::set_toast_service(nullptr);
        services::app::set_final_exit({});
        services::app::app_exit_reset();
        shell::managed_states().clear();
        *store::config_store().lock_blocking() = Json::object();
        if (hits_listener_) (void)runtime::block_on(stop(std::move(*hits_listener_)));
    }

    shell::HeadlessShell& shell() { return *shell_; }

    // `value` with "${dir}" (the scratch folder) and "${download_dir}" (the
    // default download folder) replaced in every text.
    Json expand(Json value) const {
        if (value.is_string()) {
            auto text = value.get<std::string>();
            // Replaced only when it is the whole text, unlike the marker below, which may be
            // followed by the rest of a path.
            if (text == "${download_dir}") return tools::download_dir(static_config::app_paths());
            // Six is the length of the marker. With the scratch folder /t/x, "${dir}/games"
            // becomes "/t/x/games". A marker in the middle of a text stays as it is.
            if (text.starts_with("${dir}")) return dir_.str() + text.substr(6);
            return value;
        }
        if (value.is_structured()) {
            // Walks the elements of an array or the values of an object, going down through nested
            // ones. Keys are left alone.
            for (auto& item : value) item = expand(item);
        }
        return value;
    }
    std::string path(const std::string& rel) const { return dir_ / rel; }

    // Calls `name` from the page of `window`, with `args` expanded.
    shell::CommandReply call(const std::string& window, const std::string& name, const Json& args) {
        // Blocks until the command answers. A command that ends the program gives no answer; the
        // exit hook then releases the held call, and this returns the shell's "dropped" reply.
        return shell_->invoke_as_blocking(window, origin_of_window(window), name, expand(args));
    }

    std::string config_file() const { return services::common::user_config_file(); }
    // Writes the user's ini file, which is separate from the config store in memory that the
    // constructor empties.
    void set_config(std::string_view section, std::string_view key, std::string_view value) const {
        EXPECT_TRUE(tools::write_ini_value(section, key, value, config_file()));
    }
    std::string config(std::string_view section, std::string_view key) const {
        return tools::read_ini_value(section, key, config_file());
    }

    bool exited() {
        std::lock_guard lock(mutex_);
        return exit_code_.has_value();
    }
    // A window that is closed or was not opened counts as having no tools open.
    bool devtools_open(const std::string& label) const {
        auto w = shell_->window(label);
        return w && w->devtools_open;
    }
    bool any_devtools_open() const {
        return std::ranges::any_of(page_windows, [&](const std::string& w) { return devtools_open(w); });
    }

    // Every HotKeyHit payload published so far: a marker published after
    // them shows that all earlier ones have been delivered.
    std::vector<Json> hotkey_hits() {
        // The number is new for each call. Markers of earlier calls stay in the list, and a
        // repeated one would end the wait too early.
        const Json marker{{"marker", ++markers_}};
        (void)runtime::block_on(store::event_emit(store::EventKind::HotKeyHit, marker));
        // Taken only after the emit has returned. The listener needs the same mutex to store a
        // hit, so holding it during the blocking emit could keep the delivery from finishing.
        std::unique_lock lock(mutex_);
        const bool seen = changed_.wait_for(lock, std::chrono::seconds(30), [&] {
            return std::ranges::find(hits_, marker) != hits_.end();
        });
        EXPECT_TRUE(seen) << "HotKeyHit marker not delivered";
        std::vector<Json> out;
        // Markers are skipped and not removed, so the method can be called again, once for the
        // trace and once for the check, and still gives all hits.
        for (const auto& hit : hits_) {
            if (!(hit.is_object() && hit.contains("marker"))) out.push_back(hit);
        }
        return out;
    }

private:
    void write_script(const std::string& name, const std::string& body) {
        plovin::testing::spit(dir_.path() / name, "#!/bin/sh\n" + body + "\n");
        // The owner's rights include execution, which a newly written file does not normally have
        // and without which the script could not be started.
        fs::permissions(dir_.path() / name, fs::perms::owner_all);
    }

    // Stores the payload and wakes hotkey_hits(), which waits for its marker. The coroutine does
    // not suspend while it holds the lock.
    static runtime::Async<void> add_hit(World* self, Json payload) {
        std::lock_guard lock(self->mutex_);
        self->hits_.push_back(std::move(payload));
        self->changed_.notify_all();
        co_return;
    }
    static runtime::Async<store::ListenerHandle> listen_hits(World* self) {
        // An ordinary lambda that calls a coroutine function. The coroutine's parameters are kept
        // in its own frame; if the lambda were the coroutine, its captures would live only as long
        // as the lambda object.
        store::EventCallback callback = [self](Json p) { return add_hit(self, std::move(p)); };
        co_return co_await store::event_listen(store::EventKind::HotKeyHit, std::move(callback));
    }
    // Wraps the stop in a coroutine, so that the destructor can run it through block_on like the
    // subscription.
    static runtime::Async<void> stop(store::ListenerHandle handle) {
        store::listener_stop(std::move(handle));
        co_return;
    }

    // First member on purpose: the overrides below are built from its path, and reverse
    // destruction ends them before the folder goes.
    ScratchDir dir_;
    ScopedEnv appdata_, local_, xdg_, registry_, explorer_, reboot_, pipes_, chat_;
    ScopedEnv programdata_{"PLOVIN_PROGRAMDATA", dir_ / "programdata"};
    // Used only when a case puts a browser there.
    ScopedEnv browser_{"PLOVIN_BROWSER", dir_ / "browser/chrome"};
    std::shared_ptr<shell::HeadlessShell> shell_;
    std::optional<store::ListenerHandle> hits_listener_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Json> hits_;
    int markers_ = 0;
    // Empty until the exit hook has run. Guarded by mutex_, as are the hits.
    std::optional<int> exit_code_;
};

// A json argument may hold any value, null included, so the wrapper can only find it missing. The
// other two kinds also have their type checked, which gives bad_calls() wrong values to try.
enum class ArgKind { json, i32, text };

// One page argument, in the wrapper's reading order.
struct PageArg {
    // The order counts for the first entry: when the arguments are no object at all, the refusal
    // names that key.
    std::string key;
    ArgKind kind;
};

// A call with the exact answer expected for it. Calls that the body itself rejects, such as one
// with an empty path, belong here too. The expected value may contain the markers of
// World::expand(), which GoodArguments replaces before it compares.
struct GoodCase {
    std::string name;
    Json args;
    std::optional<shell::CommandReply> reply;  // nullopt: the program ends without an answer
    std::string window = "main";
    std::function<void(World&)> prepare = {};  // after the command's own
    std::function<void(World&)> check = {};    // after the answer
};

// The tests below all work from these records. finish also runs after refused calls, so it has to
// cope with a call that started nothing.
struct CommandCases {
    std::string command;
    // Left empty when the command reads no argument. bad_calls() then makes no calls with missing
    // keys, wrong kinds or arguments that are no object.
    std::vector<PageArg> page_args = {};
    // Arguments with which the body runs and leaves its trace.
    Json good_args = Json::object();
    std::vector<GoodCase> good = {};
    // Windows besides "main" whose pages may call it.
    std::set<std::string> also_from = {};
    // Run before every call of the command.
    std::function<void(World&)> prepare = {};
    // Whether the body left its trace. Commands that read a page argument
    // must have one, so that a rejected call can be shown not to run the body.
    std::function<bool(World&)> ran = {};
    // Run after every call of the command: ends what the call started.
    std::function<void(World&)> finish = {};
};

shell::CommandReply resolved(Json value) { return {true, std::move(value)}; }
shell::CommandReply rejected(Json value) { return {false, std::move(value)}; }

// An update service offering no update, for the start-up command; its
// authority is trusted for the rest of the test process.
std::string update_service_host() {
    // Made on the first call and kept, so later calls return the same text without starting a
    // second server. The server is a static inside the lambda and goes on serving after the lambda
    // has returned.
    static const std::string host = [] {
        // Static like the server, because the certificate files have to stay where the environment
        // variable points.
        static ScratchDir dir;
        auto certs = devkit::make_test_certificates(dir.path() / "ca");
        EXPECT_TRUE(certs) << certs.error();
        ::setenv("PLOVIN_CA_FILE", certs->ca_cert.c_str(), 1);
        static devkit::TestHttpServer server(*certs);
        server.on("/anon/build/version/get", [](const devkit::RecordedRequest&) {
            return devkit::Reply::json(200, R"({"success":true,"result":{"version":"","force_update":false,"blockurl":[]}})");
        });
        return "localhost:" + std::to_string(server.port());
    }();
    return host;
}

// Looks for the entry on disk, so the cases do not depend on what the commands say about it.
bool auto_run_entry_exists() { return fs::exists(platform::autostart_entry_path(services::app::auto_run_name)); }

// The game-path cache as the page commands leave it.
std::optional<std::string> cached_game_path(const std::string& platform) {
    // Reads the value from the registry folder the World redirects to. A case thus sees what was
    // really stored, whatever the command answered.
    auto v = platform::registry_get_string(static_config::game_path_root, static_config::game_path_key, platform);
    return v ? std::optional(*v) : std::nullopt;
}

// Installed games, game paths and resource downloads.
void add_games_cases(std::vector<CommandCases>& all) {
    const auto stored_steam = [](World&) { return cached_game_path("steam").has_value(); };
    const auto nothing_stored = [](World&) { EXPECT_EQ(cached_game_path("steam"), std::nullopt); };
    const auto call_with = [](Json params) { return Json{{"params", std::move(params)}}; };
    // Both path forms must come back from the registry unchanged: one with a drive letter and one
    // of this machine.
    std::vector<GoodCase> platform_path_cases{
        {"stores and reads back", call_with({{"platform", "steam"}, {"path", "D:\\Steam"}}), resolved(success()),
         "main", {}, [](World&) { EXPECT_EQ(cached_game_path("steam"), "D:\\Steam"); }},
        {"a path of this machine", call_with({{"platform", "steam"}, {"path", "/opt/steam"}}), resolved(success()),
         "main", {}, [](World&) { EXPECT_EQ(cached_game_path("steam"), "/opt/steam"); }},
    };
    // Each of these is answered with success although nothing gets stored. The answer alone cannot
    // tell them from a good call, which is why every one of them also checks that the registry
    // value is absent.
    const std::pair<const char*, Json> bad_params[] = {
        {"null params", nullptr},
        {"no platform", Json{{"path", "D:\\Steam"}}},
        {"empty platform", Json{{"platform", ""}, {"path", "D:\\Steam"}}},
        {"platform a number", Json{{"platform", 1}, {"path", "D:\\Steam"}}},
        {"no path", Json{{"platform", "steam"}}},
        {"empty path", Json{{"platform", "steam"}, {"path", ""}}},
        {"path a number", Json{{"platform", "steam"}, {"path", 5}}},
        {"relative path", Json{{"platform", "steam"}, {"path", "Steam"}}},
        {"network path", Json{{"platform", "steam"}, {"path", "\\\\host\\Steam"}}},
        {"network path in slashes", Json{{"platform", "steam"}, {"path", "//host/Steam"}}},
        {"control character", Json{{"platform", "steam"}, {"path", "D:\\Steam\n"}}},
    };
    // One case per bad value, each with a World of its own, so a path stored by another case
    // cannot turn up here.
    for (const auto& [name, params] : bad_params) {
        platform_path_cases.push_back({name, call_with(params), resolved(success()), "main", {}, nothing_stored});
    }
    all.push_back({.command = "common_set_platform_path",
                   .page_args = {{"params", ArgKind::json}},
                   .good_args = call_with({{"platform", "steam"}, {"path", "D:\\Steam"}}),
                   .good = platform_path_cases,
                   .ran = stored_steam});

    // A registry value the descriptor names.
    const auto install_value = [](World&) {
        // A failing ASSERT leaves this lambda only, not the test. The call would still be made and
        // would then show its own mismatch.
        ASSERT_TRUE(platform::registry_create_key(platform::RegistryRoot::current_user, "Software\\Valve\\Steam"));
        ASSERT_TRUE(platform::registry_set_value(platform::RegistryRoot::current_user, "Software\\Valve\\Steam",
                                                 "SteamExe", platform::RegistryValue::string("c:/steam/steam.exe")));
    };
    // The last part of a regPaths entry is the value name: Software\Valve\Steam is the key and
    // SteamExe the value, just as the preparation above stores them.
    const Json install{{"platform", "steam"},
                       {"mainProcess", "steam.exe"},
                       {"lnkName", "Steam"},
                       {"lnkTarget", "steam.exe"},
                       {"regPaths", Json::array({"HKEY_CURRENT_USER\\Software\\Valve\\Steam\\SteamExe"})}};
    // "install" is itself a JSON text inside the JSON, so the descriptor is dumped before it is
    // put in.
    const Json descriptors = Json::array({Json{{"id", 5}, {"install", install.dump()}}});
    // The registry holds "c:/steam/steam.exe", and both the answer and the cache give
    // "c:\steam\steam": the slashes are turned round and the ending is gone. A null installParams
    // passes the wrapper, since a json argument may be anything, and is then rejected by the body.
    all.push_back(
        {.command = "vund_get_platform_install_status",
         .page_args = {{"installParams", ArgKind::json}},
         .good_args = Json{{"installParams", descriptors}},
         .good = {{"answers and stores the path", Json{{"installParams", descriptors}},
                   resolved(success(Json{{"installParams", Json::array({Json{{"id", 5}, {"path", "c:\\steam\\steam"}}})}})),
                   "main", {}, [](World&) { EXPECT_EQ(cached_game_path("steam"), "c:\\steam\\steam"); }},
                  {"empty array", Json{{"installParams", Json::array()}},
                   resolved(success(Json{{"installParams", Json::array()}})), "main", {}, nothing_stored},
                  {"not an array", Json{{"installParams", nullptr}}, rejected("获取失败"), "main", {}, nothing_stored}},
         .prepare = install_value,
         .ran = stored_steam});

    // A Steam folder with one installed app and one Epic manifest. The Steam
    // folder is cached as an expandable string: the body rewrites it as a
    // plain string, which shows that it ran.
    const auto launchers = [](World& w) {
        shell::managed_states().clear();
        ASSERT_TRUE(shell::managed_states().manage("xgqBridgePipe", services::bridge::xgq_bridge_pipe_new()));
        ASSERT_TRUE(shell::managed_states().manage("vundPluginsState", services::vund::vund_plugins_state_init()));
        const std::string steam = w.path("steam");
        // Names the folder itself as its only library, so the manifest written below it is the one
        // that gets found. It describes app 730; there is none for app 1, which game 8 of the good
        // arguments asks for.
        plovin::testing::spit(steam + "/config/libraryfolders.vdf",
                              "\"libraryfolders\" { \"0\" { \"path\" \"" + steam + "\" } }");
        plovin::testing::spit(steam + "/steamapps/appmanifest_730.acf",
                              "\"AppState\" { \"appid\" \"730\" \"StateFlags\" \"4\" \"installdir\" \"CS\" }");
        const std::string game = w.path("games/Example");
        plovin::testing::spit(game + "/Example.exe", "MZ");
        // InstallLocation and LaunchExecutable together point at the Example.exe just written, and
        // AppName is what the second correlation id refers to.
        plovin::testing::spit(w.path("programdata/Epic/EpicGamesLauncher/Data/Manifests/A.item"),
                              Json{{"AppName", "ExampleApp"},
                                   {"bIsIncompleteInstall", false},
                                   {"InstallLocation", game},
                                   {"LaunchExecutable", "Example.exe"}}
                                  .dump());
        ASSERT_TRUE(platform::registry_create_key(static_config::game_path_root, static_config::game_path_key));
        ASSERT_TRUE(platform::registry_set_value(static_config::game_path_root, static_config::game_path_key, "steam",
                                                 platform::RegistryValue::expand_string(steam)));
    };
    // Looks at the type of the value and not at its text, which need not differ before and after
    // the body has run.
    const auto rewritten = [](World&) {
        auto v = platform::registry_get_value(static_config::game_path_root, static_config::game_path_key, "steam");
        return v && v->type == platform::RegistryType::string;
    };
    // Builds one game entry. The ids have the form launcher:app, and "install" is again a dumped
    // text.
    const auto game = [](Json id, Json ids) {
        return Json{{"id", std::move(id)},
                    {"install", Json{{"correlationIds", std::move(ids)}, {"versionPath", "v1"}}.dump()}};
    };
    // Game 7 is found through both launchers and game 8 through neither, so the answer is [7, 7]:
    // one entry for each match, with repeats kept.
    const Json games = Json::array({game(7, Json::array({"steam:730", "epic:ExampleApp"})), game(8, Json::array({"steam:1"}))});
    all.push_back(
        {.command = "vund_get_game_install_status",
         .page_args = {{"installParams", ArgKind::json}},
         .good_args = Json{{"installParams", games}},
         .good = {{"both launchers", Json{{"installParams", games}}, resolved(success(Json::array({7, 7})))},
                  {"duplicate keys: the later game wins",
                   Json{{"installParams", Json::array({game(1, Json::array({"steam:730"})),
                                                       game(2, Json::array({"steam:730"}))})}},
                   resolved(success(Json::array({2})))},
                  {"null", Json{{"installParams", nullptr}}, resolved(success(Json::array()))}},
         .prepare = launchers,
         .ran = rewritten});

    // Downloads from a port nobody listens on: answered at once, failing
    // later. Each case waits for the final event, so no download outlives it.
    const std::string link = "https://127.0.0.1:1/files/pack.zip";
    const auto download_traced = [link](World& w) {
        // Either sign is enough. The address is in the store while the download runs, but the
        // download may already have failed when this looks, and then the event is what remains.
        if (store::resource_download_store().lock_blocking()->contains(link)) return true;
        return !w.shell().events("main").empty();
    };
    // The success answer only says that the download was accepted; its failure arrives later as an
    // event with status -2. The second case uses another link, which keeps it apart from the first
    // in the process-wide download store.
    all.push_back(
        {.command = "resource_download",
         .page_args = {{"params", ArgKind::json}},
         .good_args = call_with({{"path", link}, {"name", "Pack"}, {"id", 5}}),
         .good = {{"starts and reports the failure", call_with({{"path", link}, {"name", "Pack"}, {"id", 5}}),
                   resolved(success()), "main", {},
                   [link](World& w) {
                       ASSERT_TRUE(w.shell().wait_events("main", 1, std::chrono::seconds(60)));
                       const auto e = w.shell().events("main").front();
                       EXPECT_EQ(e.event, "resource_download_status");
                       // full_path is made of the default download folder, then name and id joined
                       // to "Pack-5", then the last part of the link, "pack.zip".
                       EXPECT_EQ(e.payload, (Json{{"status", -2},
                                                  {"link", link},
                                                  {"full_path", tools::download_dir(static_config::app_paths()) +
                                                                    "/Pack-5/pack.zip"}}));
                   }},
                  {"extra appHandle key",
                   Json{{"params", {{"path", link + "?second"}, {"name", "Pack"}, {"id", 6}}}, {"appHandle", 1}},
                   resolved(success()), "main", {},
                   [](World& w) { EXPECT_TRUE(w.shell().wait_events("main", 1, std::chrono::seconds(60))); }},
                  {"no name", call_with({{"path", link}, {"id", 5}}), rejected("name 不能为空")}},
         .ran = download_traced});

    // A download of this address is running (its flag is in the store).
    const std::string running = "https://127.0.0.1:1/files/running.zip";
    // The preparation makes only the store entry, with no transfer behind it, so the single event
    // with status -1 comes from the command. The trace is the entry's absence, which means
    // something only because the preparation put it there.
    all.push_back(
        {.command = "resource_cancel_download",
         .page_args = {{"params", ArgKind::json}},
         .good_args = call_with({{"path", running}}),
         .good = {{"cancels", call_with({{"path", running}}), resolved(success()), "main", {},
                   [running](World& w) {
                       ASSERT_EQ(w.shell().events("main").size(), 1u);
                       EXPECT_EQ(w.shell().events("main").front().payload,
                                 (Json{{"status", -1}, {"link", running}}));
                   }},
                  {"nothing running there", call_with({{"path", running + "x"}}), resolved(success()), "main", {},
                   [](World& w) { EXPECT_TRUE(w.shell().events("main").empty()); }},
                  {"empty path", call_with({{"path", ""}}), rejected("path 不能为空")}},
         .prepare =
             [running](World&) {
                 auto flag = std::make_shared<store::ResourceDownloadFlag>();
                 (void)runtime::block_on(store::resource_download_begin(running, flag));
             },
         .ran = [running](World&) { return !store::resource_download_store().lock_blocking()->contains(running); }});
}

// The accelerator commands with the stand-in library loaded and checked
// moments ago, so the preparation skips; the library's call record shows
// whether a body ran.
// The cloud-game commands with their record registered. The stand-in
// browser (copied where PLOVIN_BROWSER points) connects, says "ready" and
// stays until it is ended (one that ended at once could do so before its
// "ready" is seen: a browser that did not start); a send's trace is the
// message in the client queue the case holds.
void add_cloud_game_cases(std::vector<CommandCases>& all) {
    using services::cloud_game::CloudGamePluginsState;
    // Static so that the preparation, the trace and the checks, which are separate lambdas, reach
    // the same receiving end. It stays here until the next preparation replaces it, which keeps
    // the channel open while the command sends.
    static std::optional<runtime::Receiver<tools::WsMessage>> client;
    const auto call_with = [](Json params) { return Json{{"params", std::move(params)}}; };
    // Looked up anew each time, because every World clears the managed states. The result is empty
    // when nothing is registered.
    const auto state = [] {
        return shell::managed_states().get<CloudGamePluginsState>("cloudGamePluginsState");
    };
    const auto registered = [](World&) {
        ASSERT_TRUE(shell::managed_states().manage("cloudGamePluginsState",
                                                   services::cloud_game::cloud_game_plugin_descriptor(0)));
    };
    const auto with_browser = [registered](World& w) {
        registered(w);
        // copy_file does not create missing folders, so this comes first.
        fs::create_directories(w.path("browser"));
        // Until this copy is made, PLOVIN_BROWSER names a file that does not exist. The script for
        // the browser's behaviour is put beside it.
        fs::copy_file(PLOVIN_BUILD_DIR "/devkit/plugins/browser/chrome", w.path("browser/chrome"));
        plovin::testing::spit(w.path("browser/standin_script.json"),
                              R"({"steps": [{"op": "connect"}, {"op": "text", "text": "ready"}, {"op": "read"}, {"op": "hang"}]})");
    };
    const auto started = [state](World&) { return state() && state()->lock_blocking()->is_exec; };
    // The browser a start left running, ended before its folder goes.
    const auto end_browser = [state](World&) {
        // Also called after refused calls, where no browser was started, hence the two early
        // returns. The process record is copied while the state is locked, and the wait then runs
        // without the lock, so the program can still reach its state while the browser ends.
        if (!state()) return;
        const auto browser = state()->lock_blocking()->process;
        if (!browser || !browser->h_process) return;
        (void)browser->h_process->kill();
        EXPECT_TRUE(browser->h_process->wait_exit(std::chrono::seconds(60))) << "the browser did not end";
    };
    const Json page{{"cloudUrl", "https://cloud.example.test/play"}};
    all.push_back(
        {.command = "start_cloud_game_by_chrome",
         .page_args = {{"params", ArgKind::json}},
         .good_args = call_with(page),
         .good = {{"starts the browser", call_with(page), resolved(success(Json{{"status", 1}})), "main", {},
                   [state](World& w) {
                       // The script keeps the browser running, so it is ended here to bring about
                       // the closing event the check waits for.
                       const auto browser = state()->lock_blocking()->process;
                       ASSERT_TRUE(browser && browser->h_process);
                       (void)browser->h_process->kill();
                       // The page's "ready", and the end of the browser.
                       const auto seen = [&](const std::string& name, const Json& payload) {
                           return std::ranges::any_of(w.shell().events("main"), [&](const shell::EmittedEvent& e) {
                               return e.event == name && e.payload == payload;
                           });
                       };
                       // Both events can arrive after the command has answered. The wait ends when
                       // both have been seen, in either order.
                       EXPECT_TRUE(plovin::testing::wait_until(
                           [&] { return seen("recv_cloud_game_msg", "ready") && seen("recv_cloud_game_closed", ""); },
                           std::chrono::seconds(60)));
                   }},
                  {"no cloudUrl", call_with(Json::object()), rejected("cloudUrl不能为空")},
                  {"a quote in cloudUrl", call_with({{"cloudUrl", "https://a.test/\" --x=\""}}),
                   rejected("cloudUrl 参数错误"), "main", {},
                   [state](World&) { EXPECT_FALSE(state()->lock_blocking()->is_exec); }}},
         .prepare = with_browser,
         .ran = started,
         .finish = end_browser});

    const auto with_client = [registered, state](World& w) {
        registered(w);
        // Room for eight messages. The sending end goes into the state and the receiving end stays
        // with the case, so the message can be read back without a browser.
        auto [tx, rx] = runtime::make_channel<tools::WsMessage>(8);
        state()->lock_blocking()->client_sender = std::move(tx);
        client.emplace(std::move(rx));
    };
    // Counts the waiting messages without taking one, so the check can still read it.
    const auto sent = [](World&) { return client && client->queued() > 0; };
    // The message is the dumped params: keys keep the order in which they came, b before a, there
    // are no spaces, and a plain string is sent with its quotes.
    all.push_back(
        {.command = "send_msg_cloud_game",
         .page_args = {{"params", ArgKind::json}},
         .good_args = call_with(Json{{"b", 2}, {"a", 1}}),
         .good = {{"sends the compact text", call_with(Json{{"b", 2}, {"a", 1}}), resolved(success(Json{{"status", 1}})),
                   "main", {},
                   [](World&) {
                       auto m = client->try_recv();
                       ASSERT_TRUE(m);
                       EXPECT_EQ(*m, tools::WsMessage::text(R"({"b":2,"a":1})"));
                   }},
                  {"a string", call_with("x"), resolved(success(Json{{"status", 1}})), "main", {},
                   [](World&) { EXPECT_EQ(client->try_recv(), tools::WsMessage::text(R"("x")")); }}},
         .prepare = with_client,
         .ran = sent});
    // Reads no page argument, so it needs no trace; EveryCommandHasCases asks for one only where
    // arguments are read.
    all.push_back({.command = "stop_cloud_game",
                   .good = {{"nothing held", Json::object(), resolved(success(Json{{"status", 1}}))},
                            {"a params key is ignored", call_with(1), resolved(success(Json{{"status", 1}}))}},
                   .prepare = registered});
}

// The toast commands raise their toast on a fake service: a shown toast is
// their trace.
void add_queue_completed_cases(std::vector<CommandCases>& all) {
    // Shared by the lambdas below. Each preparation installs a new fake, so shown() starts out
    // empty, and the World's destructor takes it away again.
    static std::shared_ptr<plovin::testing::FakeToasts> toasts;
    const auto call_with = [](Json params) { return Json{{"params", std::move(params)}}; };
    const auto fake = [](World&) { toasts = plovin::testing::FakeToasts::install(); };
    const auto shown = [](World&) { return toasts && !toasts->shown().empty(); };
    const auto none_shown = [](World&) { EXPECT_TRUE(toasts->shown().empty()); };
    // The ID has to be a text. The number 7 passes the wrapper, which accepts any json value, and
    // is rejected by the body before a toast is raised.
    all.push_back(
        {.command = "share_game_queue_completioned",
         .page_args = {{"params", ArgKind::json}},
         .good_args = call_with({{"gameID", "7"}}),
         .good = {{"raises the toast", call_with({{"gameID", "7"}, {"appName", "排队完成"}}),
                   resolved(success(Json{{"status", 1}})), "main", {},
                   [](World&) {
                       ASSERT_EQ(toasts->shown().size(), 1U);
                       EXPECT_EQ(toasts->shown()[0].summary, "排队完成");
                   }},
                  {"extra appHandle key", Json{{"params", {{"gameID", ""}}}, {"appHandle", 1}},
                   resolved(success(Json{{"status", 1}}))},
                  {"numeric gameID", call_with({{"gameID", 7}}), rejected("gameID 参数错误"), "main", {}, none_shown},
                  {"params null", call_with(nullptr), rejected("gameID 参数错误"), "main", {}, none_shown}},
         .prepare = fake,
         .ran = shown});
    // This command reads "cloudgameID". The share-game spelling "gameID" counts as a missing ID
    // and is rejected with this command's own message.
    all.push_back(
        {.command = "cloud_game_queue_completioned",
         .page_args = {{"params", ArgKind::json}},
         .good_args = call_with({{"cloudgameID", "7"}}),
         .good = {{"raises the toast", call_with({{"cloudgameID", "7"}, {"btn1", "取消"}}),
                   resolved(success(Json{{"status", 1}})), "main", {},
                   [](World&) {
                       ASSERT_EQ(toasts->shown().size(), 1U);
                       EXPECT_EQ(toasts->shown()[0].buttons[0].label, "取消");
                   }},
                  {"the share-game key", call_with({{"gameID", "7"}}), rejected("cloudgameID 参数错误"), "main", {},
                   none_shown},
                  {"numeric cloudgameID", call_with({{"cloudgameID", 7}}), rejected("cloudgameID 参数错误"), "main",
                   {}, none_shown}},
         .prepare = fake,
         .ran = shown});
}

void add_speed_cases(std::vector<CommandCases>& all) {
    const auto loaded = [](World& w) {
        // Installed below the World's own folder, so the call record that the trace reads belongs
        // to this one call.
        const auto library = plovin::testing::install_speed_core(w.path("speed"));
        auto sdk = services::speed::speed_sdk_load(library.string());
        ASSERT_TRUE(sdk) << sdk.error();
        auto state = services::speed::speed_plugins_state_init();
        {
            // The block ends the lock before the state is registered.
            auto s = state->lock_blocking();
            s->sdk = *sdk;
            s->loaded = true;
            s->last_check_time =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        }
        ASSERT_TRUE(shell::managed_states().manage("speedPluginsState", state));
    };
    // Beyond the init's three calls.
    const auto called = [](World& w) { return plovin::testing::speed_calls(w.path("speed")).size() > 3; };
    // Clears the flag a successful start leaves set, so that its polling ends with the case.
    const auto stop_polling = [](World&) {
        auto state = shell::managed_states().get<services::speed::SpeedPluginsState>("speedPluginsState");
        ASSERT_TRUE(state);
        state->lock_blocking()->running = false;
    };
    const auto call_with = [](Json params) { return Json{{"params", std::move(params)}}; };
    // The whole answer expected for game 7. The page sends the ID as the text "7", and it comes
    // back as a number.
    const Json areas{{"gameName", ""}, {"gameID", 7}, {"isFree", false}, {"isCDN", false}, {"isConsole", false},
                     {"areaList", Json::array({Json{{"areaID", 1}, {"areaName", "华东一区"}, {"isAllAreaServerGame", false}},
                                               Json{{"areaID", 2}, {"areaName", "华南二区"}, {"isAllAreaServerGame", false}}})},
                     {"errorMsg", ""}};
    // Null params are accepted and stand for game 0, so that answer differs from the other one
    // only in gameID.
    all.push_back({.command = "speed_get_all_area_list",
                   .page_args = {{"params", ArgKind::json}},
                   .good_args = call_with({{"gameId", "7"}}),
                   .good = {{"two areas", call_with({{"gameId", "7"}}), resolved(success(areas))},
                            {"params null: game 0", call_with(nullptr), resolved(success([&] {
                                 Json a = areas;
                                 a["gameID"] = 0;
                                 return a;
                             }()))}},
                   .prepare = loaded,
                   .ran = called});
    const Json nodes{{"testSpeedBatchID", 0}, {"moreTestSpeedBatch", false},
                     {"nodeList", Json::array({Json{{"nodeID", "11_22"}, {"nodeName", "上海节点"}, {"nodeDelay", 30},
                                                    {"nodeLoss", 0}, {"nodeBusy", false}}})},
                     {"errorMsg", ""}};
    // Params that are a bare string are accepted too, and in these cases the node list comes out
    // the same.
    all.push_back({.command = "speed_get_all_node_list",
                   .page_args = {{"params", ArgKind::json}},
                   .good_args = call_with({{"gameID", "7"}, {"areaID", "1"}}),
                   .good = {{"one node", call_with({{"gameID", "7"}, {"areaID", "1"}}), resolved(success(nodes))},
                            {"a string as params", call_with("7"), resolved(success(nodes))}},
                   .prepare = loaded,
                   .ran = called});
    const Json start{{"token", "tok"}, {"gameID", "7"}, {"areaID", "1"}, {"nodeID", "11_22"}};
    // The good arguments stop the library and are refused for their missing
    // token, so the calls other tests make leave no poller behind.
    all.push_back({.command = "speed_start",
                   .page_args = {{"params", ArgKind::json}},
                   .good_args = call_with({{"gameID", "7"}}),
                   .good = {{"started", call_with(start),
                             resolved(success(Json{{"code", "1000"}, {"success", "1"}, {"msg", "加速成功"}})), "main", {},
                             stop_polling},
                            {"no token", call_with({{"gameID", "7"}}), rejected("token无效")}},
                   .prepare = loaded,
                   .ran = called});
    // Has a trace although it reads no argument: the calls the library recorded show that the body
    // reached it.
    all.push_back({.command = "speed_stop",
                   .good_args = Json::object(),
                   .good = {{"stopped", Json::object(), resolved(success())},
                            {"a params key is ignored", call_with(start), resolved(success())}},
                   .prepare = loaded,
                   .ran = called});
}

// The floating controller over an idle overlay record. The open command
// gets a window system whose desktop has no window at all and one search
// attempt, so a good call builds the overlay and gives up on the page at once.
void add_float_controller_cases(std::vector<CommandCases>& all) {
    namespace fc = services::float_controller_window;
    // Returns a preparation instead of running one, so it can serve as a command's own preparation
    // or as that of a single case. The whole tracker record is replaced, so a page_ready left by
    // an earlier case is gone.
    const auto fresh = [](bool open) {
        return [open](World&) {
            {
                auto state = fc::float_tracker_state().lock_blocking();
                *state = fc::FloatTrackerState{};
                state->open = open;
            }
            fc::FloatControllerOptions options;
            options.ready_retries = 0;
            options.search_retries = 0;
            options.window_system = std::make_shared<plovin::testing::FakeWindowSystem>();
            fc::set_float_controller_options(options);
        };
    };
    // The body leaves its trace where it refuses an overlay that exists.
    auto refusals = std::make_shared<std::shared_ptr<log::Capture>>();
    // The World opens this window along with the others. Cases that have to get past the check for
    // an existing overlay close it first.
    const auto close_overlay = [](World& w) { (void)w.shell().close("float-controller"); };
    all.push_back(
        {.command = "float_controller_window_open",
         .page_args = {{"params", ArgKind::json}},
         .good_args = Json{{"params", {{"targetWindowTitle", "Game"}}}},
         .good = {{"an overlay exists", Json{{"params", {{"targetWindowTitle", "Game"}}}}, rejected("浮动控制器已存在")},
                  {"no target", Json{{"params", {{"targetWindowPid", 5}}}},
                   rejected("target_window_pid、target_window_filepath、target_window_title至少需要一个参数"), "main",
                   close_overlay},
                  {"the page cannot be built", Json{{"params", {{"targetWindowTitle", "Game"}}}},
                   rejected("error build float-controller window"), "main", close_overlay,
                   [](World& w) { EXPECT_FALSE(w.shell().has_window("float-controller")); }}},
         .prepare =
             [fresh, refusals](World& w) {
                 // fresh(false) only builds the preparation; the second pair of parentheses runs
                 // it.
                 fresh(false)(w);
                 *refusals = std::make_shared<log::Capture>();
             },
         .ran =
             [refusals](World&) {
                 return *refusals && (*refusals)->contains(log::Level::warn, "Plovin::services::float_controller_window",
                                                           "浮动控制器已存在");
             }});
    // What counts is the tracker's open flag and not the window. With the flag false the command
    // still succeeds, but the window the World opened stays.
    all.push_back({.command = "float_controller_window_close",
                   .good_args = Json::object(),
                   .good = {{"closes the overlay", Json::object(), resolved(success()), "main", fresh(true),
                             [](World& w) { EXPECT_FALSE(w.shell().has_window("float-controller")); }},
                            {"nothing open: the window stays", Json{{"params", 1}}, resolved(success()), "main",
                             fresh(false), [](World& w) { EXPECT_TRUE(w.shell().has_window("float-controller")); }}}});
    // Sets page_ready, which fresh() has put back to its initial value, so the check sees the
    // effect of this call. The overlay's own page makes the call, hence the additional window.
    all.push_back({.command = "float_controller_window_ui_load_complete",
                   .good_args = Json::object(),
                   .good = {{"marks the page ready", Json::object(), resolved(success()), "float-controller", fresh(false),
                             [](World&) { EXPECT_TRUE(fc::float_tracker_state().lock_blocking()->page_ready); }},
                            {"arguments are ignored", Json{{"params", "x"}}, resolved(success()), "main", fresh(false)}},
                   .also_from = {"float-controller"}});
    all.push_back({.command = "float_controller_page_blur",
                   .good_args = Json::object(),
                   .good = {{"answers at once", Json::object(), resolved(success()), "float-controller", fresh(false)}},
                   .also_from = {"float-controller"}});
    const auto main_got = [](World& w) {
        // Looks for the event by name, so another event sent to "main" would not count as the
        // trace.
        for (const auto& e : w.shell().events("main"))
            if (e.event == "float_controller_window_change_cheatsvalue") return true;
        return false;
    };
    all.push_back({.command = "float_controller_cheatsvalue_change",
                   .page_args = {{"params", ArgKind::json}},
                   .good_args = Json{{"params", {{"uuid", "u1"}, {"value", 1}}}},
                   .good = {{"forwards to main", Json{{"params", {{"uuid", "u1"}, {"value", 1}}}}, resolved(success()),
                             "float-controller", {},
                             [](World& w) {
                                 ASSERT_EQ(w.shell().events("main").size(), 1u);
                                 EXPECT_EQ(w.shell().events("main")[0].payload, (Json{{"uuid", "u1"}, {"value", 1}}));
                             }},
                            {"any value", Json{{"params", "text"}}, resolved(success())}},
                   .also_from = {"float-controller"},
                   .ran = main_got});
    const auto overlay_got = [](World& w) { return !w.shell().events("float-controller").empty(); };
    // The params text is forwarded as a text: the expected payload is a JSON string and not a
    // parsed object. In the second case the case's fresh(false) runs after the command's
    // fresh(true) and so decides.
    all.push_back({.command = "float_controller_client_notify_running_info",
                   .page_args = {{"params", ArgKind::json}},
                   .good_args = Json{{"params", "{}"}},
                   .good = {{"forwards to the open overlay", Json{{"params", "{\"cheatList\":[]}"}}, resolved(success()),
                             "main", {},
                             [](World& w) {
                                 ASSERT_EQ(w.shell().events("float-controller").size(), 1u);
                                 EXPECT_EQ(w.shell().events("float-controller")[0].event, "change_running_info");
                                 EXPECT_EQ(w.shell().events("float-controller")[0].payload, Json("{\"cheatList\":[]}"));
                             }},
                            {"nothing open: dropped", Json{{"params", "{}"}}, resolved(success()), "main", fresh(false),
                             [](World& w) { EXPECT_TRUE(w.shell().events("float-controller").empty()); }}},
                   .prepare = fresh(true),
                   .ran = overlay_got});
}

// A plugin's request pipe (the cloud-save plugin's unless told otherwise),
// served in this process: the texts that arrive, one per connection. An
// answering peer replies to each JSON request on the trainer core's reply
// pipe with its id, method and params, as the core does.
struct RequestPeer {
    // Has to be the name the server was created with, because received() connects to it to write
    // its marker.
    std::string pipe = std::string(services::bridge::cloud_save_request_pipe_name);
    struct Texts {
        std::mutex mutex;
        std::vector<std::string> items;
    };
    // Shared with the serving task, which holds its own reference and may still add a text while
    // the peer is being destroyed.
    std::shared_ptr<Texts> texts = std::make_shared<Texts>();
    runtime::JoinHandle<void> task;
    // Stops serving before it goes.
    ~RequestPeer() {
        // The task is not valid when the server could not be created. Joining after the abort
        // waits until the task is over, so that a following peer can create a server under the
        // same name.
        if (!task.valid()) return;
        task.abort();
        (void)task.join_blocking();
    }
    // The texts that arrived before this call. A marker written now is read
    // after every connection made before it (one connection at a time, in
    // order), so none still in flight is missed.
    std::vector<std::string> received() const {
        const std::string marker = "marker " + std::to_string(++markers);
        const int fd = devkit::raw_connect(platform::pipe_socket_path(pipe).value());
        EXPECT_GE(fd, 0);
        // The serving side takes a text as complete when the stream ends, so the connection is
        // closed straight after the marker is written.
        if (fd >= 0) {
            devkit::write_fd(fd, marker);
            ::close(fd);
        }
        std::vector<std::string> out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            {
                std::lock_guard lock(texts->mutex);
                if (std::ranges::find(texts->items, marker) != texts->items.end()) {
                    for (const auto& t : texts->items)
                        if (!t.starts_with("marker ")) out.push_back(t);
                    return out;
                }
            }
            // Without a connection there is no marker to wait for, so this gives up at once and
            // not after thirty seconds. The list returned is empty in both cases, and the recorded
            // failure tells it from "nothing arrived".
            if (fd < 0 || std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "marker not read";
                return out;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Mutable because received() is const for its callers but needs a new marker each time.
    mutable int markers = 0;
    // Reads each connection to its end before accepting the next, which is the order received()
    // depends on. The loop has no way out of its own; the task ends when the peer's destructor
    // aborts it.
    static runtime::Async<void> serve(platform::PipeServer server, std::shared_ptr<Texts> texts, bool answers = false) {
        for (;;) {
            auto connection = co_await server.accept();
            if (!connection) continue;
            std::string text;
            char buffer[1024];
            for (;;) {
                auto n = co_await connection->read_some(buffer);
                // Zero bytes mean the end of the stream. A read error ends the text as well, and
                // what had arrived by then is kept.
                if (!n || *n == 0) break;
                text.append(buffer, *n);
            }
            // Parsed before the text is moved into the list. Exceptions are turned off, so a text
            // that is no JSON, such as a marker, gives a discarded value that is not an object and
            // gets no reply.
            const Json request = Json::parse(text, nullptr, false);
            {
                // The lock lives in its own block, so it is not held across the next co_await.
                std::lock_guard lock(texts->mutex);
                texts->items.push_back(std::move(text));
            }
            if (!answers || !request.is_object()) continue;
            // Sends the params back unchanged, which is why the trainer cases expect their own
            // params as the data of the answer. Fields missing from the request become 0, an empty
            // text and null.
            const Json reply{{"id", request.value("id", 0)},
                             {"method", request.value("method", std::string())},
                             {"params", request.value("params", Json())}};
            // If the reply pipe cannot be opened, the request stays recorded and simply goes
            // unanswered; the loop moves on to the next connection.
            auto client = platform::PipeClient::open(services::bridge::xgq_reply_pipe_name);
            if (!client) continue;
            const std::string text_out = reply.dump();  // outlives the write, which keeps a view of it
            auto write = client->write_all(text_out, std::chrono::steady_clock::now() + std::chrono::seconds(30));
            (void)co_await std::move(write);
            client->close();
        }
    }
};
// Replaced by each call's preparation; the last one is left to the end of
// the process.
RequestPeer* cloud_save_peer = nullptr;

void register_cloud_save_states(std::string_view request_pipe) {
    // Runs a second time in the case without a serving plugin, so the states registered by the
    // command's preparation are removed before the same names are registered again.
    shell::managed_states().clear();
    auto state = services::cloud_save::cloud_save_plugins_state_init();
    {
        auto s = state->lock_blocking();
        s->last_check_time =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        s->launched = true;
    }
    ASSERT_TRUE(shell::managed_states().manage("cloudSavePluginsState", std::move(state)));
    // The request pipe is a parameter so that one case can point the bridge at a name nobody
    // serves.
    ASSERT_TRUE(shell::managed_states().manage(
        "cloudSaveBridgePipe", shell::make_managed<services::bridge::BridgePipe>(services::bridge::bridge_pipe_new(
                                   "table_reply", std::string(request_pipe)))));
}

// The thirteen cloud-save commands: a plugin checked moments ago, whose
// request pipe this process serves.
void add_cloud_save_cases(std::vector<CommandCases>& all) {
    const auto plugin_ready = [](World&) {
        // The old peer goes before the new server is created. Both use the same pipe name, and the
        // destructor returns only when the old task has ended.
        delete cloud_save_peer;
        cloud_save_peer = new RequestPeer;
        auto server = platform::PipeServer::create(services::bridge::cloud_save_request_pipe_name);
        ASSERT_TRUE(server) << server.error().message;
        // The task gets the server itself and a share of the text list, so both stay alive as long
        // as it runs.
        cloud_save_peer->task = runtime::spawn(RequestPeer::serve(std::move(*server), cloud_save_peer->texts));
        register_cloud_save_states(services::bridge::cloud_save_request_pipe_name);
    };
    // Turns the expected texts into a check. They are copied into it, because the check runs long
    // after the table was built.
    const auto received = [](std::vector<std::string> want) {
        return [want](World&) { EXPECT_EQ(cloud_save_peer->received(), want); };
    };
    // The key and the text outside ASCII show that the params reach the pipe as plain UTF-8,
    // without escapes and in their original key order.
    const Json sent = Json{{"名", "云存档"}, {"n", 1}};
    const Json reply = success(Json{{"status", 1}});
    for (const char* name :
         {"cloud_save_get_local_archives_list", "cloud_save_apply_local_archives", "cloud_save_apply_cloud_archives",
          "cloud_save_archives_clash_select", "cloud_save_before_start_game", "cloud_save_delete_local_archives",
          "cloud_save_delete_local_cloud_archives", "cloud_save_archives_rename", "cloud_save_save_local_archives",
          "cloud_save_upload_cloud_archives", "cloud_save_get_downloaded_archives_list",
          "cloud_save_download_cloud_archives", "cloud_save_archives_handle_try"}) {
        // In the last case the bridge points at another pipe while the peer still serves its own,
        // so the empty list shows that nothing was sent there. Null params are passed on as the
        // text "null".
        all.push_back({.command = name,
                       .page_args = {{"params", ArgKind::json}},
                       .good_args = Json{{"params", sent}},
                       .good = {{"passes params through", Json{{"params", sent}}, resolved(reply), "main", {},
                                 received({R"({"名":"云存档","n":1})"})},
                                {"null params", Json{{"params", nullptr}}, resolved(reply), "main", {},
                                 received({"null"})},
                                {"no plugin serving", Json{{"params", sent}}, rejected("发送失败"), "main",
                                 [](World&) { register_cloud_save_states("nobody_request"); },
                                 received({})}},
                       .prepare = plugin_ready,
                       .ran = [](World&) { return cloud_save_peer != nullptr && !cloud_save_peer->received().empty(); }});
    }
}

// The share-game session commands over a world where both plugins were
// checked moments ago, the bridge server counts as running and the service
// as started: the preparations then start nothing.
std::optional<log::Capture> share_game_log;

void register_share_game_states() {
    shell::managed_states().clear();
    // The states keep their check times as whole seconds of the system clock, so the current time
    // is brought into that form once for both plugins.
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto cloud_save = services::cloud_save::cloud_save_plugins_state_init();
    cloud_save->lock_blocking()->last_check_time = now;
    ASSERT_TRUE(shell::managed_states().manage("cloudSavePluginsState", std::move(cloud_save)));
    auto share_game = services::share_game::share_game_plugins_state_init();
    {
        auto s = share_game->lock_blocking();
        s->last_check = now;
        // Set to true so that the cases can see the command turn it back to false.
        s->exec_started = true;
    }
    ASSERT_TRUE(shell::managed_states().manage("shareGamePluginsState", std::move(share_game)));
    auto socket = services::bridge::bridge_socket_new(54358);
    *socket.running->lock_blocking() = true;
    ASSERT_TRUE(shell::managed_states().manage("shareGameBridgeSocket",
                                               shell::make_managed<services::bridge::BridgeSocket>(std::move(socket))));
    ASSERT_TRUE(shell::managed_states().manage("cloudGamePluginsState",
                                               services::cloud_game::cloud_game_plugin_descriptor(0)));
    *services::share_game::share_game_session().lock_blocking() = services::share_game::ShareGameSession{};
    // Started last, so the capture holds the lines of the call and none from this preparation.
    share_game_log.emplace();
}

void add_share_game_cases(std::vector<CommandCases>& all) {
    const auto prepared = [](World&) { register_share_game_states(); };
    // The body logs this line when its detection begins, which is after the arguments have been
    // accepted. A call refused for its arguments leaves no such line.
    const auto ran = [](World&) {
        return share_game_log && share_game_log->contains(log::Level::info, "Plovin::services::share_game", "开始检测");
    };
    const auto session_reset = [](World&) {
        auto session = services::share_game::share_game_session().lock_blocking();
        EXPECT_EQ(session->login_state, 0);
        EXPECT_EQ(session->order_no, "");
    };
    const auto unstarted = [](World&) {
        // The preparation set this flag, so finding it false means that the body cleared it.
        EXPECT_FALSE(shell::managed_states()
                         .get<services::share_game::ShareGamePluginsState>("shareGamePluginsState")
                         ->lock_blocking()
                         ->exec_started);
    };
    const Json login{{"orderNo", "A1"}, {"gameID", 300}, {"platform", 2}};
    // Copies the good login and replaces one field, so each rejection can be put down to that
    // field alone. The largest unsigned 64-bit value, for example, is a valid JSON number but does
    // not fit a signed 64-bit integer, and gameID is rejected for it.
    auto with = [&](const char* key, Json value) {
        Json params = login;
        params[key] = std::move(value);
        return Json{{"params", params}};
    };
    // The opposite of the trace: the arguments were rejected before the detection began.
    const auto untouched = [](World&) {
        EXPECT_FALSE(share_game_log->contains(log::Level::info, "Plovin::services::share_game", "开始检测"));
    };
    // No service was started by the preparation, so the login ends before its wait.
    all.push_back({.command = "share_game_login_game",
                   .page_args = {{"params", ArgKind::json}},
                   .good_args = Json{{"params", login}},
                   .good = {{"no service started", Json{{"params", login}}, rejected("GameService 启动失败"), "main",
                             {}, unstarted},
                            {"orderNo a number", with("orderNo", 5), rejected("orderNo 参数错误"), "main", {}, untouched},
                            {"gameID a text", with("gameID", "300"), rejected("gameID 参数错误"), "main", {}, untouched},
                            {"gameID above the signed range", with("gameID", std::numeric_limits<std::uint64_t>::max()),
                             rejected("gameID 参数错误")},
                            {"platform a fraction", with("platform", 1.5), rejected("platform 参数错误")},
                            {"platform missing", Json{{"params", {{"orderNo", "A1"}, {"gameID", 300}}}},
                             rejected("platform 参数错误")},
                            {"null params", Json{{"params", nullptr}}, rejected("orderNo 参数错误")}},
                   .prepare = prepared,
                   .ran = ran});
    // Null params succeed here, unlike in the login, because stopping requires no field. An empty
    // process name is answered like the case without a game.
    all.push_back({.command = "share_game_stop_game",
                   .page_args = {{"params", ArgKind::json}},
                   .good_args = Json{{"params", {{"waitCloudSave", 0}}}},
                   .good = {{"no game", Json{{"params", {{"waitCloudSave", 0}}}}, resolved(success(Json{{"status", 1}})),
                             "main", {}, session_reset},
                            {"empty process name", Json{{"params", {{"waitCloudSave", 1}, {"processName", ""}}}},
                             resolved(success(Json{{"status", 1}})), "main", {}, unstarted},
                            {"null params", Json{{"params", nullptr}}, resolved(success(Json{{"status", 1}}))}},
                   .prepare = prepared,
                   .ran = ran});
    // The last case clears the states after the command's preparation has registered them, so the
    // command finds its state missing and the rejection names that state.
    all.push_back({.command = "share_game_check_login_game_env",
                   .good = {{"ready", Json::object(), resolved(success(Json{{"status", 1}}))},
                            {"a params key is ignored", Json{{"params", 1}}, resolved(success(Json{{"status", 1}}))},
                            {"no cloud-game state", Json::object(),
                             rejected("state cloudGamePluginsState needed by command share_game_check_login_game_env is not ready"),
                             "main", [](World&) { shell::managed_states().clear(); }}},
                   .prepare = prepared});
}

// Replaced by each trainer call's preparation, like the cloud-save peer.
RequestPeer* core_peer = nullptr;

// The test program's own image name: a process that surely runs.
std::string own_image_name() {
    return fs::path(tools::process_image_path(platform::current_pid()).value()).filename().string();
}

// The seven trainer commands: a core checked moments ago whose request pipe
// this process serves and answers; the core's image is this program's, so
// the core counts as there.
void add_trainer_cases(std::vector<CommandCases>& all) {
    // The flag sets whether the trainer counts as running before the call: starting is tried from
    // false, while stopping and sending are tried from true.
    const auto core_ready = [](bool running) {
        return [running](World&) {
            // As with the cloud-save peer, the old one must be gone before a server with the same
            // pipe name is created.
            delete core_peer;
            core_peer = new RequestPeer;
            // Replaces the default name, the cloud-save pipe, so that received() writes its marker
            // to the server created below.
            core_peer->pipe = std::string(services::bridge::xgq_request_pipe_name);
            auto server = platform::PipeServer::create(services::bridge::xgq_request_pipe_name);
            ASSERT_TRUE(server) << server.error().message;
            // The last argument makes the peer answer, which is needed because commands such as
            // vund_start return the params of the core's reply.
            core_peer->task = runtime::spawn(RequestPeer::serve(std::move(*server), core_peer->texts, true));
            shell::managed_states().clear();
            auto state = services::vund::vund_plugins_state_init();
            {
                auto s = state->lock_blocking();
                s->exec_path = "xgq\\" + own_image_name();
                s->core_launched = true;
                s->last_check_time = std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count();
                s->vund_running = running;
            }
            ASSERT_TRUE(shell::managed_states().manage("xgqBridgePipe", services::bridge::xgq_bridge_pipe_new()));
            ASSERT_TRUE(shell::managed_states().manage("vundPluginsState", std::move(state)));
        };
    };
    // A case's own preparation changes only the state: a second bridge would
    // find the reply pipe still held by the first one going away.
    const auto set_running = [](bool running) {
        // Runs after the command's own preparation and overrides the flag that core_ready() set.
        return [running](World&) {
            auto state = shell::managed_states().get<services::vund::VundPluginsState>("vundPluginsState");
            ASSERT_TRUE(state);
            state->lock_blocking()->vund_running = running;
        };
    };
    // Reduces the recorded requests to their method names, in the order they arrived, so that a
    // case can compare the sequence without looking at ids.
    const auto methods = [] {
        std::vector<std::string> out;
        for (const auto& text : core_peer->received()) out.push_back(Json::parse(text).value("method", std::string()));
        return out;
    };
    const auto sent = [methods](std::vector<std::string> want) {
        return [methods, want](World&) { EXPECT_EQ(methods(), want); };
    };
    // The pointer stays null until the first preparation has run, so it is tested before it is
    // used.
    const auto core_asked = [](World&) { return core_peer != nullptr && !core_peer->received().empty(); };
    const auto running = [](World&) {
        auto state = shell::managed_states().get<services::vund::VundPluginsState>("vundPluginsState");
        return state && state->lock_blocking()->vund_running;
    };
    const auto call_with = [](Json params) { return Json{{"params", std::move(params)}}; };
    const Json params{{"gameId", 7}, {"名", "游戏"}};

    // The data of the answer equals the params because the peer sends them back. In the last case
    // the flag is already true, so "stopVund" has to arrive before "startVund"; the expected list
    // fixes that order.
    all.push_back({.command = "vund_start",
                   .page_args = {{"params", ArgKind::json}},
                   .good_args = call_with(params),
                   .good = {{"starts", call_with(params), resolved(success(params)), "main", {},
                             [sent, running](World& w) {
                                 sent({"startVund"})(w);
                                 EXPECT_TRUE(running(w));
                             }},
                            {"null params", call_with(nullptr), resolved(success()), "main", {}, sent({"startVund"})},
                            {"while running: stopped first", call_with(params), resolved(success(params)), "main",
                             set_running(true), sent({"stopVund", "startVund"})}},
                   .prepare = core_ready(false),
                   .ran = core_asked});
    // Prepared as running, so that the check can see the flag go from true to false.
    all.push_back({.command = "vund_stop",
                   .good_args = Json::object(),
                   .good = {{"stops", Json::object(), resolved(success()), "main", {},
                             [sent, running](World& w) {
                                 sent({"stopVund"})(w);
                                 EXPECT_FALSE(running(w));
                             }},
                            {"a params key is ignored", call_with(params), resolved(success()), "main", {},
                             sent({"stopVund"})}},
                   .prepare = core_ready(true),
                   .ran = core_asked});
    for (const char* name : {"vund_check_anticheat", "vund_get_game_process_info"}) {
        // The two commands share their cases and differ in the method name they put into the
        // request.
        const std::string method = std::string(name) == "vund_check_anticheat" ? "checkAnticheat" : "getGameProcessInfo";
        all.push_back({.command = name,
                       .page_args = {{"params", ArgKind::json}},
                       .good_args = call_with(params),
                       .good = {{"answers the reply", call_with(params), resolved(success(params)), "main", {},
                                 sent({method})},
                                {"null params", call_with(nullptr), resolved(success()), "main", {}, sent({method})}},
                       .prepare = core_ready(false),
                       .ran = core_asked});
    }
    // Reads no page argument. A params key in the call is ignored, and the request carries null in
    // its place.
    all.push_back({.command = "vund_get_process_list",
                   .good_args = Json::object(),
                   .good = {{"params null", Json::object(), resolved(success()), "main", {}, sent({"getProcessList"})},
                            {"a params key is not sent", call_with(params), resolved(success()), "main", {},
                             [](World&) {
                                 ASSERT_EQ(core_peer->received().size(), 1u);
                                 EXPECT_EQ(Json::parse(core_peer->received()[0])["params"], nullptr);
                             }}},
                   .prepare = core_ready(false),
                   .ran = core_asked});
    // A command is passed on only while the trainer counts as running. Otherwise the call is
    // rejected and the peer receives nothing.
    all.push_back({.command = "vund_send_command",
                   .page_args = {{"params", ArgKind::json}},
                   .good_args = call_with(params),
                   .good = {{"while running", call_with(params), resolved(success()), "main", {}, sent({"sendCommand"})},
                            {"not running: nothing sent", call_with(params), rejected("失败"), "main",
                             set_running(false), sent({})}},
                   .prepare = core_ready(true),
                   .ran = core_asked});
    static std::optional<log::Capture> process_log;
    const std::string own = own_image_name();
    // The answer keeps the order and the repeats of the list: this program's name stands in it
    // twice and comes back twice, while the made-up name drops out. Null params count as an empty
    // list.
    all.push_back(
        {.command = "vund_check_process_list",
         .page_args = {{"params", ArgKind::json}},
         .good_args = call_with({{"processList", Json::array({own, "no-such-process-4d1c.exe"})}}),
         .good = {{"the running names", call_with({{"processList", Json::array({own, "no-such-process-4d1c.exe", own})}}),
                   resolved(success(Json::array({own, own})))},
                  {"no list", call_with(nullptr), resolved(success(Json::array()))}},
         .prepare = [core_ready](World& w) {
             core_ready(false)(w);
             // Started after the core has been prepared, so lines from the preparation cannot pass
             // for the trace.
             process_log.emplace();
         },
         .ran = [](World&) {
             return process_log && process_log->contains(log::Level::info, "Plovin::services::vund::check_process_list", "entry");
         }});
}

// Each test builds the table anew, before it creates a World. The lambdas share process-wide
// captures and peers, so the calls have to run one after another.
std::vector<CommandCases> all_cases() {
    std::vector<CommandCases> all;

    all.push_back({.command = "set_auto_run",
                   .good_args = Json::object(),
                   .good = {{"writes the entry", Json::object(), resolved("ok"), "main", {},
                             [](World&) { EXPECT_TRUE(auto_run_entry_exists()); }}},
                   .ran = [](World&) { return auto_run_entry_exists(); }});
    // Calls the controller directly and not through the shell, because the entry is only the
    // starting point here. Any answer but "ok" is a failed preparation.
    auto set_entry = [](World&) { ASSERT_EQ(controller::common::set_auto_run().value_or(""), "ok"); };
    // The trace is the missing entry, so the preparation has to create one; otherwise the trace
    // would be there before the call. The second case removes it again to reach the failing path.
    all.push_back({.command = "del_auto_run",
                   .good_args = Json::object(),
                   .good = {{"deletes the entry", Json::object(), resolved("ok")},
                            {"nothing to delete", Json::object(), rejected("取消开机自动启动失败"), "main",
                             [](World&) { (void)controller::common::del_auto_run(); }}},
                   .prepare = set_entry,
                   .ran = [](World&) { return !auto_run_entry_exists(); }});
    // Only answers and leaves nothing behind, so it has no trace. None is demanded, as it reads no
    // page argument.
    all.push_back({.command = "check_auto_run",
                   .good_args = Json::object(),
                   .good = {{"no entry", Json::object(), resolved("no")},
                            {"entry", Json::object(), resolved("ok"), "main", set_entry}}});
    // The refused case replaces the reboot script with the command "false", which exits with a
    // failure. The World already overrides this variable, so the change does not outlast it.
    all.push_back({.command = "restart_computer",
                   .good_args = Json::object(),
                   .good = {{"accepted", Json::object(), resolved("ok")},
                            {"arguments are ignored", Json{{"params", 1}}, resolved("ok")},
                            {"refused", Json::object(), rejected("重启失败"), "main",
                             [](World&) { ::setenv("PLOVIN_REBOOT_COMMAND", "false", 1); }}},
                   .ran = [](World& w) { return fs::exists(w.path("rebooted")); }});
    // The empty reply makes GoodArguments expect the shell's "dropped" answer. The call returns at
    // all only because the exit hook releases what is still unanswered.
    all.push_back({.command = "common_app_exit",
                   .good_args = Json::object(),
                   .good = {{"ends the program unanswered", Json::object(), std::nullopt, "main", {},
                             [](World& w) { EXPECT_TRUE(w.exited()); }}},
                   .ran = [](World& w) { return w.exited(); }});
    // Without a trace function, TracesShowTheBodyRunning passes over these three; their cases
    // check the answer alone.
    for (const char* name : {"common_app_relaunch", "common_repair_network", "common_repair_dns"}) {
        all.push_back({.command = name,
                       .good_args = Json::object(),
                       .good = {{"does nothing", Json::object(), resolved(success())}}});
    }
    all.push_back({.command = "common_get_client_config",
                   .good_args = Json::object(),
                   .good = {{"empty store", Json::object(), resolved(success(Json::object()))},
                            {"a copy of the store", Json{{"params", 1}},
                             resolved(success(Json{{"channel", "c1"}, {"mac", "m"}})), "main",
                             [](World&) {
                                 *store::config_store().lock_blocking() = Json{{"channel", "c1"}, {"mac", "m"}};
                             }}}});
    // The World opens "loading" visible and "main" hidden, so both halves of the swap can be
    // observed.
    all.push_back({.command = "common_ui_load_complete",
                   .good_args = Json::object(),
                   .good = {{"swaps the windows", Json::object(), resolved(success()), "main", {},
                             [](World& w) {
                                 EXPECT_FALSE(w.shell().has_window("loading"));
                                 EXPECT_TRUE(w.shell().window("main")->visible);
                             }}},
                   .ran = [](World& w) { return !w.shell().has_window("loading"); }});

    const auto given_hosts = [](World& w) {
        // The sequence sets things up once and then remembers it. Without this reset, a second
        // call in the same process would answer success without doing the work the case checks.
        bootstrap::app_bootstrap_reset();
        controller::common::set_startup_sequence(&bootstrap::app_bootstrap);
        // All five hosts are given, so no lookup is needed, and web_host leads to the local update
        // service.
        plovin::testing::spit(w.path("appdata/com.plovin.client/config/config.ini"),
                              "[static]\r\nweb_host=" + update_service_host() +
                                  "\r\napi_host=a.test\r\npage_host=p.test\r\n"
                                  "msgpipe_host=m.test\r\npaysuccess_host=s.test\r\n");
    };
    // The number of opened windows stays at those the World opened, which shows that no second
    // "main" was made. The start instant serves as the trace because the World has cleared it.
    all.push_back({.command = "common_loading_load_complete",
                   .good_args = Json::object(),
                   .good = {{"sets up and keeps the open main window", Json::object(), resolved(success()), "loading",
                             {},
                             [](World& w) {
                                 EXPECT_TRUE(shell::managed_states().contains("cloudSaveBridgePipe"));
                                 EXPECT_EQ(w.shell().opened().size(), page_windows.size());
                             }}},
                   .also_from = {"loading"},
                   .prepare = given_hosts,
                   .ran = [](World&) { return services::app::start_instant().lock_blocking()->has_value(); }});

    // The path names a file, but its folder is what gets opened: games/slot1.sav leads to games.
    // Only the folder exists, so the file itself need not be there. "/" has no usable folder and
    // is rejected.
    all.push_back({.command = "common_explorer_local_file",
                   .page_args = {{"params", ArgKind::json}},
                   .good_args = Json{{"params", {{"path", "${dir}/games/slot1.sav"}}}},
                   .good = {{"opens the folder", Json{{"params", {{"path", "${dir}/games/slot1.sav"}}}},
                             resolved(success()), "main", {},
                             [](World& w) { EXPECT_EQ(plovin::testing::slurp(w.path("opened")), w.path("games")); }},
                            {"null params", Json{{"params", nullptr}}, rejected("path不能为空")},
                            {"root alone", Json{{"params", {{"path", "/"}}}}, rejected("目录不存在")}},
                   .prepare = [](World& w) { fs::create_directories(w.path("games")); },
                   .ran = [](World& w) { return fs::exists(w.path("opened")); }});

    // The setting is looked at before the argument: with tools switched off even null params
    // succeed, and nothing opens, while with "1" they are rejected. The value "true" behaves like
    // switched off. The windows other than "main" need the right as well, since their own pages
    // ask for the tools on F12.
    all.push_back(
        {.command = "common_toggle_devtools",
         .page_args = {{"params", ArgKind::json}},
         .good_args = Json{{"params", {{"windowName", "main"}}}},
         .good = {{"opens", Json{{"params", {{"windowName", "main"}}}}, resolved(success()), "main", {},
                   [](World& w) { EXPECT_TRUE(w.devtools_open("main")); }},
                  {"closes", Json{{"params", {{"windowName", "main"}}}}, resolved(success()), "main",
                   [](World& w) { ASSERT_TRUE(w.shell().open_devtools("main").has_value()); },
                   [](World& w) { EXPECT_FALSE(w.devtools_open("main")); }},
                  {"F12 in the loading page", Json{{"params", {{"windowName", "loading"}}}}, resolved(success()),
                   "loading", {}, [](World& w) { EXPECT_TRUE(w.devtools_open("loading")); }},
                  {"F12 in the payment page", Json{{"params", {{"windowName", "s-payment"}}}},
                   resolved(success()), "s-payment", {}, [](World& w) { EXPECT_TRUE(w.devtools_open("s-payment")); }},
                  {"F12 in the customer-service page", Json{{"params", {{"windowName", "customService"}}}},
                   resolved(success()), "customService", {},
                   [](World& w) { EXPECT_TRUE(w.devtools_open("customService")); }},
                  {"no window of that label", Json{{"params", {{"windowName", "nope"}}}}, rejected("窗口不存在")},
                  {"null params", Json{{"params", nullptr}}, rejected("windowName参数不能为空")},
                  {"windowName not a text", Json{{"params", {{"windowName", 5}}}}, rejected("windowName参数不能为空")},
                  {"tools not allowed", Json{{"params", {{"windowName", "main"}}}}, resolved(success()), "main",
                   [](World& w) { w.set_config("static", "use_tools", "0"); },
                   [](World& w) { EXPECT_FALSE(w.any_devtools_open()); }},
                  {"tools not allowed, no windowName", Json{{"params", nullptr}}, resolved(success()), "main",
                   [](World& w) { w.set_config("static", "use_tools", "true"); }}},
         .also_from = {"loading", "s-payment", "customService"},
         .prepare = [](World& w) { w.set_config("static", "use_tools", "1"); },
         .ran = [](World& w) { return w.any_devtools_open(); }});

    // The default folder is given as a marker because the table is built before any World has
    // redirected the folders. The answer's folder must also exist afterwards, which the check
    // confirms.
    all.push_back({.command = "common_get_download_path",
                   .good_args = Json::object(),
                   .good = {{"default folder", Json::object(),
                             resolved(success(Json{{"download_path", "${download_dir}"}})), "main", {},
                             [](World&) { EXPECT_TRUE(fs::is_directory(tools::download_dir(static_config::app_paths()))); }},
                            {"stored folder", Json::object(), resolved(success(Json{{"download_path", "/srv/games"}})),
                             "main", [](World& w) { w.set_config("app", "download_path", "/srv/games"); }}}});

    // Reads the stored path back from the ini file. The preparation writes "/old" there, so any
    // other value is the trace of the body, and "/old" means that a rejected path changed nothing.
    const auto stored = [](World& w) { return w.config("app", "download_path"); };
    const auto unchanged = [stored](World& w) { EXPECT_EQ(stored(w), "/old"); };
    // Written as it stands, the path with line breaks would add a [static] section with
    // use_tools=1 to the ini file. It is rejected, and the check reads use_tools back as empty to
    // show that no such line got in.
    all.push_back(
        {.command = "common_set_download_path",
         .page_args = {{"params", ArgKind::json}},
         .good_args = Json{{"params", {{"path", "/srv/downloads"}}}},
         .good = {{"stores the path", Json{{"params", {{"path", "/srv/downloads"}}}}, resolved(success()), "main", {},
                   [stored](World& w) { EXPECT_EQ(stored(w), "/srv/downloads"); }},
                  {"empty path", Json{{"params", {{"path", ""}}}}, rejected("path 不能为空"), "main", {}, unchanged},
                  {"null params", Json{{"params", nullptr}}, rejected("path 不能为空"), "main", {}, unchanged},
                  {"path not a text", Json{{"params", {{"path", 7}}}}, rejected("path 不能为空"), "main", {}, unchanged},
                  {"relative path", Json{{"params", {{"path", "downloads"}}}}, rejected("path 必须是绝对路径"), "main",
                   {}, unchanged},
                  {"drive path", Json{{"params", {{"path", "D:\\Games"}}}}, rejected("path 必须是绝对路径"), "main", {},
                   unchanged},
                  {"line break", Json{{"params", {{"path", "/srv\n[static]\nuse_tools=1"}}}},
                   rejected("path 含有无效字符"), "main", {},
                   [unchanged](World& w) {
                       unchanged(w);
                       EXPECT_EQ(w.config("static", "use_tools"), "");
                   }},
                  {"file cannot be written", Json{{"params", {{"path", "/srv/downloads"}}}}, rejected("保存失败"),
                   "main", [](World& w) {
                       // Puts a folder where the file was. Opening a folder for writing fails for
                       // every user, so the case does not depend on file rights.
                       fs::remove(w.config_file());
                       fs::create_directory(w.config_file());
                   }}},
         .prepare = [](World& w) { w.set_config("app", "download_path", "/old"); },
         .ran = [stored](World& w) { return stored(w) != "/old"; }});

    // Expects exactly one hit with this payload, so a hit published twice fails as well.
    const auto hit = [](Json value) {
        return [value](World& w) { EXPECT_EQ(w.hotkey_hits(), std::vector<Json>{value}); };
    };
    // The value of params is published as it is, whatever its kind, null included. The additional
    // appHandle key does not become part of the payload.
    all.push_back({.command = "common_hotkeys_hit",
                   .page_args = {{"params", ArgKind::json}},
                   .good_args = Json{{"params", Json::array({"18", "72"})}},
                   .good = {{"key list", Json{{"params", Json::array({"18", "72"})}}, resolved(success()), "main", {},
                             hit(Json::array({"18", "72"}))},
                            {"null", Json{{"params", nullptr}}, resolved(success()), "main", {}, hit(nullptr)},
                            {"text", Json{{"params", "F1"}}, resolved(success()), "main", {}, hit("F1")},
                            {"object", Json{{"params", {{"a", 1}}}, {"appHandle", 2}}, resolved(success()), "main",
                             {}, hit(Json{{"a", 1}})}},
                   .ran = [](World& w) { return !w.hotkey_hits().empty(); }});

    // Without a web host the title list is refused before any request.
    all.push_back({.command = "vund_get_title_list",
                   .good_args = Json::object(),
                   .good = {{"no web host", Json::object(), rejected("接口请求失败")}}});
    // A stored detail answers without the service; the body rewrites the
    // file, so its old time stamp shows that the body ran.
    const auto stored_detail = [](std::int32_t id) {
        return [id](World& w) {
            ::setenv("PLOVIN_SERVER_TEXT_PASSPHRASE", "tablep1234", 1);
            const auto file = w.path("local/com.plovin.client/temp_cache/xgq/game_detail_" + std::to_string(id) + ".txt");
            // Encrypted with the same passphrase the variable above hands to the program, since
            // the body has to decrypt the file to answer from it.
            plovin::testing::spit(file, tools::encrypt_server_text(Json{{"gameId", id}}.dump(), "tablep1234").value());
            // Set back by 365 days, while detail_rewritten asks for a time less than 364 days old.
            // The stored file fails that test by a day, and a newly written one passes it.
            fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
        };
    };
    const auto detail_rewritten = [](World& w) {
        // Looks at id 12 alone, which is the id of the good arguments and of the command's
        // preparation.
        const auto file = w.path("local/com.plovin.client/temp_cache/xgq/game_detail_12.txt");
        return fs::exists(file) &&
               fs::last_write_time(file) > fs::file_time_type::clock::now() - std::chrono::hours(24 * 364);
    };
    // The limits of a 32-bit integer, 2147483647 and -2147483648, must pass the wrapper;
    // bad_calls() tries the numbers just beyond them. Id 13 has no stored file and no web host to
    // ask, so it is rejected.
    all.push_back({.command = "vund_get_game_detail",
                   .page_args = {{"gameId", ArgKind::i32}},
                   .good_args = Json{{"gameId", 12}},
                   .good = {{"stored detail", Json{{"gameId", 12}}, resolved(success(Json{{"gameId", 12}}))},
                            {"largest id", Json{{"gameId", 2147483647}},
                             resolved(success(Json{{"gameId", 2147483647}})), "main", stored_detail(std::numeric_limits<std::int32_t>::max())},
                            {"smallest id", Json{{"gameId", -2147483648LL}},
                             resolved(success(Json{{"gameId", -2147483648LL}})), "main", stored_detail(std::numeric_limits<std::int32_t>::min())},
                            {"nothing stored, no web host", Json{{"gameId", 13}}, rejected("接口请求失败")}},
                   .prepare = stored_detail(12),
                   .ran = detail_rewritten});
    add_games_cases(all);

    // The World's own s-payment window stands until a good call closes it;
    // the World's application has no pages, so the window cannot be built
    // (the gateway answer is covered with the service's own tests). The
    // body's trace is its debug record.
    static std::optional<log::Capture> payment_log;
    const auto call_with = [](Json params) { return Json{{"params", std::move(params)}}; };
    // The cases fix the order of the checks: pk, then cs, then the window. The World's own payment
    // window is open when pk or cs is missing, and the answer is still about the argument. Keys
    // the body does not know, like "other", are ignored.
    all.push_back(
        {.command = "generator_s_payment_url",
         .page_args = {{"params", ArgKind::json}},
         .good_args = call_with({{"pk", "pk_1"}, {"cs", "cs_1"}}),
         .good = {{"builds the window", call_with({{"pk", "pk_1"}, {"cs", "cs_1"}, {"other", 1}}),
                   rejected("error build s-payment window"), "main",
                   [](World& w) { ASSERT_TRUE(w.shell().close("s-payment").has_value()); },
                   [](World& w) { EXPECT_FALSE(w.shell().has_window("s-payment")); }},
                  {"no pk", call_with({{"cs", "cs_1"}}), rejected("pk参数异常")},
                  {"pk a number", call_with({{"pk", 1}, {"cs", "cs_1"}}), rejected("pk参数异常")},
                  {"null params", Json{{"params", nullptr}}, rejected("pk参数异常")},
                  {"cs missing", call_with({{"pk", "pk_1"}}), rejected("cs参数异常")},
                  {"window already there", call_with({{"pk", "pk_1"}, {"cs", "cs_1"}}), rejected("支付窗口已存在")}},
         .prepare = [](World&) { payment_log.emplace(); },
         .ran = [](World&) {
             return payment_log &&
                    payment_log->contains(log::Level::debug, "Plovin::services::window", "generator_s_payment_url");
         }});

    // The World opens a customService window of its own (the page that may
    // not call the command); the good calls close it first. The body's trace
    // is its debug record.
    const std::string chat = "https://chat.example.test/room?id=1";
    static std::optional<log::Capture> chat_log;
    // Used by every case that must get past, or must not be confused with, the refusal of a second
    // window.
    const auto close_chat = [](World& w) { ASSERT_TRUE(w.shell().close("customService").has_value()); };
    // The address is read from the top-level key url, so the same address inside params counts as
    // missing. Empty, relative and file addresses are rejected with one common text. When a second
    // window is refused, the first one keeps its address.
    all.push_back(
        {.command = "open_custom_window",
         .page_args = {{"url", ArgKind::text}},
         .good_args = Json{{"url", chat}},
         .good = {{"opens the chat", Json{{"url", chat}}, resolved(success()), "main", close_chat,
                   [chat](World& w) {
                       auto win = w.shell().window("customService");
                       ASSERT_TRUE(win);
                       EXPECT_EQ(win->url, chat);
                   }},
                  {"params instead of url", Json{{"params", {{"url", chat}}}},
                   rejected("command open_custom_window missing argument url")},
                  {"empty url", Json{{"url", ""}}, rejected("url参数异常"), "main", close_chat},
                  {"relative url", Json{{"url", "/chat/room"}}, rejected("url参数异常"), "main", close_chat},
                  {"file url", Json{{"url", "file:///etc/passwd"}}, rejected("url参数异常"), "main", close_chat},
                  {"second window", Json{{"url", chat}},
                   rejected("a window with label customService already exists"), "main", {},
                   [](World& w) {
                       EXPECT_EQ(w.shell().window("customService")->url, "https://chat.plovin.example.com/customService");
                   }}},
         .prepare = [](World&) { chat_log.emplace(); },
         .ran = [](World&) {
             return chat_log && chat_log->contains(log::Level::debug, "Plovin::services::window", "open_custom_window");
         }});
    add_speed_cases(all);
    add_float_controller_cases(all);
    add_cloud_save_cases(all);
    add_share_game_cases(all);
    add_queue_completed_cases(all);
    add_cloud_game_cases(all);
    add_trainer_cases(all);
    return all;
}

// Comparing texts is stricter than comparing values: Json treats 12 and 12.0 as equal, while their
// dumps differ.
void expect_reply(const shell::CommandReply& got, const shell::CommandReply& want) {
    EXPECT_EQ(got.ok, want.ok);
    EXPECT_EQ(got.value.dump(), want.value.dump());  // key order too
}

// Runs one call in a fresh world: the command's preparation, the call and
// whether its body ran.
struct Outcome {
    shell::CommandReply reply;
    bool ran;
};

// Compares the table and the cases in both directions and runs no command. A gap or a duplicate is
// reported here by name, while the other tests would pass over it or fail less clearly.
TEST(CommandTable, EveryCommandHasCases) {
    const auto cases = all_cases();
    std::set<std::string> with_cases;
    for (const auto& c : cases) {
        EXPECT_TRUE(with_cases.insert(c.command).second) << "cases listed twice: " << c.command;
        EXPECT_NE(find_command(c.command), nullptr) << "cases of a command not in the table: " << c.command;
        EXPECT_FALSE(c.good.empty()) << c.command;
        if (!c.page_args.empty()) {
            EXPECT_TRUE(static_cast<bool>(c.ran)) << c.command << " reads page arguments but has no trace";
        }
    }
    for (const auto& entry : command_table()) {
        EXPECT_TRUE(with_cases.contains(std::string(entry.name))) << "no cases for " << entry.name;
    }
}

TEST(CommandTable, GoodArguments) {
    for (const auto& c : all_cases()) {
        for (const auto& g : c.good) {
            SCOPED_TRACE(c.command + ": " + g.name);
            // A new World for each case, so nothing that one call stored or opened reaches the
            // next.
            World world;
            if (c.prepare) c.prepare(world);
            // Runs second, so that a case can change or undo what the command's preparation has
            // set up.
            if (g.prepare) g.prepare(world);
            const auto reply = world.call(g.window, c.command, g.args);
            if (g.reply) {
                // Expanded here because the folders are known only once this World exists. The
                // arguments are expanded by call() in the same way.
                expect_reply(reply, {g.reply->ok, world.expand(g.reply->value)});
            } else {
                expect_reply(reply, no_answer);
            }
            if (g.check) g.check(world);
            // Comes after the check, which may still need what the call started, and before the
            // World takes its folder away.
            if (c.finish) c.finish(world);
        }
    }
}

// These two helpers repeat the dispatcher's wording, which must match to the letter because the
// replies are compared as text.
std::string missing_text(const std::string& command, const std::string& key) {
    return "command " + command + " missing argument " + key;
}
// Needed for the i32 and text kinds only. No value is wrong for a json argument, so bad_calls()
// does not ask for its text.
std::string kind_text(const std::string& command, const std::string& key, ArgKind kind) {
    return "command " + command + " argument " + key + " must be " +
           (kind == ArgKind::i32 ? "a 32-bit integer" : "a string");
}

// A malformed call: the answer it must get, and that the body did not run.
struct BadCall {
    std::string name;
    std::string window;
    std::string command;
    Json args;
    shell::CommandReply reply;
};

// Starts from the good arguments and changes one thing in each call, be it a key, a value, the
// name or the window, so that the refusal has a single cause.
std::vector<BadCall> bad_calls(const CommandCases& c) {
    std::vector<BadCall> out;
    const Json& good = c.good_args;
    for (const auto& arg : c.page_args) {
        Json args = good;
        // The other arguments stay, so the answer has to name exactly the key removed here.
        args.erase(arg.key);
        out.push_back({"without " + arg.key, "main", c.command, args, rejected(missing_text(c.command, arg.key))});

        std::vector<Json> wrong;
        if (arg.kind == ArgKind::i32) {
            // 12.0 and 1e2 have whole values but are floating-point numbers in Json, and they are
            // refused like 12.5. The two large integers lie one beyond each end of the 32-bit
            // range.
            wrong = {"12", 12.5, 12.0, 1e2, nullptr, true, 2147483648LL, -2147483649LL, Json::array({12})};
        } else if (arg.kind == ArgKind::text) {
            // An empty string is not in this list: it is of the right kind, passes the wrapper and
            // is left to the body, as the empty url case shows.
            wrong = {5, nullptr, true, Json::object(), Json::array({"x"})};
        }
        for (const auto& value : wrong) {
            Json bad = good;
            bad[arg.key] = value;
            out.push_back({arg.key + " = " + value.dump(), "main", c.command, bad,
                           rejected(kind_text(c.command, arg.key, arg.kind))});
        }
    }
    if (!c.page_args.empty()) {
        // None of these has keys to look up, so the first key the wrapper reads is reported
        // missing. An array that contains the good object is no object either.
        for (const Json& args : {Json(nullptr), Json::array({good}), Json("params"), Json(5)}) {
            out.push_back({"arguments " + args.dump(), "main", c.command, args,
                           rejected(missing_text(c.command, c.page_args.front().key))});
        }
    }

    // A space behind, a space in front, the last letter missing and one letter too many: names
    // have to match exactly, without trimming or prefixes.
    std::vector<std::string> names{c.command + " ", " " + c.command, c.command.substr(0, c.command.size() - 1),
                                    c.command + "x"};
    std::string capital = c.command;
    // std::toupper is defined only for values of unsigned char and EOF, hence the cast before the
    // call.
    capital[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capital[0])));
    names.push_back(capital);
    for (const auto& name : names) {
        // A changed name may happen to be another command's real name, and then the call would not
        // be malformed.
        if (find_command(name) != nullptr) continue;
        out.push_back({"name '" + name + "'", "main", name, good, rejected("command " + name + " not found")});
    }

    // The access list World gives its shell comes from the same function, so the refusals worked
    // out here are those the shell will give.
    const auto access = bootstrap::app_context({}).access;
    for (const auto& window : page_windows) {
        if (window == "main" || c.also_from.contains(window)) continue;
        // The shell refuses first where the origin may not call the command at all.
        auto shell_check = shell::check_page_call(access, window, origin_of_window(window), c.command);
        // Two layers can refuse. If the shell lets the page through, the dispatcher answers that
        // the window may not call the command; otherwise the shell's own error is the answer.
        out.push_back({"from " + window, window, c.command, good,
                       rejected(shell_check ? Json(not_allowed_text(c.command, window)) : Json(shell_check.error()))});
    }
    return out;
}

TEST(CommandTable, MalformedCallsAreRefusedBeforeTheBody) {
    // bad_calls() builds the access list outside any World, so the override of the chat host that
    // a World makes is needed here on its own.
    ScopedEnv chat("PLOVIN_CHAT_HOST", "");
    for (const auto& c : all_cases()) {
        for (const auto& bad : bad_calls(c)) {
            SCOPED_TRACE(c.command + ": " + bad.name);
            World world;
            if (c.prepare) c.prepare(world);
            expect_reply(world.call(bad.window, bad.command, bad.args), bad.reply);
            // Without a trace only the answer can be checked. That concerns commands that read no
            // page argument, as EveryCommandHasCases makes sure.
            if (c.ran) {
                EXPECT_FALSE(c.ran(world)) << "the body ran";
            }
            // If a refused call did run its body after all, whatever it started is ended here as
            // well.
            if (c.finish) c.finish(world);
        }
    }
}

// The trace of each command shows when its body runs: the good arguments
// leave it, so its absence after a refusal means something.
TEST(CommandTable, TracesShowTheBodyRunning) {
    for (const auto& c : all_cases()) {
        if (!c.ran) continue;
        SCOPED_TRACE(c.command);
        World world;
        if (c.prepare) c.prepare(world);
        // A trace that is present beforehand would make the check after the call pass whatever the
        // command did.
        EXPECT_FALSE(c.ran(world)) << "trace before the call";
        (void)world.call("main", c.command, c.good_args);
        EXPECT_TRUE(c.ran(world)) << "no trace after a good call";
        if (c.finish) c.finish(world);
    }
}

// The table grants exactly the windows the cases name, and the shell lets
// their pages through.
TEST(CommandTable, WindowRights) {
    ScopedEnv chat("PLOVIN_CHAT_HOST", "");
    const auto access = bootstrap::app_context({}).access;
    for (const auto& c : all_cases()) {
        const CommandEntry* entry = find_command(c.command);
        // A command without a table entry is already reported by EveryCommandHasCases.
        if (entry == nullptr) continue;
        for (const auto& window : page_windows) {
            SCOPED_TRACE(c.command + " from " + window);
            const bool granted = window == "main" || c.also_from.contains(window);
            // The table's right is compared both ways. The shell is asked only about granted
            // windows, because it may let other pages through and leave the refusal to the
            // dispatcher.
            EXPECT_EQ(window_may_call(*entry, window), granted);
            if (granted) {
                EXPECT_TRUE(shell::check_page_call(access, window, origin_of_window(window), c.command).has_value());
            }
        }
    }
}

}  // namespace
}  // namespace plovin::commands
