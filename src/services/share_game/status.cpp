/*
 * Turns status texts into the numbers that share_game_notify_steps branches on, by a search of a
 * fixed table from the top. Code 41, for example, leads to the login path, while 12 ends up as a
 * message for the user.
 */
#include "services/share_game/status.hpp"

#include <array>
#include <utility>

namespace plovin::services::share_game {
namespace {

// The count must match the rows: one row more does not compile, and a higher count without a row
// leaves an empty text with code 0, which an empty status would then match.
constexpr std::array<std::pair<std::string_view, std::int32_t>, 28> kStatusCodes{{
    {"lostconn", 0},
    {"lostconn2", 1},
    {"invalidmessage", 2},
    {"tls error", 3},
    {"invalid game", 4},
    {"failed to find game path", 5},
    {"failed to find acc path", 6},
    {"failed to find steam path", 7},
    {"failed to find wegame path", 8},
    {"failed to find battlenet path", 9},
    {"failed to start game", 10},
    {"经检测，您存在（企图）使用外挂、脚本，篡改游戏等违规行为，订单结束", 11},
    {"找不到相关的订单信息", 12},
    {"订单不在租赁中", 13},
    {"服务器繁忙，请稍后再试10", 14},
    {"服务器繁忙，请稍后再试20", 15},
    {"该订单已经登录，请稍后再试", 16},
    {"上号器版本过低，请下载最新版本上号器！", 17},
    {"没有找到上号订单。", 18},
    {"The order has logined elsewhere", 19},
    {"failed to find origin path", 29},
    {"failed to find uplay path", 30},
    {"failed to find epic path", 31},
    {"find game path success", 40},
    {"login success", 41},
    {"failed to find riot path", 42},
    {"lostconn502", 502},
    {"connect", 1000},
}};

}  // namespace

std::int32_t share_game_status_code(std::string_view text) {
    for (const auto& [status, code] : kStatusCodes)
        if (status == text) return code;
    return kShareGameUnknownStatus;
}

}  // namespace plovin::services::share_game
