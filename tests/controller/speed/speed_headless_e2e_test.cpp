// End to end in this process: the headless shell with the dispatcher, the
// stand-in service offering the accelerator package. Start-up's preparation
// task loads the stand-in; the page's calls list, start, hear the status
// with the game id, stop, and hear nothing more.
#include "commands/dispatcher.hpp"
#include "services/speed/prepare.hpp"
#include "shell/headless.hpp"
#include "store/config_store.hpp"
#include "support/scoped_env.hpp"
#include "support/stand_in_service.hpp"
#include "support/standin_speed_core.hpp"

#include <gtest/gtest.h>

namespace plovin::services::speed {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plovin::testing::ScopedEnv;
using plovin::testing::ScratchDir;
using plovin::testing::StandInService;

// The same origin is granted to window "main", prefixes its page URL and is passed with each call,
// so the commands are asked from the origin that was given access.
const std::string page_origin = "https://page.test";

TEST(SpeedHeadlessEndToEnd, StartUpLoadsThenThePageListsStartsAndStops) {
    ScratchDir scratch;
    ScopedEnv appdata("PLOVIN_APPDATA", (scratch.path() / "app").string());
    // These variables belong to the whole process and are not put back. With one set, an HTTP
    // client that honours it would send requests meant for the service through the proxy.
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) ::unsetenv(v);
    auto service = StandInService::start();
    ASSERT_TRUE(service) << service.error();
    ScopedEnv ca("PLOVIN_CA_FILE", (*service)->ca_file().string());
    {
        // The guard must go with this block, because the last statement of the test locks the same
        // store again.
        auto store = store::config_store().lock_blocking();
        const std::string host = (*service)->host();
        *store = Json::object();
        // Each kind of host leads to the one service, so its request record covers whatever the
        // run asks of these hosts.
        store::store_set(*store, "host_map",
                         Json{{"web_host", host}, {"api_host", host}, {"page_host", host}, {"msgpipe_host", host},
                              {"paysuccess_host", host}});
    }
    auto shell = std::make_shared<shell::HeadlessShell>();
    shell::install_shell(shell);
    shell::AppContext context;
    context.access.push_back({page_origin, {"main"}, {}});
    ASSERT_TRUE(shell->build(context));
    shell->set_command_handler(&commands::invoke_handler);
    shell::WindowOptions main;
    main.label = "main";
    main.page.url = page_origin + "/main";
    ASSERT_TRUE(shell->open_window(main));
    // Clearing first drops what earlier tests in this process registered, so the commands find the
    // very state that this test holds and watches.
    shell::managed_states().clear();
    auto state = speed_plugins_state_init();
    ASSERT_TRUE(shell::managed_states().manage("speedPluginsState", state));

    start_speed_prepare_task(app::AppHandle{"main"});
    const fs::path speed_dir = scratch.path() / "app" / "com.plovin.client" / "plugins" / "speed";
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    // The guard is a temporary of the condition and is released before the sleep, so the
    // preparation can take the lock and set loaded. The loop also ends at the deadline, hence the
    // assertion after it.
    while (!state->lock_blocking()->loaded && std::chrono::steady_clock::now() < deadline)
        runtime::block_on(runtime::sleep_for(20ms));
    ASSERT_TRUE(state->lock_blocking()->loaded);

    auto call = [&](const std::string& name, Json args) {
        return shell->invoke_as_blocking("main", page_origin, name, std::move(args));
    };
    // The two list commands spell the key differently: gameId here, gameID below.
    auto areas = call("speed_get_all_area_list", Json{{"params", {{"gameId", "7"}}}});
    ASSERT_TRUE(areas.ok) << areas.value.dump();
    EXPECT_EQ(areas.value["data"]["areaList"].size(), 2u);
    auto nodes = call("speed_get_all_node_list", Json{{"params", {{"gameID", "7"}, {"areaID", "1"}}}});
    ASSERT_TRUE(nodes.ok) << nodes.value.dump();
    EXPECT_EQ(nodes.value["data"]["nodeList"][0]["nodeID"], "11_22");

    // The game id goes in as text, "42", and comes back in the events as the number 42.
    auto started = call("speed_start", Json{{"params", {{"token", "t"}, {"gameID", "42"}, {"areaID", "1"}, {"nodeID", "11_22"}}}});
    ASSERT_TRUE(started.ok) << started.value.dump();
    EXPECT_EQ(started.value["data"]["code"], "1000");
    ASSERT_TRUE(shell->wait_events("main", 2, 60s));
    auto stopped = call("speed_stop", Json::object());
    ASSERT_TRUE(stopped.ok) << stopped.value.dump();
    // The check below allows one late event: with 3 events here, a fourth passes and a fifth
    // fails.
    const auto at_stop = shell->events("main").size();
    // One pass under way may still report; a poller that went on would report every second.
    EXPECT_FALSE(shell->wait_events("main", at_stop + 2, 3s));
    for (const auto& e : shell->events("main")) {
        EXPECT_EQ(e.event, "speed_running_status");
        EXPECT_EQ(e.payload["gameID"], 42u);
    }
    // A second stop succeeds with nothing running, and a params value that is no object does not
    // make it fail.
    EXPECT_EQ(call("speed_stop", Json{{"params", 1}}).ok, true);

    int records = 0;
    // The record covers the whole run, so a count of one means that neither start-up nor the later
    // commands fetched the detail twice.
    for (const auto& r : (*service)->requests())
        records += r.value("target", std::string()).starts_with("/anon/cms/getModDataByModId?modId=plovin_speed_plugins_detail");
    EXPECT_EQ(records, 1);
    // The registry and the store outlive this test. The state is reset through the reference still
    // held here, which also drops its hold on the library.
    shell::managed_states().clear();
    *state->lock_blocking() = SpeedPluginsState{};
    *store::config_store().lock_blocking() = Json::object();
}

}  // namespace
}  // namespace plovin::services::speed
