/*
 * Turns page requests for the auxiliary windows into window controller calls, rejecting a call
 * whose argument is absent or, for `url`, not a string.
 */
#include "commands/window_commands.hpp"

#include "controller/window/window.hpp"

namespace plovin::commands {

namespace {

// Both bodies return the same result type; its error becomes a JSON rejection value and its
// success is unwrapped.
tools::CommandOutcome outcome(controller::window::BodyResult result) {
    if (!result) return std::unexpected(Json(std::move(result.error())));
    return std::move(*result);
}

}  // namespace

runtime::Async<void> wrap_generator_s_payment_url(Invocation call) {
    auto params = arg_json(call, "params");
    if (!params) {
        call.reply.reject(Json(params.error()));
        co_return;
    }
    auto app = arg_app(call);
    auto result = co_await controller::window::generator_s_payment_url(std::move(*params), std::move(app));
    call.reply.answer(outcome(std::move(result)));
}

runtime::Async<void> wrap_open_custom_window(Invocation call) {
    // Only presence and kind are checked here: an empty string passes, while a number is rejected
    // with a text saying that url must be a string.
    auto url = arg_text(call, "url");
    if (!url) {
        call.reply.reject(Json(url.error()));
        co_return;
    }
    auto app = arg_app(call);
    auto result = co_await controller::window::open_custom_window(std::move(*url), std::move(app));
    call.reply.answer(outcome(std::move(result)));
}

}  // namespace plovin::commands
