/*
 * Adapts the general commands (exit, relaunch, repairs, load report, settings, auto-start,
 * restart) to their controller bodies. A wrapper takes its arguments from the call, rejects on a
 * bad one before any work starts, then runs the body and answers. Bodies that return a BodyResult
 * go through outcome, so that an error text becomes a rejection; the other results are handed to
 * the reply directly.
 */
#include "commands/common_commands.hpp"

#include "controller/common/auto_run.hpp"
#include "controller/common/common.hpp"

namespace plovin::commands {

namespace ctl = controller::common;

runtime::Async<void> wrap_common_app_exit(Invocation call) {
    auto app = arg_app(call);
    // The program is ending: the page gets no answer, whenever the exit
    // stops this task.
    call.reply.forget();
    // The reply has to be given up before this await, since the task may not get past it.
    co_await ctl::common_app_exit(std::move(app));
}

// Unlike the exit above, this keeps its reply and answers with the body's result once the body
// returns.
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
    // The clock is passed in as an argument, so the body can be run with a different one.
    auto result = co_await ctl::common_ui_load_complete(std::move(app), ctl::real_load_clock());
    call.reply.answer(std::move(result));
}

namespace {

// An error text of a body rejects the call.
tools::CommandOutcome outcome(ctl::BodyResult result) {
    // The error is wrapped as JSON because that is the form a rejected CommandOutcome carries; a
    // value passes through unchanged.
    if (!result) return std::unexpected(Json(std::move(result.error())));
    return std::move(*result);
}

}  // namespace

runtime::Async<void> wrap_common_explorer_local_file(Invocation call) {
    // "params" is checked only for being obtainable here; what it must contain is left to the
    // body.
    auto params = arg_json(call, "params");
    if (!params) {
        call.reply.reject(Json(params.error()));
        co_return;
    }
    auto result = co_await ctl::common_explorer_local_file(std::move(*params));
    call.reply.answer(outcome(std::move(result)));
}

runtime::Async<void> wrap_common_get_client_config(Invocation call) {
    // Takes nothing from the call, which is why its table entry can switch off reads_call.
    auto result = co_await ctl::common_get_client_config();
    call.reply.answer(std::move(result));
}

// The application handle is taken before `params` here.
runtime::Async<void> wrap_common_toggle_devtools(Invocation call) {
    auto app = arg_app(call);
    // If this fails, the handle already taken is simply dropped with the coroutine.
    auto params = arg_json(call, "params");
    if (!params) {
        call.reply.reject(Json(params.error()));
        co_return;
    }
    auto result = co_await ctl::common_toggle_devtools(std::move(app), std::move(*params));
    call.reply.answer(outcome(std::move(result)));
}

runtime::Async<void> wrap_common_get_download_path(Invocation call) {
    auto app = arg_app(call);
    auto result = co_await ctl::common_get_download_path(std::move(app));
    call.reply.answer(std::move(result));
}

runtime::Async<void> wrap_common_set_download_path(Invocation call) {
    auto params = arg_json(call, "params");
    // The path change is not attempted on a bad argument: the page gets the error text and the
    // body never runs.
    if (!params) {
        call.reply.reject(Json(params.error()));
        co_return;
    }
    auto app = arg_app(call);
    auto result = co_await ctl::common_set_download_path(std::move(*params), std::move(app));
    call.reply.answer(outcome(std::move(result)));
}

runtime::Async<void> wrap_common_hotkeys_hit(Invocation call) {
    auto params = arg_json(call, "params");
    if (!params) {
        call.reply.reject(Json(params.error()));
        co_return;
    }
    auto result = co_await ctl::common_hotkeys_hit(std::move(*params));
    // This result doesn't pass through outcome, unlike that of the other wrappers here that take
    // "params".
    call.reply.answer(std::move(result));
}

runtime::Async<void> wrap_common_set_platform_path(Invocation call) {
    auto params = arg_json(call, "params");
    if (!params) {
        call.reply.reject(Json(params.error()));
        co_return;
    }
    auto body = ctl::common_set_platform_path(std::move(*params));
    auto result = co_await std::move(body);
    call.reply.answer(outcome(std::move(result)));
}

runtime::Async<void> wrap_set_auto_run(Invocation call) {
    // The body is an ordinary call that finishes before the answer is given; nothing is awaited.
    call.reply.answer_text(ctl::set_auto_run());
    // Without a co_return the function would not be a coroutine and would have to return an Async
    // object itself. The same holds for the next two wrappers.
    co_return;
}

runtime::Async<void> wrap_del_auto_run(Invocation call) {
    call.reply.answer_text(ctl::del_auto_run());
    co_return;
}

runtime::Async<void> wrap_check_auto_run(Invocation call) {
    call.reply.answer_text(ctl::check_auto_run());
    co_return;
}

runtime::Async<void> wrap_restart_computer(Invocation call) {
    // Awaited, unlike the three auto-start bodies, though the answer is given as text in the same
    // way.
    auto result = co_await ctl::restart_computer();
    call.reply.answer_text(std::move(result));
}

}  // namespace plovin::commands
