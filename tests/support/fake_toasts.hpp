// A toast service for tests: records what would be shown, answers the
// hand-over as told, and plays activations and closes on a thread of its own.
//
//   auto toasts = plovin::testing::FakeToasts::install();   // process-wide until destroyed
//   ... code that calls show_notification ...
//   ASSERT_TRUE(toasts->wait_for_shown(1));
//   toasts->activate(0, "1");                                // the first button
//   toasts->activate(0, "default");                          // a click on the body
//   toasts->close(0);                                        // nothing runs after this
#pragma once

#include "platform/notification.hpp"
#include "services/notification/notification.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace plovin::testing {

class FakeToasts : public platform::ToastService {
public:
    // Installs a new fake as the process's toast service.
    static std::shared_ptr<FakeToasts> install() {
        auto fake = std::make_shared<FakeToasts>();
        services::notification::set_toast_service(fake);
        return fake;
    }
    ~FakeToasts() override = default;

    // Every show answered with this failure (a refused notification).
    void fail_with(std::string text) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(text);
    }
    // Shows never answered (a server that does not reply).
    void never_answer() {
        std::lock_guard lock(mutex_);
        answer_ = false;
    }

    std::vector<platform::ToastContent> shown() const {
        std::lock_guard lock(mutex_);
        std::vector<platform::ToastContent> out;
        for (const auto& t : toasts_) out.push_back(t.content);
        return out;
    }
    bool wait_for_shown(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return toasts_.size() >= n; });
    }

    // Reports an activation of toast `index` with the server's action key;
    // the action runs on another thread, which this waits for. False when
    // the toast is closed or was never shown.
    bool activate(std::size_t index, const std::string& action) {
        platform::ToastActivated activated;
        {
            std::lock_guard lock(mutex_);
            if (index >= toasts_.size() || toasts_[index].closed) return false;
            activated = toasts_[index].activated;
        }
        std::thread t([&] { activated(action); });
        t.join();
        return true;
    }
    // Closes toast `index` (dismissed or expired): its actions are dropped.
    void close(std::size_t index) {
        std::lock_guard lock(mutex_);
        if (index < toasts_.size()) {
            toasts_[index].closed = true;
            toasts_[index].activated = nullptr;
        }
    }

private:
    struct Toast {
        platform::ToastContent content;
        platform::ToastActivated activated;
        bool closed = false;
    };

    void do_show(platform::ToastContent content, platform::ToastActivated activated,
                 platform::ToastOutcome outcome) override {
        std::optional<std::string> failure;
        bool answer = true;
        {
            std::lock_guard lock(mutex_);
            failure = failure_;
            answer = answer_;
            if (!failure) toasts_.push_back({std::move(content), std::move(activated), false});
            if (!answer) held_.push_back(std::move(outcome));
        }
        changed_.notify_all();
        if (!answer) return;
        if (failure) {
            outcome(std::unexpected(*failure));
        } else {
            outcome({});
        }
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Toast> toasts_;
    std::vector<platform::ToastOutcome> held_;
    std::optional<std::string> failure_;
    bool answer_ = true;
};

// Puts the process's default toast service back when the test ends.
struct FakeToastsScope {
    std::shared_ptr<FakeToasts> toasts = FakeToasts::install();
    ~FakeToastsScope() { services::notification::set_toast_service(nullptr); }
    FakeToasts* operator->() const { return toasts.get(); }
};

}  // namespace plovin::testing
