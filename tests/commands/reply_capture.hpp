// Collects the answers a page call receives.
#pragma once

#include "shell/shell.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace plovin::testing {

class ReplyCapture {
public:
    ReplyCapture() : state_(std::make_shared<State>()) {}

    shell::ReplyFn fn() const {
        return [s = state_, held = std::make_shared<Holder>(state_)](shell::CommandReply reply) {
            std::lock_guard lock(s->mutex);
            s->replies.push_back(std::move(reply));
            s->changed.notify_all();
        };
    }

    // How many reply functions made by fn() have been destroyed.
    std::size_t released() const {
        std::lock_guard lock(state_->mutex);
        return state_->released;
    }

    // The first answer, waiting up to `timeout` for it.
    std::optional<shell::CommandReply> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        std::unique_lock lock(state_->mutex);
        if (!state_->changed.wait_for(lock, timeout, [&] { return !state_->replies.empty(); })) return std::nullopt;
        return state_->replies.front();
    }

    std::size_t count() const {
        std::lock_guard lock(state_->mutex);
        return state_->replies.size();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<shell::CommandReply> replies;
        std::size_t released = 0;
    };
    // Notes when the last copy of one reply function goes.
    struct Holder {
        std::shared_ptr<State> state;
        explicit Holder(std::shared_ptr<State> s) : state(std::move(s)) {}
        ~Holder() {
            std::lock_guard lock(state->mutex);
            ++state->released;
        }
    };
    std::shared_ptr<State> state_;
};

}  // namespace plovin::testing
