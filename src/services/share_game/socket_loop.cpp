/*
 * Takes the bridge server's messages one at a time and gives the slow work to spawned tasks, so
 * the delays behind a status text do not hold up the next message. Binary payloads are decoded
 * into status texts for share_game_notify_steps, pings are answered through the sender that came
 * with them, and closes are only traced.
 */
#include "services/share_game/socket_loop.hpp"

#include "runtime/log.hpp"
#include "services/share_game/messages.hpp"

namespace plovin::services::share_game {

namespace {

constexpr std::string_view target = "Plovin::services::share_game";

void trace_message(const char* kind, const std::string& msg) {
    if (!log::enabled(log::Level::trace, target)) return;
    LOG_TRACE_F(target, (log::Fields{{"msg_type", kind}, {"msg", msg}}), "");
}

}  // namespace

runtime::Async<void> share_game_pong_reply(runtime::Sender<tools::WsMessage> reply) {
    auto send = reply.send(tools::WsMessage::pong());
    (void)co_await std::move(send);
}

runtime::Async<void> share_game_socket_loop(app::AppHandle app, runtime::Receiver<bridge::BridgeIncoming> rx,
                                            RunStepOptions options) {
    for (;;) {
        auto item = co_await rx.recv();
        if (!item) co_return;
        switch (item->message.kind) {
            case tools::WsMessage::Kind::binary: {
                const std::string& payload = item->message.data;
                auto status = share_game_read_status(payload);
                if (status) LOG_INFO(target, "receive by share game: {}", status->text);
                const bool hand_on = status && share_game_hands_on(*status);
                // Traces the raw bytes of payloads that are unreadable or handed on; a readable
                // status that stays here leaves just the info line.
                if (!status || hand_on) trace_message("Binary", share_game_byte_list(payload));
                // The text is moved out, so status must not be read after this; options is copied
                // because later messages need it.
                if (hand_on) runtime::spawn(share_game_notify_steps(app, std::move(status->text), options));
                break;
            }
            case tools::WsMessage::Kind::ping:
                runtime::spawn(share_game_pong_reply(std::move(item->reply)));
                break;
            case tools::WsMessage::Kind::close:
                trace_message("Close", share_game_close_text(item->message));
                break;
            default:
                break;
        }
    }
}

}  // namespace plovin::services::share_game
