/*
 * Pins the starting values of the plugin states of five services: relative paths of program and
 * package, a zero check time, and no process or SDK. Each state comes from its init function and
 * is read under its lock; the cloud game one is built for a given port.
 */
#include "services/cloud_game/plugins_state.hpp"
#include "services/cloud_save/plugins_state.hpp"
#include "services/share_game/plugins_state.hpp"
#include "services/speed/plugins_state.hpp"
#include "services/vund/plugins_state.hpp"

#include <gtest/gtest.h>

namespace plovin::services {
namespace {

TEST(PluginStates, StartWithTheirPluginPathsAndNothingChecked) {
    auto vund_state = vund::vund_plugins_state_init();
    auto vund = vund_state->lock_blocking();
    // The path is relative and has Windows separators, so whoever uses it has to put a plugins
    // folder before it.
    EXPECT_EQ(vund->exec_path, "xgq\\PlovinCore.exe");
    EXPECT_EQ(vund->zip_path, "xgq\\xgq_core.zip");
    // Zero stands for no check so far.
    EXPECT_EQ(vund->last_check_time, 0);
    EXPECT_FALSE(vund->listener_stop);

    auto speed_state = speed::speed_plugins_state_init();
    auto speed = speed_state->lock_blocking();
    EXPECT_EQ(speed->exec_path, "speed\\SpeedCore.dll");
    EXPECT_FALSE(speed->sdk);

    auto share_state = share_game::share_game_plugins_state_init();
    auto share = share_state->lock_blocking();
    EXPECT_EQ(share->exec_path, "share_game\\PLGameService.exe");

    auto save_state = cloud_save::cloud_save_plugins_state_init();
    auto save = save_state->lock_blocking();
    EXPECT_EQ(save->zip_path, "cloud_save\\cloud_save_setup.exe");

    auto game_state = cloud_game::cloud_game_plugin_descriptor(40123);
    // The host is the loopback address and the port is the one passed in, here 40123. No process
    // belongs to the descriptor yet.
    auto game = game_state->lock_blocking();
    EXPECT_EQ(game->host, "127.0.0.1");
    EXPECT_EQ(game->port, 40123);
    EXPECT_FALSE(game->process);
}

}  // namespace
}  // namespace plovin::services
