/*
 * Keeps the one session in a function-local static, whose construction is thread-safe.
 */
#include "services/share_game/session.hpp"

namespace plovin::services::share_game {

runtime::AsyncMutex<ShareGameSession>& share_game_session() {
    static runtime::AsyncMutex<ShareGameSession> session;
    return session;
}

}  // namespace plovin::services::share_game
