/*
 * Exercises the search for running processes by name at three levels: against the real process
 * table, with an injected finder that records what it is asked, and through the command that puts
 * the core check in front. The answer is a filtered copy of the input array in which the texts
 * found keep their order, spelling and repeats, while other kinds of values are dropped. The
 * command reaches that filter only after the core check has succeeded; until then the check's
 * failure text is the whole answer.
 */
#include "services/vund/check_process_list.hpp"

#include "controller/vund/trainer.hpp"
#include "platform/process.hpp"
#include "runtime/log.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "tools/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace plovin::services::vund {
namespace {

// The test program's own image name: a process that surely runs.
std::string own_name() {
    // The folder is cut off because the search compares bare image names, as the case with a
    // leading slash shows.
    return std::filesystem::path(tools::process_image_path(platform::current_pid()).value()).filename().string();
}

std::string with_case(std::string text, int (*fold)(int)) {
    // The parameter is unsigned char because toupper and tolower are undefined for negative
    // values, which a plain char can hold for bytes above 127 in a name.
    std::ranges::transform(text, text.begin(), [fold](unsigned char c) { return static_cast<char>(fold(c)); });
    return text;
}

TEST(CheckProcessList, AnswersTheRunningNamesAsWritten) {
    const std::string own = own_name();
    const std::string upper = with_case(own, &::toupper);
    struct Case {
        const char* name;
        Json list;
        Json found;
    };
    // Input that is no array gives an empty array, not an error. Matching ignores case but takes
    // the whole name, and the answer repeats the caller's spelling: asking for the upper and the
    // lower form of one process returns both forms, not the name the system reports.
    const Case cases[] = {
        {"missing", nullptr, Json::array()},
        {"a text", own, Json::array()},
        {"an object", Json{{"name", own}}, Json::array()},
        {"mixed kinds", Json::array({own, 5, "no-such-process-4d1c.exe", nullptr, Json{{"n", own}}, Json::array({own})}),
         Json::array({own})},
        {"duplicates", Json::array({own, "no-such-process-4d1c.exe", own}), Json::array({own, own})},
        {"case", Json::array({upper, with_case(own, &::tolower)}), Json::array({upper, with_case(own, &::tolower)})},
        {"empty name", Json::array({""}), Json::array()},
        {"a prefix is not the name", Json::array({own.substr(0, own.size() - 1)}), Json::array()},
        {"a folder is not compared", Json::array({"/" + own}), Json::array()},
        {"empty list", Json::array(), Json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_process_list(c.list), c.found);
    }
}

TEST(CheckProcessList, AsksTheFinderOncePerTextInOrderAndLogsTheList) {
    log::Capture capture;
    std::vector<std::string> asked;
    const Json list = Json::array({"b.exe", 3, "a.exe", "b.exe"});
    // The finder returns a process id, with 0 for not running. Here "b.exe" gives 42 and is kept,
    // "a.exe" gives 0 and is dropped, and the number 3 never gets to the finder.
    const Json found = check_process_list(list, [&](std::string_view name) -> std::uint32_t {
        asked.emplace_back(name);
        return name == "b.exe" ? 42 : 0;
    });
    EXPECT_EQ(found, Json::array({"b.exe", "b.exe"}));
    // "b.exe" is asked for twice: answers are not remembered between equal entries, so each entry
    // costs one search.
    EXPECT_EQ(asked, (std::vector<std::string>{"b.exe", "a.exe", "b.exe"}));
    const auto records = capture.records("Plovin::services::vund::check_process_list");
    // Three searches but one record: the log is written per call, not per name.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "entry");
    ASSERT_EQ(records[0].spans.size(), 1u);
    EXPECT_EQ(records[0].spans[0].name, "check_process_list");
}

// The body: the core check first; its failure text is the answer even when
// every listed process runs.
TEST(CheckProcessList, TheCommandAnswersOnlyAfterTheCoreCheck) {
    const std::string own = own_name();
    plovin::testing::ScratchDir dir;
    // Set before the bridge is built, so that a pipe path taken from this setting lies in the
    // scratch directory.
    plovin::testing::ScopedEnv pipes("PLOVIN_PIPE_DIR", (dir.path() / "pipe").string());
    auto bridge = shell::make_managed<bridge::BridgePipe>(bridge::bridge_pipe_new("cpl_reply_unused", "cpl_request_unused"));
    const Json params{{"processList", Json::array({own, "no-such-process-4d1c.exe"})}};

    auto fresh = vund_plugins_state_init();
    controller::vund::TrainerOptions failing;
    // A fresh state has no core launched, so the check has to fetch the record, and without one it
    // can't succeed.
    failing.core_check.steps.fetch_record =
        [](std::string) -> runtime::Async<std::expected<plugins::CoreInfo, std::string>> {
        co_return std::unexpected(std::string("接口请求失败"));
    };
    auto refused = runtime::block_on(controller::vund::vund_check_process_list(params, {"main"}, bridge, fresh, failing));
    // value() unwraps the finished run, and the expected inside is the command's own answer. It
    // holds the text of the core check; the step's text 接口请求失败 does not reach the caller.
    EXPECT_EQ(refused.value(), std::unexpected(std::string("获取core_info失败")));

    auto checked = vund_plugins_state_init();
    {
        // The inner scope gives the lock back before the command runs, since the core check takes
        // the same lock.
        auto s = checked->lock_blocking();
        // This early success also keeps the default options below from reaching any real step,
        // such as a download or a launch.
        s->vund_running = true;  // the check returns at once
    }
    // Only the first of these carries a usable list. A missing key, null params and a list that is
    // a text are still a success, with an empty array as data.
    for (const Json& p : {params, Json{{"other", 1}}, Json(nullptr), Json{{"processList", "x.exe"}}}) {
        SCOPED_TRACE(p.dump());
        auto answer = runtime::block_on(controller::vund::vund_check_process_list(p, {"main"}, bridge, checked, {}));
        const Json data = p.is_object() && p.contains("processList") && p["processList"].is_array() ? Json::array({own})
                                                                                                     : Json::array();
        EXPECT_EQ(answer.value(), (tools::InvokeResult{true, "成功", data}));
    }
}

}  // namespace
}  // namespace plovin::services::vund
