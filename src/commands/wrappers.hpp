// The frame every command wrapper follows: argument extraction with kind
// checks, managed-state lookup and the call's single answer.
#pragma once

#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "shell/managed_state.hpp"
#include "shell/shell.hpp"
#include "tools/invoke_result.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace plovin::commands {

using Json = nlohmann::ordered_json;

// The reply handle of one call. The first answer goes to the page; later
// ones are dropped. A call that ends without an answer (its body threw or
// its task was dropped) is rejected with `unanswered_text(command)`. Once
// the program is exiting (services::app::app_exiting) nothing is sent: the
// call is held unanswered instead.
class Reply {
public:
    Reply(std::string command, shell::ReplyFn fn);

    void resolve(Json value);
    void reject(Json value);
    // An InvokeResult resolves the call; an error value rejects it.
    void answer(tools::CommandOutcome outcome);
    // A body's outcome whose error is a text.
    void answer_outcome(std::expected<tools::InvokeResult, std::string> outcome);
    // A text body's outcome: the text resolves, the error text rejects.
    void answer_text(std::expected<std::string, std::string> outcome);
    // The program is ending inside the call: it gets no answer, ever.
    void forget();
    bool answered() const;

private:
    struct State {
        std::string command;
        std::mutex mutex;
        shell::ReplyFn fn;
        bool done = false;
        ~State();
    };
    void send(shell::CommandReply reply);

    std::shared_ptr<State> state_;
};

// Keeps the reply function of a call that is never to be answered until
// the process ends: a shell may reject a call whose function is destroyed.
void hold_unanswered(shell::ReplyFn fn);
// Tests: destroys the reply functions held so far.
void release_unanswered();

// The rejection of a call whose body ended without an answer.
std::string unanswered_text(std::string_view command);

// One accepted call, moved into its command's task.
struct Invocation {
    std::string command;
    Json args;           // the page's arguments object (anything else counts as {})
    std::string window;  // calling window
    Reply reply;
};

// Page arguments. A missing key or a value of the wrong kind fails with a
// text naming the key, the command and (for a kind) the kind expected.
std::expected<Json, std::string> arg_json(const Invocation& call, std::string_view key);
std::expected<std::int32_t, std::string> arg_i32(const Invocation& call, std::string_view key);
std::expected<std::string, std::string> arg_text(const Invocation& call, std::string_view key);

// The application handle of the call; cannot fail.
services::app::AppHandle arg_app(const Invocation& call);

// Text of a call that names a state not registered yet.
std::string missing_state_text(std::string_view state, std::string_view command);

// A managed state by its name and type.
template <class T>
std::expected<shell::Managed<T>, std::string> arg_state(const Invocation& call, std::string_view name) {
    auto state = shell::managed_states().get<T>(std::string(name));
    if (!state) return std::unexpected(missing_state_text(name, call.command));
    return state;
}

// A wrapper: the task body the dispatcher starts for one call.
using Wrapper = runtime::Async<void> (*)(Invocation call);

// Runs `wrapper` for `call` and makes sure the call gets its answer: a
// failure that escapes the wrapper is logged and rejected with the fixed
// text.
runtime::Async<void> run_command(Wrapper wrapper, Invocation call);

}  // namespace plovin::commands
