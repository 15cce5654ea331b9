// Bodies of the catalogue commands: the title list and the game details,
// answered from the cache folder when it holds a usable copy.
#pragma once

#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "services/vund/game_detail.hpp"
#include "services/vund/get_title_list.hpp"
#include "tools/invoke_result.hpp"

#include <cstdint>
#include <expected>
#include <string>

namespace plovin::controller::vund {

using Json = nlohmann::ordered_json;
using tools::InvokeResult;

// The reply, or the error text with which the call is rejected:
// "接口请求失败", "数据解析失败" or "获取失败".
using CatalogueResult = std::expected<InvokeResult, std::string>;

inline constexpr const char* fetch_failed_text = "获取失败";

// The decrypted title list. Asks the service for the list's version; the
// cached list answers when it has that version and decrypts to JSON,
// otherwise the list is downloaded, answered and stored for the next call
// (on the blocking pool, not awaited).
runtime::Async<CatalogueResult> vund_get_title_list(services::app::AppHandle app,
                                                    services::vund::TitleListRequestOptions options = {});

// The decrypted detail of one game: from its cache file when that decrypts
// to JSON, otherwise from the service; every detail answered is stored.
runtime::Async<CatalogueResult> vund_get_game_detail(std::int32_t game_id, services::app::AppHandle app,
                                                     services::vund::GameDetailRequestOptions options = {});

}  // namespace plovin::controller::vund
