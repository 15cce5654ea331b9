/*
 * Runs a background task that consumes reports about window "main" and decides between waiting,
 * loading again and ending the program. Reports reach it through a channel kept in one shared
 * Watch, whose mutex guards the channel ends, while `called` is atomic so that a command call
 * takes no lock. arm_main_page_watch must come first, since it creates the channel and clears the
 * flag; start_main_page_watch then moves the receiving end into the task. Reports made between the
 * two wait in the channel.
 */
#include "services/window/main_page_watch.hpp"

#include "platform/settings.hpp"
#include "runtime/channel.hpp"
#include "runtime/log.hpp"
#include "runtime/retry.hpp"
#include "services/app/exit.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace plovin::services::window {

namespace {

constexpr const char* target = "Plovin::services::window";

struct PageEvent {
    bool ready = false;
    std::string why;  // of a failed load
};

struct Watch {
    std::mutex mutex;
    runtime::Sender<PageEvent> events;
    // Filled only between arming and starting; afterwards the task owns the receiver.
    std::optional<runtime::Receiver<PageEvent>> armed;
    // Whether the current load's page has made a command call.
    std::atomic<bool> called{false};
};

Watch& watch() {
    static Watch w;
    return w;
}

void tell(PageEvent event) {
    auto& w = watch();
    std::lock_guard lock(w.mutex);
    // Before the first arming there is no valid sender and the report is dropped. Once the task
    // has ended the send fails, which is ignored.
    if (w.events.valid()) (void)w.events.try_send(std::move(event));
}

bool page_called() { return watch().called.load(std::memory_order_acquire); }

runtime::Async<void> watch_main_page(runtime::Receiver<PageEvent> events, std::string url,
                                     MainPageWatchOptions options) {
    using Clock = std::chrono::steady_clock;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options.ready_within).count();
    for (int reload = 0;; ++reload) {
        // Fixed once per load, so reports that are passed over do not extend the wait.
        const auto deadline = Clock::now() + options.ready_within;
        std::string why;
        while (why.empty()) {
            const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
            auto receive = events.recv();
            auto bounded = runtime::with_timeout(left, std::move(receive));
            auto next = co_await std::move(bounded);
            // `next` is false on a time-out, holds an empty value once the channel is closed, and
            // otherwise holds a report.
            if (!next) {
                if (page_called()) {
                    // Alive: its report is awaited for as long as it takes.
                    LOG_ERROR_F(target, (log::Fields{{"within_s", seconds}}),
                                "main page has made calls but not reported its load; still waiting for it");
                    co_return;
                }
                why = fmt::format("the page made no command call within {} s", seconds);
            } else if (!next->has_value()) {
                co_return;  // replaced by a newer watch
            } else if ((*next)->ready) {
                co_return;  // later reports fail: the receiver is gone
            } else if (page_called()) {
                // `why` stays empty here, so the loop goes on waiting against the same deadline.
                LOG_WARN_F(target, (log::Fields{{"reason", (*next)->why}}),
                           "main page load failed after the page made calls; not loaded again");
            } else {
                why = std::move((*next)->why);
                // `why` is also the loop's exit condition, so an empty reason would leave the
                // failure unhandled.
                if (why.empty()) why = "the load failed";
            }
        }
        // A failure seen during shutdown must not start a navigation or a second exit.
        if (app::app_exiting()) co_return;
        // With the default of 3, failures at `reload` 0, 1 and 2 load the page again, and the one
        // at 3 ends the program.
        if (reload >= options.reloads) {
            LOG_ERROR_F(target, (log::Fields{{"reason", why}, {"reloads", reload}}),
                        "main page failed after every reload");
            app::AppHandle app{"main"};
            auto exit = app::app_exit(app, app::AppExitReason::ConfigInitFailed);
            co_await std::move(exit);
            co_return;
        }
        LOG_ERROR_F(target, (log::Fields{{"reason", why}, {"reload", reload + 1}, {"reloads", options.reloads}}),
                    "main page failed; loading it again");
        // Calls and reports so far are of the load being replaced; the next
        // ones may come before the navigation returns.
        watch().called.store(false, std::memory_order_release);
        while (events.try_recv()) {
        }
        (void)app::AppHandle{"main"}.shell().navigate("main", url);
    }
}

}  // namespace

MainPageWatchOptions main_page_watch_options() {
    MainPageWatchOptions options;
    const std::string v = platform::setting("PLOVIN_MAIN_PAGE_TIMEOUT");
    char* end = nullptr;
    const long seconds = v.empty() ? 0 : std::strtol(v.c_str(), &end, 10);
    // The whole text must be a number from 1 to 86400: "90" gives 90 s, while "90s", "0" and
    // "100000" keep the default. `end` is still null for an empty text, so that test comes first.
    if (!v.empty() && *end == '\0' && seconds > 0 && seconds <= 86'400)
        options.ready_within = std::chrono::seconds(seconds);
    return options;
}

void arm_main_page_watch() {
    auto [tx, rx] = runtime::make_unbounded_channel<PageEvent>();
    auto& w = watch();
    std::lock_guard lock(w.mutex);
    w.called.store(false, std::memory_order_release);
    // Replacing the sender closes the earlier channel, which is how an older task learns that it
    // has been superseded.
    w.events = std::move(tx);
    w.armed.emplace(std::move(rx));
}

void start_main_page_watch(std::string url, MainPageWatchOptions options) {
    std::optional<runtime::Receiver<PageEvent>> events;
    {
        auto& w = watch();
        std::lock_guard lock(w.mutex);
        // The swap empties `armed`, so a second start without a new arming finds nothing and
        // returns.
        events.swap(w.armed);
    }
    if (!events) return;
    auto watch = watch_main_page(std::move(*events), std::move(url), options);
    runtime::spawn(std::move(watch));
}

void main_page_load_failed(std::string why) { tell({false, std::move(why)}); }

void main_page_called() {
    auto& called = watch().called;
    // Repeated calls cost one relaxed read. watch_main_page clears the flag before each reload, so
    // the new page's first call stores it again.
    if (!called.load(std::memory_order_relaxed)) called.store(true, std::memory_order_release);
}

void main_page_ready() { tell({true, {}}); }

}  // namespace plovin::services::window
