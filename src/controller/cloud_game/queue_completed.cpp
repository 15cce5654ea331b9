/*
 * Hands the queue-completed command to the shared notification flow with the cloud-game set of
 * queue names, and returns that flow's reply or error text unchanged.
 */
#include "controller/cloud_game/queue_completed.hpp"

#include "runtime/log.hpp"

namespace plovin::controller::cloud_game {

runtime::Async<std::expected<tools::InvokeResult, std::string>> cloud_game_queue_completioned(
    Json params, services::app::AppHandle app, services::notification::PictureDownloadOptions options) {
    // The replace handler keeps invalid UTF-8 in `params` from throwing while the span is built;
    // the dump must precede the move below.
    log::Span span("cloud_game_queue_completioned",
                   {{"params", log::Debug{log::bounded_argument(params.dump(-1, ' ', false, Json::error_handler_t::replace))}}});
    auto flow = services::notification::queue_completed_notification(
        std::move(params), std::move(app), services::notification::cloud_game_queue_names, options);
    co_return co_await std::move(flow);
}

}  // namespace plovin::controller::cloud_game
