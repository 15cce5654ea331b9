// The share-game service's status texts and their codes.
#pragma once

#include <cstdint>
#include <string_view>

namespace plovin::services::share_game {

// The code of one status text (exact bytes: no trimming, no case folding);
// 99999 for any text that is not a known status.
std::int32_t share_game_status_code(std::string_view text);

inline constexpr std::int32_t kShareGameUnknownStatus = 99999;

}  // namespace plovin::services::share_game
