// The hotkey listener: follows the keyboard (its key events, or a 10 ms poll
// where the desktop gives none) and publishes each key that becomes pressed
// (HotKeyDown) or released (HotKeyUp).
#pragma once

#include "platform/keyboard.hpp"
#include "runtime/channel.hpp"

#include <functional>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plovin::services::common {

// The key name of a virtual-key code, or none for unnamed codes.
std::optional<std::string_view> key_name_for_vk(std::uint8_t vk);

struct KeyChange {
    bool down = false;
    std::string name;
    bool operator==(const KeyChange&) const = default;
};

// Compares one reading with `pressed_keys` (names counted as pressed, in the
// order they were added) and updates it: first the releases in the order of
// `pressed_keys`, then the presses in ascending code order. A name given by
// two codes (both Windows keys) counts once.
std::vector<KeyChange> diff_key_reading(std::vector<std::string>& pressed_keys, const platform::KeyReading& reading);

inline constexpr std::chrono::milliseconds hotkey_poll_period{10};

// Reads `source` after each of its waits (a polled source sleeps `period`
// first) until `stopped` says so or `out` has no receiver, sending every
// change in order.
void poll_keys(platform::KeySource& source, const runtime::Sender<KeyChange>& out,
               const std::function<bool()>& stopped, std::chrono::milliseconds period = hotkey_poll_period);

// Hands one key change to its listeners (HotKeyDown / HotKeyUp with the name).
using KeyPublisher = std::function<runtime::Async<void>(KeyChange change)>;

// Publishes each change of `changes` in turn, awaiting each before the next,
// until the channel closes.
runtime::Async<void> publish_key_changes(runtime::Receiver<KeyChange> changes, KeyPublisher publish);

// Opens the key source the listener polls.
using KeySourceFactory = std::function<std::expected<std::unique_ptr<platform::KeySource>, std::string>()>;

// One listener: a read loop on the blocking pool feeding one publishing task.
class HotkeyListener {
public:
    HotkeyListener(KeySourceFactory open_source, KeyPublisher publish);
    ~HotkeyListener();  // stops and waits for the read loop
    HotkeyListener(const HotkeyListener&) = delete;
    HotkeyListener& operator=(const HotkeyListener&) = delete;

    // Starts the read loop; false when the key source cannot be opened (logged).
    bool start();
    // Ends the read loop; the publishing task ends after the last change.
    void stop();

private:
    struct Shared;
    KeySourceFactory open_source_;
    KeyPublisher publish_;
    std::shared_ptr<Shared> shared_;
};

// Starts the process's listener on the desktop keyboard with `publish`,
// once per process: later calls do nothing. Without an X display it logs
// once and publishes nothing. It stops when the runtime shuts down.
void listen_hotkeys(KeyPublisher publish);

// Publish a key name into the event store as HotKeyDown / HotKeyUp.
runtime::Async<void> publish_key_down(std::string name);
runtime::Async<void> publish_key_up(std::string name);
// The event-store publisher of the process's listener.
runtime::Async<void> publish_key_change(KeyChange change);

// Starts the process's listener publishing into the event store
// (`listen_hotkeys` with `publish_key_change`).
void start_hotkey_listener();

}  // namespace plovin::services::common
