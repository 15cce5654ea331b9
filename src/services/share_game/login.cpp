/*
 * Carries out a login by waiting for a connected client, recording the order in the shared
 * session, broadcasting the login command and handing over to the watchdog. The session's
 * generation number ties these steps together: it is raised for each recorded login, checked
 * before a failed one is cleared, and passed to the watchdog. Where both locks are held, the
 * socket's is taken before the session's.
 */
#include "services/share_game/login.hpp"

#include "runtime/log.hpp"
#include "services/bridge/socket/server.hpp"
#include "services/share_game/messages.hpp"
#include "services/share_game/session.hpp"
#include "services/share_game/watchdog.hpp"
#include "static_config/app.hpp"

#include <vector>

namespace plovin::services::share_game {

namespace {

constexpr std::string_view target = "Plovin::services::share_game";

}  // namespace

runtime::Async<std::size_t> bridge_socket_broadcast(bridge::BridgeSocket socket, tools::WsMessage message) {
    // Taken out first: a send that waits for room must not hold the map,
    // which an ending connection takes to drop its entry.
    std::vector<runtime::Sender<tools::WsMessage>> senders;
    {
        auto connections = co_await socket.connections->lock();
        for (const auto& [peer, sender] : *connections) senders.push_back(sender);
    }
    // Counts the sends that reported success, so an empty map gives 0, which start_game treats as
    // a failure.
    std::size_t delivered = 0;
    for (const auto& sender : senders) {
        auto send = sender.send(message);
        const bool sent = co_await std::move(send);
        if (sent) ++delivered;
    }
    co_return delivered;
}

runtime::Async<std::expected<void, std::string>> start_game(app::AppHandle app,
                                                            shell::Managed<bridge::BridgeSocket> socket,
                                                            std::string order_no, std::int64_t game_id,
                                                            std::int64_t platform, ShareGameOptions options) {
    bool connected = false;
    {
        // This lock is kept for the whole wait, so other code that needs it is held up as long. At
        // the defaults, 50 checks with 200 ms after each make about 10 s; zero checks fail at
        // once.
        auto locked = co_await socket->lock();
        for (std::size_t left = options.waits.connect_checks; left > 0; --left) {
            auto check = bridge::bridge_socket_has_connections(*locked);
            const bool has_connections = co_await std::move(check);
            if (has_connections) {
                connected = true;
                break;
            }
            co_await runtime::sleep_for(options.waits.connect_pause);
        }
    }
    if (!connected) {
        LOG_ERROR(target, "{}", kConnectFailed);
        co_return std::unexpected(std::string(kConnectFailed));
    }

    std::uint64_t generation = 0;
    {
        // The order is recorded before the command goes out, so a reply to the command cannot come
        // ahead of it. The block releases the session before the socket is locked again.
        auto session = co_await share_game_session().lock();
        session->login_state = 1;
        session->order_no = order_no;
        session->platform_type = platform;
        generation = ++session->generation;
    }

    auto locked = co_await socket->lock();
    const std::string command = share_game_login_command(order_no, game_id);
    auto broadcast = bridge_socket_broadcast(*locked, tools::WsMessage::binary(command));
    const std::size_t delivered = co_await std::move(broadcast);
    if (delivered == 0) {
        auto session = co_await share_game_session().lock();
        // Another login may have been recorded during the broadcast. If this one got generation 5
        // and the session now shows 6, the fields belong to the other login and must stay.
        if (session->generation == generation) {
            session->login_state = 0;
            session->order_no.clear();
            session->platform_type = 0;
        }
        LOG_ERROR(target, "login command reached no open connection");
        co_return std::unexpected(std::string(kConnectFailed));
    }
    ShareGameWatchOptions watch = options.watch;
    if (watch.service_image.empty()) watch.service_image = share_game_service_image(static_config::app_paths());
    // Reached only after at least one connection took the command, so a failed login starts no
    // watchdog.
    share_game_runtime_thread(std::move(app), generation, std::move(watch));
    co_return std::expected<void, std::string>{};
}

}  // namespace plovin::services::share_game
