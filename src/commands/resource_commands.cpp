/*
 * Passes the page's download and cancel requests to the resource controller and converts what
 * comes back into a reply. Both wrappers need `params` and stop with a rejection when it is
 * absent.
 */
#include "commands/resource_commands.hpp"

#include "controller/resource/resource.hpp"

namespace plovin::commands {

namespace {

// Wraps the controller's error as JSON, the error kind CommandOutcome carries, so that
// Reply::answer turns it into a rejection; a success is unwrapped and passed on.
tools::CommandOutcome outcome(controller::resource::BodyResult result) {
    if (!result) return std::unexpected(Json(std::move(result.error())));
    return std::move(*result);
}

}  // namespace

runtime::Async<void> wrap_resource_download(Invocation call) {
    auto params = arg_json(call, "params");
    if (!params) {
        call.reply.reject(Json(params.error()));
        co_return;
    }
    auto app = arg_app(call);
    auto result = co_await controller::resource::resource_download(std::move(*params), std::move(app));
    call.reply.answer(outcome(std::move(result)));
}

runtime::Async<void> wrap_resource_cancel_download(Invocation call) {
    auto params = arg_json(call, "params");
    if (!params) {
        call.reply.reject(Json(params.error()));
        co_return;
    }
    auto app = arg_app(call);
    auto result = co_await controller::resource::resource_cancel_download(std::move(*params), std::move(app));
    call.reply.answer(outcome(std::move(result)));
}

}  // namespace plovin::commands
