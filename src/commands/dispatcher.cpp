/*
 * Takes each command call from the shell, decides whether it may run, and starts its wrapper as a
 * separate task. One constant table maps command names to wrappers, window rights and whether the
 * call's arguments are read; a second maps window labels to right bits. invoke_handler checks in a
 * fixed order: exit in progress, unknown name, window not allowed. Only a call that passes all
 * three becomes an Invocation, whose Reply carries the answer back later.
 */
#include "commands/dispatcher.hpp"

#include "commands/catalogue_commands.hpp"
#include "commands/cloud_game_commands.hpp"
#include "commands/cloud_save_commands.hpp"
#include "commands/common_commands.hpp"
#include "commands/float_controller_commands.hpp"
#include "commands/install_commands.hpp"
#include "commands/queue_completed_commands.hpp"
#include "commands/resource_commands.hpp"
#include "commands/share_game_commands.hpp"
#include "commands/speed_commands.hpp"
#include "commands/startup_commands.hpp"
#include "commands/trainer_commands.hpp"
#include "commands/window_commands.hpp"
#include "services/app/exit.hpp"
#include "services/window/main_page_watch.hpp"

#include <array>

namespace plovin::commands {

namespace {

// The table grows as the features that own the bodies arrive.
constexpr std::array commands{
    CommandEntry{"set_auto_run", &wrap_set_auto_run},
    CommandEntry{"del_auto_run", &wrap_del_auto_run},
    CommandEntry{"check_auto_run", &wrap_check_auto_run},
    CommandEntry{"restart_computer", &wrap_restart_computer, from_main_only, false},
    CommandEntry{"common_app_exit", &wrap_common_app_exit},
    CommandEntry{"common_app_relaunch", &wrap_common_app_relaunch},
    CommandEntry{"common_repair_network", &wrap_common_repair_network},
    CommandEntry{"common_repair_dns", &wrap_common_repair_dns},
    CommandEntry{"common_loading_load_complete", &wrap_common_loading_load_complete, from_loading},
    CommandEntry{"common_ui_load_complete", &wrap_common_ui_load_complete},
    CommandEntry{"common_explorer_local_file", &wrap_common_explorer_local_file},
    CommandEntry{"common_get_client_config", &wrap_common_get_client_config, from_main_only, false},
    CommandEntry{"common_get_download_path", &wrap_common_get_download_path},
    CommandEntry{"common_set_download_path", &wrap_common_set_download_path},
    // F12 in the loading, payment and customer-service pages.
    CommandEntry{"common_toggle_devtools", &wrap_common_toggle_devtools,
                 from_loading | from_s_payment | from_custom_service},
    CommandEntry{"common_hotkeys_hit", &wrap_common_hotkeys_hit},
    CommandEntry{"vund_start", &wrap_vund_start},
    CommandEntry{"vund_stop", &wrap_vund_stop},
    CommandEntry{"vund_check_anticheat", &wrap_vund_check_anticheat},
    CommandEntry{"vund_get_game_process_info", &wrap_vund_get_game_process_info},
    CommandEntry{"vund_get_process_list", &wrap_vund_get_process_list},
    CommandEntry{"vund_send_command", &wrap_vund_send_command},
    CommandEntry{"vund_check_process_list", &wrap_vund_check_process_list},
    CommandEntry{"vund_get_title_list", &wrap_vund_get_title_list},
    CommandEntry{"vund_get_game_detail", &wrap_vund_get_game_detail},
    CommandEntry{"common_set_platform_path", &wrap_common_set_platform_path},
    CommandEntry{"resource_download", &wrap_resource_download},
    CommandEntry{"resource_cancel_download", &wrap_resource_cancel_download},
    CommandEntry{"vund_get_platform_install_status", &wrap_vund_get_platform_install_status},
    CommandEntry{"vund_get_game_install_status", &wrap_vund_get_game_install_status},
    CommandEntry{"generator_s_payment_url", &wrap_generator_s_payment_url},
    CommandEntry{"open_custom_window", &wrap_open_custom_window},
    CommandEntry{"speed_get_all_area_list", &wrap_speed_get_all_area_list},
    CommandEntry{"speed_get_all_node_list", &wrap_speed_get_all_node_list},
    CommandEntry{"speed_start", &wrap_speed_start},
    CommandEntry{"speed_stop", &wrap_speed_stop, from_main_only, false},
    CommandEntry{"float_controller_window_open", &wrap_float_controller_window_open},
    CommandEntry{"float_controller_window_close", &wrap_float_controller_window_close},
    CommandEntry{"float_controller_window_ui_load_complete", &wrap_float_controller_window_ui_load_complete,
                 from_float_controller, false},
    CommandEntry{"float_controller_page_blur", &wrap_float_controller_page_blur, from_float_controller},
    CommandEntry{"float_controller_cheatsvalue_change", &wrap_float_controller_cheatsvalue_change,
                 from_float_controller},
    CommandEntry{"float_controller_client_notify_running_info", &wrap_float_controller_client_notify_running_info},
    CommandEntry{"cloud_save_get_local_archives_list", &wrap_cloud_save_command},
    CommandEntry{"cloud_save_apply_local_archives", &wrap_cloud_save_command},
    CommandEntry{"cloud_save_apply_cloud_archives", &wrap_cloud_save_command},
    CommandEntry{"cloud_save_archives_clash_select", &wrap_cloud_save_command},
    CommandEntry{"cloud_save_before_start_game", &wrap_cloud_save_command},
    CommandEntry{"cloud_save_delete_local_archives", &wrap_cloud_save_command},
    CommandEntry{"cloud_save_delete_local_cloud_archives", &wrap_cloud_save_command},
    CommandEntry{"cloud_save_archives_rename", &wrap_cloud_save_command},
    CommandEntry{"cloud_save_save_local_archives", &wrap_cloud_save_command},
    CommandEntry{"cloud_save_upload_cloud_archives", &wrap_cloud_save_command},
    CommandEntry{"cloud_save_get_downloaded_archives_list", &wrap_cloud_save_command},
    CommandEntry{"cloud_save_download_cloud_archives", &wrap_cloud_save_command},
    CommandEntry{"cloud_save_archives_handle_try", &wrap_cloud_save_command},
    CommandEntry{"share_game_login_game", &wrap_share_game_login_game},
    CommandEntry{"share_game_stop_game", &wrap_share_game_stop_game},
    CommandEntry{"share_game_check_login_game_env", &wrap_share_game_check_login_game_env, from_main_only, false},
    CommandEntry{"share_game_queue_completioned", &wrap_share_game_queue_completioned},
    CommandEntry{"start_cloud_game_by_chrome", &wrap_start_cloud_game_by_chrome},
    CommandEntry{"send_msg_cloud_game", &wrap_send_msg_cloud_game},
    CommandEntry{"stop_cloud_game", &wrap_stop_cloud_game, from_main_only, false},
    CommandEntry{"cloud_game_queue_completioned", &wrap_cloud_game_queue_completioned},
};

// Ties a window label to the bit that stands for it in CommandEntry::rights. A command open to
// several windows joins their bits with |, as common_toggle_devtools does.
struct WindowRightName {
    std::string_view window;
    unsigned right;
};
// Window "main" is missing on purpose of the lookup: window_may_call admits it before reading this
// list. A new window that should call commands needs a row here as well as its bit in the table
// entries.
constexpr std::array window_rights{
    WindowRightName{"loading", from_loading},
    WindowRightName{"float-controller", from_float_controller},
    WindowRightName{"s-payment", from_s_payment},
    WindowRightName{"customService", from_custom_service},
};

}  // namespace

// The view stays valid for the whole run, since the table is a constant with static storage.
std::span<const CommandEntry> command_table() { return commands; }

// Compares names exactly, case included, from the top of the table; with two entries of the same
// name the first would win. The pointer leads into the constant table, so callers may keep it and
// must not free it.
const CommandEntry* find_command(std::string_view name) {
    for (const auto& entry : commands) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

bool window_may_call(const CommandEntry& entry, std::string_view window) {
    // Decided before the rights are looked at, so "main" may also call entries meant for another
    // window, such as float_controller_page_blur.
    if (window == "main") return true;
    for (const auto& w : window_rights) {
        // One shared bit is enough. For common_toggle_devtools called from "s-payment", the entry
        // holds from_s_payment among its three bits, so the result is nonzero and the call is
        // allowed.
        if (w.window == window) return (entry.rights & w.right) != 0;
    }
    // A label in neither place is refused for every command, so a forgotten row in window_rights
    // shuts a window out instead of letting it in.
    return false;
}

// Uses the same test as invoke_handler, so the list can't differ from what is really accepted.
// Names come in table order: "main" gets the whole table, an unknown label an empty list.
std::vector<std::string> commands_for_window(std::string_view window) {
    std::vector<std::string> names;
    for (const auto& entry : commands)
        if (window_may_call(entry, window)) names.emplace_back(entry.name);
    return names;
}

// For the name "abc" the page reads "command abc not found".
std::string not_found_text(std::string_view name) { return "command " + std::string(name) + " not found"; }

// Names both sides of the refusal, for example "command speed_stop not allowed from window
// loading".
std::string not_allowed_text(std::string_view name, std::string_view window) {
    return "command " + std::string(name) + " not allowed from window " + std::string(window);
}

// Refusals are answered at once on the calling thread; an accepted command is answered by its
// task. The reply function is moved exactly once, to the holder of unanswered calls or into the
// Invocation, and is otherwise called here.
void invoke_handler(shell::CommandCall call, shell::ReplyFn reply) {
    // Any call, answered or refused, shows that window "main"'s page runs.
    if (call.window == "main") services::window::main_page_called();
    // A call that arrives while the program is exiting is never answered.
    if (services::app::app_exiting()) {
        // The reply is handed over, not called. This comes before the name lookup, so during the
        // exit even an unknown command gets no error.
        hold_unanswered(std::move(reply));
        return;
    }
    // Looked up before the window is checked: an unknown name is reported as not found whichever
    // window sent it.
    const CommandEntry* entry = find_command(call.name);
    if (entry == nullptr) {
        reply(shell::CommandReply{false, Json(not_found_text(call.name))});
        return;
    }
    if (!window_may_call(*entry, call.window)) {
        reply(shell::CommandReply{false, Json(not_allowed_text(call.name, call.window))});
        return;
    }
    // The name travels with the call because the cloud_save entries share one wrapper, which
    // passes it on to tell them apart. Arguments and window start out empty.
    Invocation invocation{call.name, {}, {}, Reply(call.name, std::move(reply))};
    // With the flag off, as for stop_cloud_game, both stay empty even if the page sent arguments.
    // A wrapper that begins to read an argument therefore needs the flag on in its entry.
    if (entry->reads_call) {
        invocation.args = std::move(call.args);
        invocation.window = std::move(call.window);
    }
    // Spawned, not awaited, so a slow command doesn't hold up the shell. The invocation is moved
    // in because the call's own data ends with this function.
    runtime::spawn(run_command(entry->wrapper, std::move(invocation)));
}

}  // namespace plovin::commands
