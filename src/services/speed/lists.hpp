// A game's areas and an area's nodes as the accelerator library lists them,
// turned into the page's reply objects.
#pragma once

#include "services/speed/sdk.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace plovin::services::speed {

inline constexpr const char* speed_data_empty = "data 为空";

// An id as the page sends it: a decimal text (one leading "+" allowed) read
// as an unsigned 64-bit number. Anything else, a text too large included,
// and a member that is missing or not a text, give 0.
std::uint64_t parse_speed_id_text(std::string_view text);
std::uint64_t parse_speed_id(const Json& params, std::string_view key);

// The answer's `code` when it is an unsigned integer, else 1.
std::uint64_t answer_code(const Json& answer);
// The code's low 32 bits as a signed number, for the library's error text.
std::int32_t answer_code_i32(std::uint64_t code);

// {gameName, gameID, isFree, isCDN, isConsole, areaList, errorMsg} from a
// "GetGameLogicServer" answer; fails with "data 为空" when the answer has no
// non-empty `data` text. A failure code or unreadable data gives an empty
// list and the library's text for the code. Library calls: the error text.
std::expected<Json, std::string> get_all_area_list(const SpeedSdkSlot& sdk, const Json& answer, std::uint64_t game_id);

// {testSpeedBatchID, moreTestSpeedBatch, nodeList, errorMsg} from a
// "GetAllGameNodeList" answer, by the same rules.
std::expected<Json, std::string> get_all_node_list(const SpeedSdkSlot& sdk, const Json& answer);

}  // namespace plovin::services::speed
