/*
 * Routes each status text of the service by its numeric code: to a step event, to the message
 * handler or, for "connect", to a spawned watcher as well. The tasks meet only in the shared
 * session. "login success" sets login_state to 2, which the watcher sees at its next poll and
 * reports as step 3, while the handler goes on to step 4, the platform login and state 3. The
 * session lock is held for short checks and updates, not across a delay or the pipe write.
 */
#include "services/share_game/run_steps.hpp"

#include "runtime/log.hpp"
#include "services/bridge/pipe.hpp"
#include "services/share_game/messages.hpp"
#include "services/share_game/session.hpp"
#include "services/share_game/status.hpp"
#include "shell/managed_state.hpp"

namespace plovin::services::share_game {

namespace {

using Json = nlohmann::ordered_json;
constexpr std::string_view target = "Plovin::services::share_game";

// Events go to "main" only; a missing window or a failed emission is ignored.
void emit_main(app::AppHandle& app, const char* event, Json payload) {
    if (!app.shell().has_window("main")) return;
    (void)app.shell().emit("main", event, payload);
}

void emit_step(app::AppHandle& app, unsigned step, unsigned status, const std::string& msg) {
    emit_main(app, kRunStepsEvent, Json{{"step", step}, {"status", status}, {"msg", msg}});
}

// The codes that show step 1 as failed: the path lookups that found nothing, and 10, "failed to
// start game". For example, "failed to find riot path" has code 42 and gives step 1 with status 0.
bool game_path_failure(std::int32_t code) {
    return (code >= 5 && code <= 10) || code == 29 || code == 30 || code == 31 || code == 42;
}

// Minimizes "main" unless it is known to be hidden.
void minimize_main(app::AppHandle& app) {
    auto visible = app.shell().is_visible("main");
    if (visible && !*visible) return;
    (void)app.shell().minimize("main");
}

// Writes the platform login on the cloud-save bridge; the outcome is logged.
runtime::Async<void> write_platform_login(Json request, const std::string& state_name) {
    auto bridge = shell::managed_states().get<bridge::BridgePipe>(state_name);
    if (!bridge) {
        LOG_ERROR(target, "PlatformLogin not sent: {} is not registered", state_name);
        co_return;
    }
    // The pipe's lock is kept until the send has finished, so writers that take this lock follow
    // one another.
    auto pipe = co_await bridge->lock();
    auto send = bridge::send(*pipe, std::move(request));
    auto sent = co_await std::move(send);
    if (!sent) LOG_ERROR_F(target, (log::Fields{{"reason", sent.error()}}), "PlatformLogin 发送失败");
}

}  // namespace

runtime::Async<void> share_game_notify_steps(app::AppHandle app, std::string text, RunStepOptions options) {
    const std::int32_t code = share_game_status_code(text);
    if (game_path_failure(code)) {
        emit_step(app, 1, 0, text);
    } else if (code == 40) {
        emit_step(app, 1, 1, text);
    } else if (code == 41) {
        {
            // The block gives the lock back before the handler runs, because the handler locks the
            // same session again and the watcher needs it for its polls.
            auto session = co_await share_game_session().lock();
            // No login under way: nothing to log in on the platform.
            if (session->login_state == 0) {
                LOG_INFO(target, "login success without a login under way");
                co_return;
            }
            // Set before the handler's delay, so the watcher can report step 3 while the handler
            // still waits to emit step 4.
            session->login_state = 2;
        }
        minimize_main(app);
        auto handle = share_game_message_handler(std::move(app), std::move(text), std::move(options));
        co_await std::move(handle);
    } else if (code == 1000) {
        // Spawned, not awaited: the watcher has to poll while this task waits to emit step 2. It
        // gets copies, since app and options are still used below.
        runtime::spawn(share_game_connect_steps(app, options));
        co_await runtime::sleep_for(options.waits.connect_step_delay);
        emit_step(app, 2, 1, "success");
    } else if (code == 502) {
    } else {
        // Takes the remaining texts, unknown ones (code 99999) included, which the handler passes
        // to the user. "lostconn502" has the empty branch above, so it produces neither a step nor
        // a message.
        auto handle = share_game_message_handler(std::move(app), std::move(text), std::move(options));
        co_await std::move(handle);
    }
}

runtime::Async<void> share_game_connect_steps(app::AppHandle app, RunStepOptions options) {
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        co_await runtime::sleep_for(options.waits.watcher_poll);
        // The guard lives until the end of this pass, so the lock is free again before the next
        // sleep.
        auto session = co_await share_game_session().lock();
        if (session->login_state == 0) co_return;
        // 2 or later: the service has reported its login.
        if (session->login_state >= 2) {
            emit_step(app, 3, 1, "success");
            co_return;
        }
        // Tested after the state, so a login that is reported just before the last poll still
        // counts as a success.
        if (std::chrono::steady_clock::now() - started > options.waits.watcher_limit) {
            emit_step(app, 3, 0, "fail");
            co_return;
        }
    }
}

runtime::Async<void> share_game_message_handler(app::AppHandle app, std::string text, RunStepOptions options) {
    if (text == "platformclosed") co_return;
    if (text != "login success") {
        emit_main(app, kStatusMsgEvent, Json{{"msg", text}});
        co_return;
    }
    co_await runtime::sleep_for(options.waits.login_success_delay);
    emit_step(app, 4, 1, "success");
    std::string order_no;
    std::int64_t platform_type = 0;
    {
        // Copied out so that the session is not locked during the pipe write.
        auto session = co_await share_game_session().lock();
        order_no = session->order_no;
        platform_type = session->platform_type;
    }
    auto write = write_platform_login(share_game_platform_login(order_no, platform_type), options.cloud_save_bridge_state);
    co_await std::move(write);
    auto session = co_await share_game_session().lock();
    // A stop or a newer login meanwhile keeps its own state.
    if (session->login_state == 2) session->login_state = 3;
}

}  // namespace plovin::services::share_game
