/*
 * Table tests for two functions that need no shell: the mapping from status text to code, and the
 * decision whether a new check is due. A row's name becomes the test's suffix and is also what a
 * failure prints. A last plain test pins the values a new ShareGamePluginsState starts with.
 */
#include "services/share_game/plugins_state.hpp"
#include "services/share_game/status.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace plovin::services::share_game {
namespace {

// name must be unique within the suite and consist of letters, digits and underscores, as
// GoogleTest builds the test name from it.
struct StatusCase {
    const char* name;
    std::string_view text;
    std::int32_t code;
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
std::ostream& operator<<(std::ostream& os, const StatusCase& c) { return os << c.name; }

class StatusCodes : public ::testing::TestWithParam<StatusCase> {};

// A text that is not matched gives 99999. Zero cannot serve as "unknown", since it is the code of
// "lostconn".
TEST_P(StatusCodes, MapExactTextsOnly) { EXPECT_EQ(share_game_status_code(GetParam().text), GetParam().code); }

constexpr std::string_view kCheatNotice = "经检测，您存在（企图）使用外挂、脚本，篡改游戏等违规行为，订单结束";

// Near misses stand beside real texts to rule out trimming, case folding and prefix matching:
// "connect" gives 1000, but "connect " and "connected" give 99999. The busy notice is matched
// together with its digits, 10 giving 14 and 20 giving 15, and without digits it is unknown.
INSTANTIATE_TEST_SUITE_P(
    Texts, StatusCodes,
    ::testing::Values(StatusCase{"connect", "connect", 1000}, StatusCase{"capital_connect", "Connect", 99999},
                      StatusCase{"connect_space", "connect ", 99999}, StatusCase{"connected", "connected", 99999},
                      StatusCase{"lostconn", "lostconn", 0}, StatusCase{"lostconn2", "lostconn2", 1},
                      StatusCase{"lostconn502", "lostconn502", 502}, StatusCase{"tls_error", "tls error", 3},
                      StatusCase{"login_success", "login success", 41},
                      StatusCase{"login_success_newline", "login success\n", 99999},
                      StatusCase{"empty", "", 99999}, StatusCase{"game_path", "find game path success", 40},
                      StatusCase{"epic", "failed to find epic path", 31}, StatusCase{"riot", "failed to find riot path", 42},
                      StatusCase{"uplay", "failed to find uplay path", 30},
                      StatusCase{"origin", "failed to find origin path", 29},
                      StatusCase{"elsewhere", "The order has logined elsewhere", 19},
                      StatusCase{"cheat_notice", kCheatNotice, 11},
                      // The same notice with an ASCII comma in place of the first full-width one.
                      StatusCase{"cheat_notice_ascii_comma",
                                 "经检测,您存在（企图）使用外挂、脚本，篡改游戏等违规行为，订单结束", 99999},
                      StatusCase{"busy10", "服务器繁忙，请稍后再试10", 14}, StatusCase{"busy20", "服务器繁忙，请稍后再试20", 15},
                      StatusCase{"busy_no_digits", "服务器繁忙，请稍后再试", 99999},
                      StatusCase{"tool_too_old", "上号器版本过低，请下载最新版本上号器！", 17},
                      StatusCase{"no_order", "没有找到上号订单。", 18}),
    [](const auto& info) { return std::string(info.param.name); });

// Times are in seconds and signed, so a clock that was set back gives a negative difference.
struct DueCase {
    const char* name;
    std::int64_t last_check;
    std::int64_t now;
    bool due;
};
std::ostream& operator<<(std::ostream& os, const DueCase& c) { return os << c.name; }

class CheckDue : public ::testing::TestWithParam<DueCase> {};

// The limit itself is not yet due: 600 seconds after the last check gives false, 601 gives true.
// In clock_back, now lies 1000 seconds before last_check, and the difference of -1000 must not
// count as a long time.
TEST_P(CheckDue, AfterMoreThanTenMinutes) {
    ShareGamePluginsState state;
    state.last_check = GetParam().last_check;
    EXPECT_EQ(share_game_check_due(state, GetParam().now), GetParam().due);
}

// first_run has last_check 0, the value of a new state, and is due at once.
INSTANTIATE_TEST_SUITE_P(Times, CheckDue,
                         ::testing::Values(DueCase{"first_run", 0, 1'700'000'000, true},
                                           DueCase{"at_599", 1'700'000'000, 1'700'000'599, false},
                                           DueCase{"at_600", 1'700'000'000, 1'700'000'600, false},
                                           DueCase{"at_601", 1'700'000'000, 1'700'000'601, true},
                                           DueCase{"clock_back", 1'700'000'000, 1'699'999'000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Callers depend on these defaults: the paths are relative and use Windows separators, and
// last_check 0 means that no check has been made.
TEST(ShareGamePluginsState, StartsUnchecked) {
    const ShareGamePluginsState state;
    EXPECT_EQ(state.key, "share_game_core");
    EXPECT_EQ(state.exec_path, "share_game\\PLGameService.exe");
    EXPECT_EQ(state.zip_path, "share_game\\share_game_core.zip");
    EXPECT_FALSE(state.exec_started);
    EXPECT_EQ(state.last_check, 0);
}

}  // namespace
}  // namespace plovin::services::share_game
