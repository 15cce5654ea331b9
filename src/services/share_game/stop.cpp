/*
 * Ends a shared game in two separate operations, one for the game's processes and one for the
 * service. The second resets the session first, which lets the login watcher and the watchdog end
 * at their next check. It then closes the bridge connections, waits for the recorded service
 * process or kills it, and clears exec_started last, so that the next preparation starts the
 * service again.
 */
#include "services/share_game/stop.hpp"

#include "platform/process.hpp"
#include "runtime/log.hpp"
#include "services/bridge/socket/server.hpp"
#include "services/share_game/session.hpp"
#include "tools/process.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

namespace plovin::services::share_game {

namespace {

constexpr std::string_view target = "Plovin::services::share_game";

// Holds direct children only; processes that those children started are not recorded.
struct GameTree {
    std::uint32_t game = 0;
    std::vector<std::uint32_t> children;
};

// This user's first process of the name other than this program, with its
// direct children.
std::optional<GameTree> find_game(const std::string& name) {
    auto snapshot = platform::process_snapshot();
    if (!snapshot) return std::nullopt;
    const auto uid = platform::current_uid();
    const auto self = platform::current_pid();
    GameTree tree;
    for (const auto& entry : *snapshot) {
        if (entry.uid != uid || entry.pid == self || !tools::process_name_equals(entry.name, name)) continue;
        tree.game = entry.pid;
        break;
    }
    // 0 stands for "not found", so a process with pid 0 can never be taken for the game.
    if (tree.game == 0) return std::nullopt;
    // A second pass over the same snapshot, because a child may be listed before its parent.
    for (const auto& entry : *snapshot)
        if (entry.parent_pid == tree.game && entry.uid == uid && entry.pid != self) tree.children.push_back(entry.pid);
    return tree;
}

void end_process(std::uint32_t pid) {
    // The process may have ended since the snapshot; if it cannot be opened, there is nothing to
    // do.
    auto process = platform::open_process(pid);
    if (process) (void)process->kill();
}

}  // namespace

runtime::Async<void> stop_game_process(app::AppHandle app, std::string name, ShareGameWaits waits) {
    auto find = runtime::spawn_blocking([name] { return find_game(name); });
    auto tree = co_await std::move(find);
    if (!tree) {
        if (app.shell().has_window("main")) (void)app.shell().emit("main", kNoCloudPopupEvent, nlohmann::ordered_json(""));
        co_return;
    }
    for (auto child : tree->children) end_process(child);
    end_process(tree->game);
    co_await runtime::sleep_for(waits.game_stop_wait);
}

runtime::Async<void> stop_share_game_service(shell::Managed<ShareGamePluginsState> plugins_state,
                                             shell::Managed<bridge::BridgeSocket> socket, ShareGameWaits waits) {
    {
        auto session = co_await share_game_session().lock();
        session->login_state = 0;
        session->order_no.clear();
        session->platform_type = 0;
    }
    // This guard lives until the coroutine ends, so the socket stays locked through the service's
    // wait and the settle time. The session's and the plugins' locks are taken while it is held.
    auto locked = co_await socket->lock();
    auto check = bridge::bridge_socket_has_connections(*locked);
    const bool has_connections = co_await std::move(check);
    if (has_connections) {
        auto stop = bridge::stop_bridge_connections(*locked);
        co_await std::move(stop);
    }
    {
        auto session = co_await share_game_session().lock();
        // The exchange empties the record, so a second stop finds no process to end. The session
        // lock is held until the process has left or the waits are over.
        if (auto service = std::exchange(session->service_process, std::nullopt); service && service->h_process) {
            auto process = service->h_process;
            const auto limit = waits.service_wait;
            // A wait on the process's descriptor, off the runtime's workers.
            auto wait = runtime::spawn_blocking([process, limit] { return process->wait_exit(limit); });
            const bool left = co_await std::move(wait);
            if (!left) {
                process->kill();
                // Waits up to five more seconds for the killed process to exit; the result is
                // ignored, and the stop goes on either way.
                auto reap = runtime::spawn_blocking([process] { return process->wait_exit(std::chrono::seconds(5)); });
                (void)co_await std::move(reap);
            }
        }
    }
    {
        auto plugins = co_await plugins_state->lock();
        plugins->exec_started = false;
    }
    co_await runtime::sleep_for(waits.stop_settle);
}

}  // namespace plovin::services::share_game
