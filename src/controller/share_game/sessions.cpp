/*
 * Runs the login, stop and environment-check commands of a shared game by chaining service steps
 * and turning the first failure into the reply's error text. Login clears the earlier session,
 * prepares two plugins, confirms that the socket and the service process are up, and only then
 * starts the game. Stop prepares the same plugins, may end the game process, and then stops the
 * service. The socket and plugin states are shared handles, copied into the earlier steps and
 * moved into the last one that needs them.
 */
#include "controller/share_game/sessions.hpp"

#include "runtime/log.hpp"
#include "services/bridge/socket/server.hpp"
#include "services/cloud_save/prepare.hpp"
#include "services/share_game/login.hpp"
#include "services/share_game/prepare.hpp"
#include "services/share_game/session.hpp"
#include "services/share_game/stop.hpp"

#include <limits>

namespace plovin::controller::share_game {

namespace {

namespace sg = services::share_game;
using Outcome = std::expected<tools::InvokeResult, std::string>;
// The log target under which the start failures below are written.
constexpr std::string_view target = "Plovin::controller::share_game";

tools::InvokeResult success() { return tools::InvokeResult::ok(Json{{"status", 1u}}, "成功"); }

// The member `key`, or null when missing or `params` is not an object.
const Json& member(const Json& params, const char* key) {
    // A static null lets the function return a reference in every case. The result otherwise
    // points into `params`, which must outlive it.
    static const Json null;
    if (!params.is_object()) return null;
    auto it = params.find(key);
    return it == params.end() ? null : *it;
}

// Returns nothing instead of 0 for a bad value, so a real 0 stays valid. Text such as "5",
// fractions and unsigned values above the signed maximum are refused; 5 and -5 are accepted.
std::optional<std::int64_t> signed_64(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

}  // namespace

runtime::Async<Outcome> share_game_login_game(Json params, services::app::AppHandle app,
                                               shell::Managed<services::bridge::BridgeSocket> socket,
                                               shell::Managed<sg::ShareGamePluginsState> share_game_state,
                                               shell::Managed<services::cloud_save::CloudSavePluginsState> cloud_save_state,
                                               ShareGameOptions options) {
    // This reference points into `params`, which the coroutine keeps until it ends; the text is
    // copied out once all three checks have passed.
    const Json& order = member(params, "orderNo");
    if (!order.is_string()) co_return std::unexpected(std::string(kOrderNoInvalid));
    const auto game_id = signed_64(member(params, "gameID"));
    if (!game_id) co_return std::unexpected(std::string(kGameIdInvalid));
    const auto platform = signed_64(member(params, "platform"));
    if (!platform) co_return std::unexpected(std::string(kPlatformInvalid));
    std::string order_no = order.get<std::string>();

    // Stopping comes before the preparation, so the plugins are prepared with the earlier
    // session's service already told to stop. A later failure does not bring that session back.
    auto stop = sg::stop_share_game_service(share_game_state, socket, options.waits);
    co_await std::move(stop);

    auto cloud_save = services::cloud_save::cloud_save_plugin_prepare(app, std::move(cloud_save_state), options.cloud_save);
    auto cloud_save_prepared = co_await std::move(cloud_save);
    if (!cloud_save_prepared) co_return std::unexpected(std::move(cloud_save_prepared.error()));

    auto share_game = sg::share_game_plugin_prepare(app, socket, share_game_state, options);
    auto share_game_prepared = co_await std::move(share_game);
    if (!share_game_prepared) co_return std::unexpected(std::move(share_game_prepared.error()));

    // A server or service that did not start is reported now, not after the wait.
    bool running = false;
    {
        // The socket lock lasts only for this block. It is released before start_game, which is
        // given the same socket.
        auto locked = co_await socket->lock();
        auto read = services::bridge::bridge_socket_is_running(locked->running);
        running = co_await std::move(read);
    }
    if (!running) {
        LOG_ERROR(target, "{}", kSocketStartFailed);
        co_return std::unexpected(std::string(kSocketStartFailed));
    }
    bool service = false;
    {
        // The session is shared by the whole process, so it is read under its lock, and only the
        // yes-or-no answer leaves the block.
        auto session = co_await sg::share_game_session().lock();
        service = session->service_process.has_value();
    }
    if (!service) {
        LOG_ERROR(target, "{}", kServiceStartFailed);
        co_return std::unexpected(std::string(kServiceStartFailed));
    }

    // The last step takes over the handles and options; nothing after it may use them.
    auto start = sg::start_game(std::move(app), std::move(socket), std::move(order_no), *game_id, *platform,
                                std::move(options));
    auto started = co_await std::move(start);
    if (!started) co_return std::unexpected(std::move(started.error()));
    co_return success();
}

runtime::Async<Outcome> share_game_stop_game(Json params, services::app::AppHandle app,
                                              shell::Managed<services::bridge::BridgeSocket> socket,
                                              shell::Managed<sg::ShareGamePluginsState> share_game_state,
                                              shell::Managed<services::cloud_save::CloudSavePluginsState> cloud_save_state,
                                              ShareGameOptions options) {
    // A preparation that fails ends the command here, before the game or the service is touched.
    auto cloud_save = services::cloud_save::cloud_save_plugin_prepare(app, std::move(cloud_save_state), options.cloud_save);
    auto cloud_save_prepared = co_await std::move(cloud_save);
    if (!cloud_save_prepared) co_return std::unexpected(std::move(cloud_save_prepared.error()));

    auto share_game = sg::share_game_plugin_prepare(app, socket, share_game_state, options);
    auto share_game_prepared = co_await std::move(share_game);
    if (!share_game_prepared) co_return std::unexpected(std::move(share_game_prepared.error()));

    const Json& wait_cloud_save = member(params, "waitCloudSave");
    const Json& process_name = member(params, "processName");
    // Only an integer 1 counts: true, "1" and 1.0 all leave the game running. Comparing the
    // optional with 1 is also false when the value is out of range.
    const bool end_game = wait_cloud_save.is_number_integer() && !wait_cloud_save.is_number_float() &&
                          signed_64(wait_cloud_save) == std::int64_t{1};
    const std::string name = process_name.is_string() ? process_name.get<std::string>() : std::string();
    // Without a process name there is nothing to look for, so the game step is skipped and the
    // service is still stopped.
    if (end_game && !name.empty()) {
        // The game is ended while the service is still up; the service stop follows once this step
        // has completed.
        auto game = sg::stop_game_process(app, name, options.waits);
        co_await std::move(game);
    }

    auto stop = sg::stop_share_game_service(std::move(share_game_state), std::move(socket), options.waits);
    co_await std::move(stop);
    co_return success();
}

// Neither argument is read, so the answer does not depend on the state of the plugins.
runtime::Async<Outcome> share_game_check_login_game_env(
    services::app::AppHandle, shell::Managed<services::cloud_game::CloudGamePluginsState>) {
    co_return success();
}

}  // namespace plovin::controller::share_game
