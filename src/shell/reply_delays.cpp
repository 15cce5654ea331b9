/*
 * Holds back the replies of chosen commands with timers on a thread of its own, where the delayed
 * replies also run. `set` gives a command its delays, and `wrap` takes the next one when the call
 * is wrapped, not when its reply comes. Other commands get their reply function back untouched.
 */
#include "shell/reply_delays.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <map>
#include <mutex>
#include <thread>

namespace plovin::shell {

struct ReplyDelays::State {
    struct Turns {
        std::vector<std::chrono::milliseconds> delays;
        std::size_t next = 0;
    };
    std::mutex mutex;
    std::map<std::string, Turns, std::less<>> commands;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    // Declared last: `io` and `work` must exist before the thread runs, and `work` keeps run()
    // from returning while no timer waits.
    std::thread thread{[this] { io.run(); }};
};

ReplyDelays::ReplyDelays() : state_(std::make_shared<State>()) {}

ReplyDelays::~ReplyDelays() {
    state_->work.reset();
    state_->io.stop();
    state_->thread.join();
}

void ReplyDelays::set(const std::string& command, std::vector<std::chrono::milliseconds> delays) {
    std::lock_guard lock(state_->mutex);
    if (delays.empty()) {
        state_->commands.erase(command);
    } else {
        state_->commands[command] = {std::move(delays), 0};
    }
}

ReplyFn ReplyDelays::wrap(const std::string& command, ReplyFn reply) {
    std::chrono::milliseconds delay{};
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->commands.find(command);
        if (it == state_->commands.end()) return reply;
        auto& turns = it->second;
        delay = turns.delays[turns.next];
        // Delays of 10, 20 and 30 ms are used as 10, 20, 30, 10; `set` stores no empty list, so
        // the modulus is not 0.
        turns.next = (turns.next + 1) % turns.delays.size();
    }
    // A reply handed on once the owner has gone waits in the stopped context
    // and is released, unsent, with the last holder of the state.
    return [state = state_, delay, reply = std::move(reply)](CommandReply r) mutable {
        auto timer = std::make_shared<boost::asio::steady_timer>(state->io, delay);
        // The handler holds its own timer, which would otherwise be destroyed at once and cancel
        // the wait.
        timer->async_wait([timer, reply = std::move(reply), r = std::move(r)](const boost::system::error_code&) mutable {
            reply(std::move(r));
        });
    };
}

}  // namespace plovin::shell
