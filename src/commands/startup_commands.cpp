/*
 * Reports the loading page's completion to the controller, with the built-in host selection, and
 * answers with its result unless the program is ending.
 */
#include "commands/startup_commands.hpp"

#include "controller/common/loading.hpp"

namespace plovin::commands {

runtime::Async<void> wrap_common_loading_load_complete(Invocation call) {
    auto app = arg_app(call);
    auto result = co_await controller::common::common_loading_load_complete(
        std::move(app), services::host::builtin_host_selection());
    // Without forget(), run_command would find the call unanswered and reject it.
    if (!result) {
        call.reply.forget();  // the program is ending
        co_return;
    }
    call.reply.answer(std::move(*result));
}

}  // namespace plovin::commands
