// A window system played by a test: windows with titles, areas and
// processes, the active window, and a watcher whose events the test delivers.
//
//   auto desktop = std::make_shared<FakeWindowSystem>();
//   desktop->add({.id = 7, .title = "Game", .pid = 40});
//   desktop->set_active(7);
//   desktop->deliver({WindowEventKind::foreground, 7});
#pragma once

// Tests describe windows with designated initializers naming only what matters.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "platform/window_events.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace plovin::testing {

// Plays a desktop held in memory: the code under test queries it through platform::WindowSystem
// while the test edits windows and delivers events. A FakeWindow carries the answers for one
// window, and FakeWindowSystem finds it by id. The state is split between two locks, mutex_ for
// the desktop and the test's switches, sink_mutex_ for the current watcher. watch() installs a
// sink, deliver() calls it, and destroying the returned Watcher removes it unless a later watch()
// has taken over.
struct FakeWindow {
    platform::WindowId id = 0;
    // Set it to an error to make window_title() fail for a window that still exists; the window
    // lists then show an empty title.
    std::expected<std::string, std::string> title = std::string();
    std::expected<platform::ClientArea, std::string> area = platform::ClientArea{0, 0, 800, 600};
    std::uint32_t pid = 0;
    bool visible = true;
    bool hung = false;
    std::string image;  // process image of `pid`
    // Ids only: child_windows() leaves out an id that was not added as a window too.
    std::vector<platform::WindowId> children;
};

// Watchers keep a reference to this object, so it must outlive them.
class FakeWindowSystem final : public platform::WindowSystem {
public:
    void add(FakeWindow w) {
        std::lock_guard lock(mutex_);
        // New windows go below the earlier ones. Use each id once: a repeat would replace the
        // window but be listed twice.
        order_.push_back(w.id);
        windows_[w.id] = std::move(w);
    }
    void remove(platform::WindowId id) {
        std::lock_guard lock(mutex_);
        // Both containers must lose the id, since top_level_windows() looks up each entry of
        // order_ with at(), which throws for a missing one. active_ stays, so a removed window can
        // still be reported as active.
        windows_.erase(id);
        std::erase(order_, id);
    }
    template <class F>
    void change(platform::WindowId id, F f) {
        std::lock_guard lock(mutex_);
        // Runs under the lock, so readers see the whole change or none of it. `f` must not call
        // this object, as the mutex is not recursive; an unknown id throws.
        f(windows_.at(id));
    }
    void set_active(platform::WindowId id) {
        std::lock_guard lock(mutex_);
        active_ = id;
    }
    void fail_watch(std::string why) {
        std::lock_guard lock(mutex_);
        // Stays in force for every later watch().
        watch_failure_ = std::move(why);
    }
    // Listing the windows throws while this is on (a broken step of a caller).
    void throw_on_list(bool on) {
        std::lock_guard lock(mutex_);
        throw_on_list_ = on;
    }
    // Runs `f` while a watcher starts, before it reports anything.
    void on_watch(std::function<void()> f) {
        std::lock_guard lock(mutex_);
        on_watch_ = std::move(f);
    }

    // Hands `event` to the running watcher's sink; false when none runs.
    bool deliver(const platform::WindowEvent& event) {
        std::lock_guard lock(sink_mutex_);
        if (!sink_) return false;
        // Runs on the caller's thread with sink_mutex_ held, so a Watcher's destructor waits for
        // it and no event arrives afterwards. The sink may query windows, which takes the other
        // lock, but calling follow() or destroying its watcher from here would deadlock.
        sink_(event);
        return true;
    }
    // Waits until a watcher runs (or, with `running` false, none does).
    bool wait_watcher(bool running = true, std::chrono::seconds timeout = std::chrono::seconds(30)) {
        std::unique_lock lock(sink_mutex_);
        return changed_.wait_for(lock, timeout, [&] { return bool(sink_) == running; });
    }
    // Waits until the watcher follows `id`.
    bool wait_followed(platform::WindowId id, std::chrono::seconds timeout = std::chrono::seconds(30)) {
        std::unique_lock lock(sink_mutex_);
        // The id outlasts its watcher and goes back to 0 only at the next watch().
        return changed_.wait_for(lock, timeout, [&] { return followed_ == id; });
    }
    platform::WindowId followed() const {
        std::lock_guard lock(sink_mutex_);
        return followed_;
    }
    int watchers_started() const {
        std::lock_guard lock(sink_mutex_);
        return started_;
    }
    std::vector<platform::WindowId> activated() const {
        std::lock_guard lock(mutex_);
        return activated_;
    }

    platform::WindowId active_window() override {
        std::lock_guard lock(mutex_);
        return active_;
    }
    std::expected<std::string, std::string> window_title(platform::WindowId id) override {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(id);
        if (it == windows_.end()) return std::unexpected(std::string("window gone"));
        return it->second.title;
    }
    bool window_exists(platform::WindowId id) override {
        std::lock_guard lock(mutex_);
        return windows_.contains(id);
    }
    bool is_hung(platform::WindowId id) override {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(id);
        return it != windows_.end() && it->second.hung;
    }
    std::expected<platform::ClientArea, std::string> client_area(platform::WindowId id) override {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(id);
        if (it == windows_.end()) return std::unexpected(std::string("window gone"));
        return it->second.area;
    }
    std::uint32_t window_pid(platform::WindowId id) override {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(id);
        return it == windows_.end() ? 0 : it->second.pid;
    }
    bool activate(platform::WindowId id) override {
        std::lock_guard lock(mutex_);
        // Only records the request: active_ is unchanged until the test calls set_active().
        activated_.push_back(id);
        return true;
    }
    std::expected<std::vector<platform::WindowInfo>, std::string> top_level_windows() override {
        std::lock_guard lock(mutex_);
        if (throw_on_list_) throw std::runtime_error("window list broken");
        std::vector<platform::WindowInfo> out;
        for (auto id : order_) {
            const auto& w = windows_.at(id);
            out.push_back({w.id, w.pid, w.title.value_or(""), "Fake", w.visible, w.children});
        }
        return out;
    }
    std::expected<std::vector<platform::WindowInfo>, std::string> child_windows(platform::WindowId parent) override {
        std::lock_guard lock(mutex_);
        std::vector<platform::WindowInfo> out;
        auto it = windows_.find(parent);
        // An unknown parent gives an empty list, not an error as in window_title().
        if (it == windows_.end()) return out;
        for (auto id : it->second.children)
            if (auto c = windows_.find(id); c != windows_.end())
                out.push_back({id, c->second.pid, c->second.title.value_or(""), "Fake", c->second.visible, {}});
        return out;
    }
    std::optional<std::string> process_image(std::uint32_t pid) override {
        std::lock_guard lock(mutex_);
        // Takes the first match in order of id that has an image: with window 3 (pid 40, no image)
        // and window 7 (pid 40, "game") the answer is "game". Pid 0 is the default of a window
        // without a process, so it never matches.
        for (const auto& [id, w] : windows_)
            if (w.pid == pid && pid != 0 && !w.image.empty()) return w.image;
        return std::nullopt;
    }

    std::expected<std::unique_ptr<platform::WindowWatcher>, std::string> watch(platform::WindowEventSink sink,
                                                                             platform::WatchOptions) override {
        std::function<void()> starting;
        {
            std::lock_guard lock(mutex_);
            if (watch_failure_) return std::unexpected(*watch_failure_);
            // Copied so that the hook runs without the lock and can itself add or change windows.
            // The new sink is not yet in place then, so an event delivered by the hook cannot
            // reach it.
            starting = on_watch_;
        }
        if (starting) starting();
        std::lock_guard lock(sink_mutex_);
        sink_ = std::move(sink);
        // Cleared so that wait_followed() cannot succeed on what an earlier watcher followed.
        followed_ = 0;
        ++started_;
        // Tells watchers apart: if watcher 1 is destroyed after watcher 2 started, started_ is 2,
        // the numbers differ and the sink of watcher 2 stays.
        const int generation = started_;
        changed_.notify_all();
        return std::make_unique<Watcher>(*this, generation);
    }

private:
    class Watcher final : public platform::WindowWatcher {
    public:
        Watcher(FakeWindowSystem& owner, int generation) : owner_(owner), generation_(generation) {}
        ~Watcher() override {
            std::lock_guard lock(owner_.sink_mutex_);
            if (owner_.started_ != generation_) return;  // a later watcher runs
            owner_.sink_ = nullptr;
            owner_.changed_.notify_all();
        }
        void follow(platform::WindowId window) override {
            std::lock_guard lock(owner_.sink_mutex_);
            // A replaced watcher must not change what its successor follows.
            if (owner_.started_ != generation_) return;
            owner_.followed_ = window;
            owner_.changed_.notify_all();
        }

    private:
        FakeWindowSystem& owner_;
        int generation_;
    };

    mutable std::mutex mutex_;
    std::map<platform::WindowId, FakeWindow> windows_;
    std::vector<platform::WindowId> order_;  // topmost first
    platform::WindowId active_ = 0;
    std::vector<platform::WindowId> activated_;
    std::optional<std::string> watch_failure_;
    bool throw_on_list_ = false;
    std::function<void()> on_watch_;

    // Separate from mutex_ so that a sink called by deliver() can query windows without deadlock.
    mutable std::mutex sink_mutex_;
    // Signals changes under sink_mutex_ only; edits to windows wake nobody.
    std::condition_variable_any changed_;
    platform::WindowEventSink sink_;
    platform::WindowId followed_ = 0;
    int started_ = 0;
};

}  // namespace plovin::testing
