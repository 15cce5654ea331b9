#include "commands/common_commands.hpp"

#include "controller/common/common.hpp"

namespace plovin::commands {

namespace ctl = controller::common;

runtime::Async<void> wrap_common_app_exit(Invocation call) {
    auto app = arg_app(call);
    co_await ctl::common_app_exit(std::move(app));
    // The program is ending: the page gets no answer.
    call.reply.forget();
}

runtime::Async<void> wrap_common_app_relaunch(Invocation call) {
    auto app = arg_app(call);
    auto result = co_await ctl::common_app_relaunch(std::move(app));
    call.reply.answer(std::move(result));
}

runtime::Async<void> wrap_common_repair_network(Invocation call) {
    auto app = arg_app(call);
    auto result = co_await ctl::common_repair_network(std::move(app));
    call.reply.answer(std::move(result));
}

runtime::Async<void> wrap_common_repair_dns(Invocation call) {
    auto app = arg_app(call);
    auto result = co_await ctl::common_repair_dns(std::move(app));
    call.reply.answer(std::move(result));
}

runtime::Async<void> wrap_common_ui_load_complete(Invocation call) {
    auto app = arg_app(call);
    auto result = co_await ctl::common_ui_load_complete(std::move(app), ctl::real_load_clock());
    call.reply.answer(std::move(result));
}

}  // namespace plovin::commands
