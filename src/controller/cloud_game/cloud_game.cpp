/*
 * Starts, messages and ends the browser that shows the cloud-game page. A start finds the browser,
 * brings up the message server if none is running, launches the browser on a URL built with the
 * server's port and, for a new server, waits for the page's first message. The shared record
 * behind State's lock holds the server port, client sender and browser process, which the send and
 * stop functions rely on.
 */
#include "controller/cloud_game/cloud_game.hpp"

#include "platform/browser.hpp"
#include "runtime/log.hpp"
#include "runtime/retry.hpp"
#include "services/app/exit.hpp"
#include "services/cloud_game/browser.hpp"
#include "services/plugins/download.hpp"
#include "static_config/app.hpp"
#include "tools/path.hpp"
#include "tools/process.hpp"

#include <filesystem>

namespace plovin::controller::cloud_game {

namespace {

constexpr const char* kLogTarget = "Plovin::controller::cloud_game";

tools::InvokeResult status_reply(int status) { return tools::InvokeResult::ok(Json{{"status", status}}, "成功"); }

}  // namespace

runtime::Async<BodyResult> start_cloud_game_by_chrome(Json params, services::app::AppHandle app, State state,
                                                      CloudGameOptions options) {
    auto cloud_url = services::cloud_game::checked_cloud_url(params);
    if (!cloud_url) co_return std::unexpected(cloud_url.error());
    // The lookup reads folders, shortcuts and the process table: on the blocking pool.
    auto find = runtime::spawn_blocking(
        [find_browser = options.find_browser] { return find_browser ? find_browser() : platform::find_chrome_path(); });
    auto browser = co_await std::move(find);
    // Having no browser is a resolved call with status 0; a refused URL, a failed folder lookup or
    // a server failure rejects the call instead.
    if (!browser || browser->empty()) co_return status_reply(0);

    // The forwarder offers true on the page's first message, the watcher
    // false when the browser ends first.
    std::optional<runtime::Receiver<bool>> first_message;
    std::optional<runtime::Sender<bool>> browser_ended;
    std::string profile;
    std::uint16_t port = 0;
    {
        // Held across the server start, so two overlapping calls cannot both see is_exec false and
        // start two servers.
        auto record = co_await state->lock();
        auto folder = services::plugins::plugin_zip_path(*record, tools::plugins_dir(static_config::app_paths()));
        if (!folder) co_return std::unexpected(folder.error());
        profile = *folder + "/user_data";
        // A quote would end the quoted argument it stands in.
        if (profile.find('"') != std::string::npos || browser->find('"') != std::string::npos) {
            LOG_WARN(kLogTarget, "a quote in the browser or profile path: not started");
            co_return status_reply(0);
        }
        if (!tools::path_exists(profile)) (void)tools::ensure_dir(profile);
        // A server already running is reused: both optionals stay empty and the wait for a first
        // message is skipped.
        if (!record->is_exec) {
            auto signal = runtime::make_channel<bool>(1);
            runtime::Sender<bool> to_forwarder = signal.first;
            auto started = co_await services::cloud_game::cloud_game_server_start(
                state, record->host, record->port, app, std::move(to_forwarder), options.server);
            if (!started) {
                LOG_ERROR(kLogTarget, "{}", started.error());
                co_return std::unexpected(std::string(server_start_failed_text));
            }
            // The port the server start returns, not the one asked for, goes into the page URL.
            record->port = *started;
            first_message.emplace(std::move(signal.second));
            browser_ended.emplace(std::move(signal.first));
        }
        record->is_exec = true;
        auto origin = services::cloud_game::url_origin(*cloud_url);
        if (origin && std::ranges::find(record->page_origins, *origin) == record->page_origins.end())
            record->page_origins.push_back(*origin);
        port = record->port;
    }

    const std::string url = services::cloud_game::cloud_game_page_url(*cloud_url, port);
    const std::string line = services::cloud_game::cloud_game_command_line(*browser, profile, url);
    // The line is parsed back and compared with the intended arguments, so a character that shifts
    // an argument boundary stops the launch.
    if (tools::split_command_line(line) != services::cloud_game::cloud_game_arguments(*browser, profile, url)) {
        LOG_WARN(kLogTarget, "the browser's command line does not split into its three arguments: not started");
        co_return status_reply(0);
    }
    const std::string dir = std::filesystem::path(*browser).parent_path().string();
    auto created = co_await tools::easy_create_process(line, dir, false);
    if (!created) co_return status_reply(0);
    // Whichever way the program ends, its browsers end with it.
    services::app::end_on_exit(created->h_process);

    runtime::spawn(services::cloud_game::cloud_game_process_watcher(app, created->h_process, std::move(browser_ended)));
    if (first_message) {
        auto wait = runtime::with_timeout(options.first_message_timeout, first_message->recv());
        auto got = co_await std::move(wait);
        first_message.reset();
        // A browser that ended, or whose page said nothing in time, did not start.
        if (!got || !*got || !**got) {
            if (!got) {
                LOG_WARN(kLogTarget, "the cloud-game page sent nothing within {} ms: its browser is ended",
                         options.first_message_timeout.count());
            } else {
                LOG_WARN(kLogTarget, "the cloud-game browser ended before its page sent anything");
            }
            if (created->h_process) (void)created->h_process->kill();
            co_return status_reply(0);
        }
    }
    {
        // Locked anew because the wait ran unlocked, leaving the record free for other calls; only
        // a browser that got this far is stored for stopping.
        auto record = co_await state->lock();
        record->process = std::make_shared<tools::EasyProcessInfo>(std::move(*created));
    }
    co_return status_reply(1);
}

runtime::Async<tools::InvokeResult> send_msg_cloud_game(Json params, services::app::AppHandle, State state,
                                                        CloudGameOptions options) {
    std::optional<runtime::Sender<tools::WsMessage>> sender;
    {
        auto record = co_await state->lock();
        // The sender is copied out so that a slow page does not hold the record's lock for up to
        // send_timeout.
        sender = record->client_sender;
    }
    if (sender) {
        // The replace handler writes invalid UTF-8 as the replacement character, where the default
        // handler would throw.
        auto text = params.dump(-1, ' ', false, Json::error_handler_t::replace);
        auto sent = co_await runtime::with_timeout(options.send_timeout, sender->send(tools::WsMessage::text(std::move(text))));
        if (!sent) LOG_WARN(kLogTarget, "the cloud-game page took no message within {} ms: dropped", options.send_timeout.count());
    }
    co_return status_reply(1);
}

runtime::Async<tools::InvokeResult> stop_cloud_game(services::app::AppHandle, State state) {
    auto record = co_await state->lock();
    // Killing and clearing happen under one lock; a second stop finds no process and still replies
    // with status 1.
    if (record->process && record->process->h_process) (void)record->process->h_process->kill();
    record->process.reset();
    co_return status_reply(1);
}

// Does nothing for an empty State; otherwise it ends the browser and leaves the record's entry in
// place.
runtime::Async<void> cloud_game_exit_stop(State state) {
    if (!state) co_return;
    auto record = co_await state->lock();
    if (record->process && record->process->h_process) (void)record->process->h_process->kill();
}

}  // namespace plovin::controller::cloud_game
