/*
 * Sends page calls through invoke_handler and compares the replies with what the page should see.
 * A local helper turns the callback into a plain return value by blocking on a ReplyCapture, so
 * most tests read as call and compare. The tests pin down how a name is matched, which window may
 * call a command, and that unused arguments do no harm. The command table is also checked directly
 * against a fixed list of names. The last test bypasses the helper, because it needs many calls
 * open at once.
 */
#include "commands/dispatcher.hpp"

#include "commands/reply_capture.hpp"

#include <gtest/gtest.h>

#include <set>

namespace plovin::commands {
namespace {

using testing::ReplyCapture;

shell::CommandReply call(std::string name, Json args = Json::object(), std::string window = "main") {
    // The reply function shares ownership of the capture's state, so an answer that comes after
    // the timeout still writes to live memory although this local is gone.
    ReplyCapture capture;
    invoke_handler(shell::CommandCall{std::move(name), std::move(args), std::move(window), "https://page.test"},
                   capture.fn());
    auto reply = capture.wait();
    EXPECT_TRUE(reply.has_value()) << "no answer";
    return reply.value_or(shell::CommandReply{false, "no answer"});
}

const Json success_reply = Json::parse(R"({"success": true, "msg": "成功", "data": null})");

TEST(Dispatcher, MatchesNamesExactly) {
    struct Case {
        std::string name;
        bool runs;
    };
    // The near misses differ from the real name in one way apiece: letter case, a space at either
    // end, one letter short, one letter extra. Together they rule out trimming, case folding and
    // prefix matching.
    const Case cases[] = {
        {"common_repair_dns", true},
        {"Common_repair_dns", false},
        {"common_repair_dns ", false},
        {" common_repair_dns", false},
        {"common_repair_dn", false},
        {"common_repair_dnss", false},
        {"", false},
        {"vund_start_typo", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = call(c.name);
        if (c.runs) {
            EXPECT_TRUE(reply.ok);
            EXPECT_EQ(reply.value, success_reply);
        } else {
            EXPECT_FALSE(reply.ok);
            // The name is echoed unchanged, so " common_repair_dns" gives two spaces after
            // "command".
            EXPECT_EQ(reply.value, Json("command " + c.name + " not found"));
        }
    }
    EXPECT_EQ(not_found_text(""), "command  not found");
}

TEST(Dispatcher, TableNamesAreUniqueAndKnown) {
    // Every page command the program may ever list; the table holds a subset.
    static const std::set<std::string_view> all_names{
        "set_auto_run", "del_auto_run", "check_auto_run", "restart_computer", "common_app_exit",
        "common_app_relaunch", "common_repair_network", "common_repair_dns", "common_get_client_config",
        "common_get_download_path", "common_set_download_path", "common_set_platform_path",
        "common_toggle_devtools", "common_explorer_local_file", "common_ui_load_complete", "common_hotkeys_hit",
        "common_loading_load_complete", "resource_download", "resource_cancel_download", "vund_start",
        "vund_stop", "vund_check_anticheat", "vund_get_game_process_info", "vund_get_process_list",
        "vund_send_command", "vund_get_platform_install_status", "vund_get_game_install_status",
        "vund_check_process_list", "vund_get_title_list", "vund_get_game_detail", "speed_get_all_area_list",
        "speed_get_all_node_list", "speed_start", "speed_stop", "cloud_save_get_local_archives_list",
        "cloud_save_get_downloaded_archives_list", "cloud_save_save_local_archives",
        "cloud_save_apply_local_archives", "cloud_save_apply_cloud_archives", "cloud_save_archives_clash_select",
        "cloud_save_archives_handle_try", "cloud_save_archives_rename", "cloud_save_before_start_game",
        "cloud_save_delete_local_archives", "cloud_save_delete_local_cloud_archives",
        "cloud_save_upload_cloud_archives", "cloud_save_download_cloud_archives", "share_game_login_game",
        "share_game_stop_game", "share_game_check_login_game_env", "share_game_queue_completioned",
        "start_cloud_game_by_chrome", "stop_cloud_game", "send_msg_cloud_game", "cloud_game_queue_completioned",
        "float_controller_window_open", "float_controller_window_close", "float_controller_page_blur",
        "float_controller_client_notify_running_info", "float_controller_window_ui_load_complete",
        "float_controller_cheatsvalue_change", "generator_s_payment_url", "open_custom_window"};
    // A set drops duplicates silently, so a name typed twice above would show up here as a size
    // below 63.
    ASSERT_EQ(all_names.size(), 63U);
    std::set<std::string_view> seen;
    for (const auto& entry : command_table()) {
        EXPECT_TRUE(all_names.contains(entry.name)) << entry.name;
        EXPECT_TRUE(seen.insert(entry.name).second) << "listed twice: " << entry.name;
        EXPECT_NE(entry.wrapper, nullptr) << entry.name;
        // Compares addresses, not contents: the lookup must return the table's own element. The
        // loop variable has to stay a reference for this to hold.
        EXPECT_EQ(find_command(entry.name), &entry);
    }
}

TEST(Dispatcher, WindowsCallOnlyTheirCommands) {
    struct Case {
        std::string command;
        std::string window;
        bool allowed;
    };
    // "Main" and the empty label show that window names are matched exactly and that a call
    // without a label gets no rights.
    const Case cases[] = {
        {"common_repair_dns", "main", true},
        {"common_repair_dns", "loading", false},
        {"common_repair_dns", "float-controller", false},
        {"common_repair_dns", "s-payment", false},
        {"common_repair_dns", "customService", false},
        {"common_repair_dns", "Main", false},
        {"common_repair_dns", "", false},
        {"common_app_exit", "customService", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " from " + c.window);
        const auto reply = call(c.command, Json::object(), c.window);
        if (c.allowed) {
            EXPECT_TRUE(reply.ok);
        } else {
            EXPECT_FALSE(reply.ok);
            EXPECT_EQ(reply.value, Json(not_allowed_text(c.command, c.window)));
        }
    }
}

TEST(Dispatcher, CommandsWithoutPageArgumentsIgnoreWhatThePageSends) {
    // Three of the five argument values are not objects at all, so a wrapper that looked up a key
    // before running would fail on them.
    for (const char* args : {R"({})", R"({"params": 1, "appHandle": "x"})", R"(null)", R"([1, 2])", R"("text")"}) {
        for (const char* name : {"common_repair_network", "common_repair_dns", "common_app_relaunch"}) {
            SCOPED_TRACE(std::string(name) + " " + args);
            const auto reply = call(name, Json::parse(args));
            EXPECT_TRUE(reply.ok);
            EXPECT_EQ(reply.value.dump(), success_reply.dump());
        }
    }
}

TEST(Dispatcher, OverlappingCallsEachGetTheirAnswer) {
    // Every capture has its own state, so an answer delivered to the wrong call leaves another one
    // waiting until its timeout.
    std::vector<ReplyCapture> captures(16);
    // All sixteen calls are sent before the first wait; waiting inside this loop would run them
    // one by one and test no overlap.
    for (auto& capture : captures) {
        invoke_handler(shell::CommandCall{"common_repair_network", Json::object(), "main", "https://page.test"},
                       capture.fn());
    }
    for (auto& capture : captures) {
        const auto reply = capture.wait();
        ASSERT_TRUE(reply.has_value());
        EXPECT_TRUE(reply->ok);
    }
    // Counted after all calls have been answered, which gives a second answer to an early call
    // time to show.
    for (auto& capture : captures) EXPECT_EQ(capture.count(), 1U);
}

}  // namespace
}  // namespace plovin::commands
