/*
 * Runs command wrappers and settles their calls. run_command awaits the wrapper, which reads its
 * arguments through the arg_ functions and answers through Reply; copies of a Reply share one
 * State, whose mutex-guarded `done` flag lets the first answer through. Calls left open are
 * rejected by run_command or, failing that, by the State destructor. During exit, reply functions
 * move to a process-wide list instead of being called.
 */
#include "commands/wrappers.hpp"

#include "runtime/log.hpp"
#include "services/app/exit.hpp"

#include <limits>
#include <vector>

namespace plovin::commands {

namespace {

constexpr const char* log_target = "Plovin::commands::wrappers";

// The pointer refers into call.args and is valid only while the call is. Arguments that are not an
// object give nullptr, so each key then reads as missing.
const Json* find_arg(const Invocation& call, std::string_view key) {
    if (!call.args.is_object()) return nullptr;
    auto it = call.args.find(key);
    return it == call.args.end() ? nullptr : &*it;
}

std::string missing_text(const Invocation& call, std::string_view key) {
    return fmt::format("command {} missing argument {}", call.command, key);
}

std::string kind_text(const Invocation& call, std::string_view key, std::string_view kind) {
    return fmt::format("command {} argument {} must be {}", call.command, key, kind);
}

struct HeldReplies {
    std::mutex mutex;
    std::vector<shell::ReplyFn> fns;
};

// Never destroyed: held calls stay unanswered until the process is gone.
HeldReplies& held_replies() {
    static auto* held = new HeldReplies;
    return *held;
}

}  // namespace

void hold_unanswered(shell::ReplyFn fn) {
    if (!fn) return;
    auto& held = held_replies();
    std::lock_guard lock(held.mutex);
    held.fns.push_back(std::move(fn));
}

// Swapping the list out lets the functions be destroyed after the lock is released; a destructor
// that came back to hold_unanswered would otherwise block on the same mutex.
void release_unanswered() {
    std::vector<shell::ReplyFn> fns;
    auto& held = held_replies();
    {
        std::lock_guard lock(held.mutex);
        fns.swap(held.fns);
    }
}

// Runs when the last copy of the Reply is gone, so no other holder can race on the fields and the
// mutex is not taken.
Reply::State::~State() {
    if (done || !fn) return;
    if (services::app::app_exiting()) {
        hold_unanswered(std::move(fn));
        return;
    }
    LOG_ERROR(log_target, "command {} dropped without an answer", command);
    fn(shell::CommandReply{false, Json(unanswered_text(command))});
}

Reply::Reply(std::string command, shell::ReplyFn fn) : state_(std::make_shared<State>()) {
    state_->command = std::move(command);
    state_->fn = std::move(fn);
}

// `done` is set and the function taken in one locked step, so of two concurrent answers only one
// gets through. The function is called after unlocking, which lets it use this Reply again without
// deadlock.
void Reply::send(shell::CommandReply reply) {
    shell::ReplyFn fn;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->done) return;
        state_->done = true;
        fn = std::move(state_->fn);
    }
    if (services::app::app_exiting()) {
        hold_unanswered(std::move(fn));
        return;
    }
    if (fn) fn(std::move(reply));
}

void Reply::resolve(Json value) { send({true, std::move(value)}); }
void Reply::reject(Json value) { send({false, std::move(value)}); }
void Reply::answer(tools::CommandOutcome outcome) { send(tools::invoke_result_to_response(std::move(outcome))); }

void Reply::answer_outcome(std::expected<tools::InvokeResult, std::string> outcome) {
    if (outcome) {
        answer(tools::CommandOutcome(std::move(*outcome)));
    } else {
        reject(Json(std::move(outcome.error())));
    }
}

void Reply::answer_text(std::expected<std::string, std::string> outcome) {
    if (outcome) {
        resolve(Json(std::move(*outcome)));
    } else {
        reject(Json(std::move(outcome.error())));
    }
}

// Marks the call done without sending, so run_command does not reject it and later answers are
// dropped.
void Reply::forget() {
    shell::ReplyFn fn;
    {
        std::lock_guard lock(state_->mutex);
        state_->done = true;
        fn = std::move(state_->fn);
    }
    hold_unanswered(std::move(fn));
}

bool Reply::answered() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
}

std::string unanswered_text(std::string_view command) { return fmt::format("command {} failed", command); }

std::string missing_state_text(std::string_view state, std::string_view command) {
    return fmt::format("state {} needed by command {} is not ready", state, command);
}

std::expected<Json, std::string> arg_json(const Invocation& call, std::string_view key) {
    const Json* value = find_arg(call, key);
    if (value == nullptr) return std::unexpected(missing_text(call, key));
    return *value;
}

std::expected<std::int32_t, std::string> arg_i32(const Invocation& call, std::string_view key) {
    const Json* value = find_arg(call, key);
    if (value == nullptr) return std::unexpected(missing_text(call, key));
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    // Tested first because is_number_integer is also true for unsigned values. 2147483647 is
    // accepted and 2147483648 falls through to the error; -5 takes the signed branch, and 3.0 is a
    // float and matches neither.
    if (value->is_number_unsigned()) {
        const auto v = value->get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(hi)) return static_cast<std::int32_t>(v);
    } else if (value->is_number_integer()) {
        const auto v = value->get<std::int64_t>();
        if (v >= lo && v <= hi) return static_cast<std::int32_t>(v);
    }
    return std::unexpected(kind_text(call, key, "a 32-bit integer"));
}

std::expected<std::string, std::string> arg_text(const Invocation& call, std::string_view key) {
    const Json* value = find_arg(call, key);
    if (value == nullptr) return std::unexpected(missing_text(call, key));
    if (!value->is_string()) return std::unexpected(kind_text(call, key, "a string"));
    return value->get<std::string>();
}

services::app::AppHandle arg_app(const Invocation& call) { return services::app::AppHandle{call.window}; }

runtime::Async<void> run_command(Wrapper wrapper, Invocation call) {
    // Copied before `call` is moved away: the copy keeps State alive, so its destructor cannot
    // reject first, and it shows whether the wrapper answered.
    Reply reply = call.reply;
    const std::string command = call.command;
    std::string failure;
    try {
        co_await wrapper(std::move(call));
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown failure";
    }
    // A failure text that arrives after an answer is still logged, while the rejection below is
    // then dropped because `done` is already set.
    if (!failure.empty() || !reply.answered()) {
        if (failure.empty()) failure = "ended without an answer";
        LOG_ERROR_F(log_target, (log::Fields{{"command", command}, {"error", failure}}), "command failed");
        reply.reject(Json(unanswered_text(command)));
    }
}

}  // namespace plovin::commands
