// The process-wide share-game session record.
#pragma once

#include "runtime/async_mutex.hpp"
#include "tools/process.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace plovin::services::share_game {

struct ShareGameSession {
    // The running PLGameService.exe the program started, if any.
    std::optional<tools::EasyProcessInfo> service_process;
    std::int64_t platform_type = 0;
    std::string order_no;
    // 0 no login under way, 1 login sent, 2 "login success" reported,
    // 3 the platform login was written.
    std::uint8_t login_state = 0;
    // Raised by every login; a watchdog of an older login ends.
    std::uint64_t generation = 0;
};

// The record, created empty on first use.
runtime::AsyncMutex<ShareGameSession>& share_game_session();

// A session is active while a login is under way or done.
inline bool share_game_active(const ShareGameSession& session) { return session.login_state != 0; }

}  // namespace plovin::services::share_game
