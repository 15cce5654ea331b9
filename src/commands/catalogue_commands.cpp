/*
 * Connects two catalogue commands to their controller bodies: each wrapper gathers its arguments,
 * awaits the body and answers the page through outcome, which turns an error text into a JSON
 * rejection.
 */
#include "commands/catalogue_commands.hpp"

#include "controller/vund/catalogue.hpp"

namespace plovin::commands {

namespace ctl = controller::vund;

namespace {

// An error text of a body rejects the call.
tools::CommandOutcome outcome(ctl::CatalogueResult result) {
    if (!result) return std::unexpected(Json(std::move(result.error())));
    return std::move(*result);
}

}  // namespace

runtime::Async<void> wrap_vund_get_title_list(Invocation call) {
    auto app = arg_app(call);
    auto result = co_await ctl::vund_get_title_list(std::move(app));
    call.reply.answer(outcome(std::move(result)));
}

runtime::Async<void> wrap_vund_get_game_detail(Invocation call) {
    // A missing or unusable gameId rejects the call here, before the body is started.
    auto game_id = arg_i32(call, "gameId");
    if (!game_id) {
        call.reply.reject(Json(game_id.error()));
        co_return;
    }
    auto app = arg_app(call);
    auto result = co_await ctl::vund_get_game_detail(*game_id, std::move(app));
    call.reply.answer(outcome(std::move(result)));
}

}  // namespace plovin::commands
