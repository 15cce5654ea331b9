// The process-wide record of the floating controller and its game-window
// tracker, the injectable settings of both, and the two queues everything
// of the overlay goes through: the status publisher (one message after the
// other into the event store) and the overlay worker (one status task after
// the other, each under the record's lock).
#pragma once

#include "platform/window_events.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/channel.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace plovin::services::float_controller_window {

using Json = nlohmann::ordered_json;
using platform::WindowId;

inline constexpr const char* float_controller_label = "float-controller";

// What a tracker's handlers reach of its watcher: the window to follow, and
// the window whose move is queued (later moves of it are dropped until the
// queued one is read: its bounds are read then).
class TrackerLink {
public:
    void follow(WindowId window);
    void set_watcher(platform::WindowWatcher* watcher);
    std::atomic<WindowId> move_queued{0};

private:
    std::mutex mutex_;
    platform::WindowWatcher* watcher_ = nullptr;
    WindowId followed_ = 0;
};

struct FloatTrackerState {
    std::optional<WindowId> float_window;
    std::optional<WindowId> click_target;
    std::optional<WindowId> click_source;
    std::optional<std::string> target_title;
    // Set when the title was found through a process: only that process's
    // window is attached.
    std::optional<std::uint32_t> target_pid;
    std::optional<WindowId> target_window;
    bool focused = false;
    std::optional<WindowId> last_foreground;
    std::optional<runtime::Sender<std::monostate>> stop_sender;
    std::move_only_function<void()> on_stop;
    bool open = false;
    bool page_ready = false;
    std::optional<bool> collapsed;
    std::shared_ptr<TrackerLink> tracker;
};

runtime::AsyncMutex<FloatTrackerState>& float_tracker_state();

struct FloatControllerOptions {
    // Null: the desktop's window system, opened on first use.
    std::shared_ptr<platform::WindowSystem> window_system;
    // The search for the game window's title: every interval, this many retries.
    std::chrono::milliseconds search_interval{200};
    std::size_t search_retries = 50;
    // The wait for the overlay page's readiness call.
    std::chrono::milliseconds ready_interval{200};
    std::size_t ready_retries = 150;
    // The show task's pause before the overlay appears.
    std::chrono::milliseconds show_wait{200};
    std::chrono::milliseconds watch_tick{83};
};

void set_float_controller_options(FloatControllerOptions options);
FloatControllerOptions float_controller_options();
std::expected<std::shared_ptr<platform::WindowSystem>, std::string> float_window_system();

// Status messages {"status", "data"}, published under
// FloatControllerWindowStatus in the order they were sent; return at once.
void float_tracker_send_status(std::string name);
void float_tracker_send_status_data(std::string name, Json data);

// Runs `job` on the overlay worker after every job queued before it.
using OverlayJob = std::function<runtime::Async<void>()>;
void run_overlay_job(OverlayJob job);

}  // namespace plovin::services::float_controller_window
