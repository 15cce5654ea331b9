/*
 * Runs both queue-completed commands through one coroutine that differs only in the body it is
 * given: `params` is read, the body is awaited, and its result or error text becomes the reply.
 */
#include "commands/queue_completed_commands.hpp"

#include "controller/cloud_game/queue_completed.hpp"
#include "controller/share_game/queue_completed.hpp"

namespace plovin::commands {

namespace {

using Body = runtime::Async<std::expected<tools::InvokeResult, std::string>> (*)(
    Json, services::app::AppHandle, services::notification::PictureDownloadOptions);

runtime::Async<void> wrap_queue_completed(Invocation call, Body body) {
    auto params = arg_json(call, "params");
    if (!params) {
        call.reply.reject(Json(params.error()));
        co_return;
    }
    auto app = arg_app(call);
    // Page input reaches the body only through `params`; the empty braces leave the picture
    // download options at their defaults.
    auto run = body(std::move(*params), std::move(app), {});
    auto result = co_await std::move(run);
    call.reply.answer_outcome(std::move(result));
}

}  // namespace

runtime::Async<void> wrap_share_game_queue_completioned(Invocation call) {
    return wrap_queue_completed(std::move(call), &controller::share_game::share_game_queue_completioned);
}

runtime::Async<void> wrap_cloud_game_queue_completioned(Invocation call) {
    return wrap_queue_completed(std::move(call), &controller::cloud_game::cloud_game_queue_completioned);
}

}  // namespace plovin::commands
