// Pieces the overlay tests share: a recorder of the tracker's status
// messages, a wait for the overlay worker to run out of work, and a reset of
// the overlay's process-wide record and settings around a fake desktop.
#pragma once

#include "services/float_controller_window/float_tracker_state.hpp"
#include "services/float_controller_window/float_window_tracker.hpp"
#include "store/event_store.hpp"
#include "support/fake_window_system.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

namespace plovin::testing {

namespace fc = services::float_controller_window;
using Json = nlohmann::ordered_json;

// Every FloatControllerWindowStatus message published while it lives.
class StatusRecorder {
public:
    StatusRecorder() {
        auto handle = runtime::block_on(listen(this));
        EXPECT_TRUE(handle.has_value());
        if (handle) handle_.emplace(std::move(*handle));
    }
    ~StatusRecorder() {
        if (handle_) (void)runtime::block_on(stop(std::move(*handle_)));
    }

    // Waits for `count` messages in all; the messages so far.
    std::vector<Json> wait(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return seen_.size() >= count; });
        return seen_;
    }
    std::vector<Json> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // The "status" texts of `messages`.
    static std::vector<std::string> statuses(const std::vector<Json>& messages) {
        std::vector<std::string> out;
        for (const auto& m : messages) out.push_back(m.value("status", "?"));
        return out;
    }

private:
    static runtime::Async<store::ListenerHandle> listen(StatusRecorder* self) {
        store::EventCallback callback = [self](Json p) { return add(self, std::move(p)); };
        co_return co_await store::event_listen(store::EventKind::FloatControllerWindowStatus, std::move(callback));
    }
    static runtime::Async<void> add(StatusRecorder* self, Json payload) {
        std::lock_guard lock(self->mutex_);
        self->seen_.push_back(std::move(payload));
        self->changed_.notify_all();
        co_return;
    }
    static runtime::Async<void> stop(store::ListenerHandle handle) {
        store::listener_stop(std::move(handle));
        co_return;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Json> seen_;
    std::optional<store::ListenerHandle> handle_;
};

inline runtime::Async<void> mark_done(std::shared_ptr<std::promise<void>> done) {
    done->set_value();
    co_return;
}

// Returns once the overlay worker has run every task queued so far and the
// tasks those queued in turn.
inline void drain_overlay_worker() {
    for (int round = 0; round < 3; ++round) {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        fc::run_overlay_job([done]() { return mark_done(done); });
        ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "overlay worker stuck";
    }
}

// A fresh record and settings with `desktop` as the window system.
inline void reset_overlay(std::shared_ptr<FakeWindowSystem> desktop, fc::FloatControllerOptions options = {}) {
    {
        auto state = fc::float_tracker_state().lock_blocking();
        fc::float_tracker_stop(*state);
        *state = fc::FloatTrackerState{};
    }
    options.window_system = std::move(desktop);
    fc::set_float_controller_options(std::move(options));
}

}  // namespace plovin::testing
