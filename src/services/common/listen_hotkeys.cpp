/*
 * Turns readings of the keyboard's state into named press and release events. A loop on the
 * runtime's blocking pool compares each reading with the names already counted as pressed and
 * sends the differences into an unbounded channel; a separate task takes them out and awaits the
 * publisher, so slow publishing does not hold up the reading. The loop, the listener and the
 * shutdown hook meet in one shared block with the stop flag, the running flag and the key source.
 * Stopping sets the flag, wakes the source and then waits until the loop has cleared the running
 * flag.
 */
#include "services/common/listen_hotkeys.hpp"

#include "runtime/log.hpp"
#include "store/event_store.hpp"

#include <algorithm>
#include <atomic>
#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace plovin::services::common {

namespace {

constexpr const char* log_target = "Plovin::services::common::listen_hotkeys";

// Builds the table at compile time, indexed by key code. Runs of codes are filled by offset: code
// 0x43 is 0x41 + 2 and gets letters[2], "C". Entries not assigned here stay empty, which
// key_name_for_vk reads as unnamed.
constexpr std::array<std::string_view, 256> make_key_names() {
    std::array<std::string_view, 256> names{};
    constexpr std::array<std::string_view, 10> digits{"Key0", "Key1", "Key2", "Key3", "Key4",
                                                      "Key5", "Key6", "Key7", "Key8", "Key9"};
    constexpr std::array<std::string_view, 26> letters{"A", "B", "C", "D", "E", "F", "G", "H", "I",
                                                       "J", "K", "L", "M", "N", "O", "P", "Q", "R",
                                                       "S", "T", "U", "V", "W", "X", "Y", "Z"};
    constexpr std::array<std::string_view, 10> numpad{"Numpad0", "Numpad1", "Numpad2", "Numpad3", "Numpad4",
                                                      "Numpad5", "Numpad6", "Numpad7", "Numpad8", "Numpad9"};
    constexpr std::array<std::string_view, 12> functions{"F1", "F2", "F3", "F4",  "F5",  "F6",
                                                         "F7", "F8", "F9", "F10", "F11", "F12"};
    for (std::size_t i = 0; i < digits.size(); ++i) names[0x30 + i] = digits[i];
    for (std::size_t i = 0; i < letters.size(); ++i) names[0x41 + i] = letters[i];
    for (std::size_t i = 0; i < numpad.size(); ++i) names[0x60 + i] = numpad[i];
    for (std::size_t i = 0; i < functions.size(); ++i) names[0x70 + i] = functions[i];
    names[0x08] = "Backspace";
    names[0x09] = "Tab";
    names[0x0D] = "Enter";
    names[0x14] = "CapsLock";
    names[0x1B] = "Escape";
    names[0x20] = "Space";
    names[0x21] = "PageUp";
    names[0x22] = "PageDown";
    names[0x23] = "End";
    names[0x24] = "Home";
    names[0x25] = "Left";
    names[0x26] = "Up";
    names[0x27] = "Right";
    names[0x28] = "Down";
    names[0x2D] = "Insert";
    names[0x2E] = "Delete";
    // Two codes share this name, so pressed keys have to be tracked by name and not by code.
    names[0x5B] = "Meta";
    names[0x5C] = "Meta";
    names[0x6A] = "NumpadMultiply";
    names[0x6B] = "NumpadAdd";
    names[0x6D] = "NumpadSubtract";
    names[0x6F] = "NumpadDivide";
    names[0xA0] = "LShift";
    names[0xA1] = "RShift";
    names[0xA2] = "LControl";
    names[0xA3] = "RControl";
    names[0xA4] = "LAlt";
    names[0xA5] = "RAlt";
    names[0xBA] = "Semicolon";
    names[0xBB] = "Equal";
    names[0xBC] = "Comma";
    names[0xBD] = "Minus";
    names[0xBE] = "Dot";
    names[0xBF] = "Slash";
    names[0xC0] = "Grave";
    names[0xDB] = "LeftBracket";
    names[0xDC] = "BackSlash";
    names[0xDD] = "RightBracket";
    names[0xDE] = "Apostrophe";
    return names;
}

constexpr auto key_names = make_key_names();

}  // namespace

std::optional<std::string_view> key_name_for_vk(std::uint8_t vk) {
    // A uint8_t ends at 255 and the table has 256 entries, so the index needs no range check.
    if (key_names[vk].empty()) return std::nullopt;
    return key_names[vk];
}

std::vector<KeyChange> diff_key_reading(std::vector<std::string>& pressed_keys, const platform::KeyReading& reading) {
    std::vector<std::string_view> current;
    for (std::size_t code = 0; code < reading.size(); ++code) {
        if (!reading[code]) continue;
        if (auto name = key_name_for_vk(static_cast<std::uint8_t>(code))) current.push_back(*name);
    }
    std::vector<KeyChange> changes;
    // The predicate records the release while it removes the name. With both Meta codes down,
    // letting go of one leaves the name in `current`, so the release is reported once both are up.
    std::erase_if(pressed_keys, [&](const std::string& name) {
        if (std::ranges::find(current, name) != current.end()) return false;
        changes.push_back({false, name});
        return true;
    });
    for (auto name : current) {
        // A name held since an earlier reading is no new press. This also catches the second
        // "Meta" of one reading, because the first has just been added.
        if (std::ranges::find(pressed_keys, name) != pressed_keys.end()) continue;
        pressed_keys.emplace_back(name);
        changes.push_back({true, std::string(name)});
    }
    return changes;
}

void poll_keys(platform::KeySource& source, const runtime::Sender<KeyChange>& out,
               const std::function<bool()>& stopped, std::chrono::milliseconds period) {
    std::vector<std::string> pressed_keys;
    platform::KeyReading last;
    while (!stopped()) {
        source.wait(period);
        // Asked again because a stop request wakes the wait; without this check one more reading
        // would be taken and sent after the stop.
        if (stopped()) return;
        const platform::KeyReading reading = source.read();
        // The same keys as last time cannot change anything.
        if (reading == last) continue;
        last = reading;
        for (auto& change : diff_key_reading(pressed_keys, reading)) {
            if (!out.try_send(std::move(change))) return;
        }
    }
}

// Both parameters are taken by value: they have to live in the coroutine's frame, which outlasts
// the call that spawns it.
runtime::Async<void> publish_key_changes(runtime::Receiver<KeyChange> changes, KeyPublisher publish) {
    for (;;) {
        auto next = co_await changes.recv();
        if (!next) co_return;
        co_await publish(std::move(*next));
    }
}

// Held by shared_ptr so that the loop on the pool can finish with it whatever happens to the
// listener. `mutex` guards `running` and `source`; `stop` is atomic because the loop reads it
// without the lock.
struct HotkeyListener::Shared {
    std::mutex mutex;
    std::condition_variable ended_cv;
    bool running = false;
    std::atomic<bool> stop{false};
    // The source of the running loop, to wake its wait on stop.
    std::shared_ptr<platform::KeySource> source;

    // The flag is set before the wake, so the woken loop finds it. A request that comes before the
    // source is stored is not lost either: poll_keys checks the flag before its first wait. The
    // lock keeps the loop from releasing the source during the wake.
    void request_stop() {
        stop = true;
        std::lock_guard lock(mutex);
        if (source) source->wake();
    }
};

HotkeyListener::HotkeyListener(KeySourceFactory open_source, KeyPublisher publish)
    : open_source_(std::move(open_source)), publish_(std::move(publish)), shared_(std::make_shared<Shared>()) {}

HotkeyListener::~HotkeyListener() { stop(); }

bool HotkeyListener::start() {
    auto source = open_source_();
    if (!source) {
        LOG_WARN(log_target, "hotkeys are not published: {}", source.error());
        return false;
    }
    {
        std::lock_guard lock(shared_->mutex);
        // A second start keeps the running loop and counts as success; the source just opened for
        // it is dropped.
        if (shared_->running) return true;
        shared_->running = true;
    }
    std::shared_ptr<platform::KeySource> keys = std::move(*source);
    {
        std::lock_guard lock(shared_->mutex);
        shared_->source = keys;
    }
    auto [tx, rx] = runtime::make_unbounded_channel<KeyChange>();
    runtime::spawn(publish_key_changes(std::move(rx), publish_));
    auto& runtime = runtime::global_runtime();
    // The runtime's shutdown waits for the blocking pool: end the wait first.
    runtime.on_shutdown([weak = std::weak_ptr<Shared>(shared_)] {
        if (auto shared = weak.lock()) shared->request_stop();
    });
    const bool queued = runtime.blocking_pool().post([shared = shared_, keys, tx = std::move(tx), &runtime]() mutable {
        poll_keys(*keys, tx, [&] { return shared->stop.load() || runtime.context().stopped(); });
        // Closing the channel lets the publishing task end.
        tx = {};
        // Both fields change under one lock, so a waiter in stop() that sees `running` false also
        // finds the source released.
        std::lock_guard lock(shared->mutex);
        shared->source.reset();
        shared->running = false;
        shared->ended_cv.notify_all();
    });
    if (!queued) {
        // The runtime has ended: there is nothing to listen for.
        std::lock_guard lock(shared_->mutex);
        // The loop's own cleanup does not run in this case, so it is done here; with `running`
        // left true, stop() and the destructor would wait forever.
        shared_->source.reset();
        shared_->running = false;
        shared_->ended_cv.notify_all();
        return false;
    }
    return true;
}

// Returns without waiting when no loop runs, as `running` is then false. The predicate is checked
// under the lock, so neither a spurious wakeup nor a loop that ended before the wait does harm.
void HotkeyListener::stop() {
    shared_->request_stop();
    std::unique_lock lock(shared_->mutex);
    shared_->ended_cv.wait(lock, [&] { return !shared_->running; });
}

void listen_hotkeys(KeyPublisher publish) {
    static std::once_flag once;
    std::call_once(once, [&] {
        // Lives for the rest of the process; the runtime's shutdown ends its loop.
        static HotkeyListener* listener = nullptr;
        listener = new HotkeyListener([] { return platform::open_key_source(); }, std::move(publish));
        // The result is dropped: a start that returns false uses up the once flag too, and later
        // calls do not try again.
        listener->start();
    });
}

// The payload is the bare name as a JSON string, for example "LAlt"; the direction is told by the
// event kind alone.
runtime::Async<void> publish_key_down(std::string name) {
    co_await store::event_emit(store::EventKind::HotKeyDown, store::Json(std::move(name)));
}

runtime::Async<void> publish_key_up(std::string name) {
    co_await store::event_emit(store::EventKind::HotKeyUp, store::Json(std::move(name)));
}

runtime::Async<void> publish_key_change(KeyChange change) {
    if (change.down) {
        co_await publish_key_down(std::move(change.name));
    } else {
        co_await publish_key_up(std::move(change.name));
    }
}

void start_hotkey_listener() {
    KeyPublisher publish = &publish_key_change;
    listen_hotkeys(std::move(publish));
}

}  // namespace plovin::services::common
