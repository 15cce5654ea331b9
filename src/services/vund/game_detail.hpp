// The service request of one game's detail.
#pragma once

#include "runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace plovin::services::vund {

struct GameDetailRequestOptions {
    std::chrono::milliseconds timeout{4000};  // each attempt, body included
    std::chrono::milliseconds retry_pause{100};
};

// `web_host_url` + "/anon/game/detail/by/gameid?gameId=" + the id in decimal.
std::string game_detail_request_url(const std::string& web_host_url, std::int32_t game_id);

// The reply's `result` string, up to 3 retries of a failed request. Fails
// with "接口请求失败" when every attempt failed, "数据解析失败" when `result`
// is not a string (not retried).
runtime::Async<std::expected<std::string, std::string>> get_game_detail_value_by_url(
    std::string url, GameDetailRequestOptions options = {});

}  // namespace plovin::services::vund
