// The hotkey listener: polls the keyboard every 10 ms and publishes each
// key that becomes pressed (HotKeyDown) or released (HotKeyUp).
#pragma once

#include "platform/keyboard.hpp"
#include "runtime/channel.hpp"

#include <functional>
#include <chrono>
#include <cstdint>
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

// Polls `source` every `period` (the sleep comes first) until `stopped`
// says so or `out` has no receiver, sending every change in order.
void poll_keys(platform::KeySource& source, const runtime::Sender<KeyChange>& out,
               const std::function<bool()>& stopped, std::chrono::milliseconds period = hotkey_poll_period);

// Publishes the changes of `changes` into the event store one after another.
runtime::Async<void> publish_key_changes(runtime::Receiver<KeyChange> changes);

// Starts the listener on the blocking pool, once per process; later calls do
// nothing. Without an X display it logs once and publishes nothing. It
// stops when the runtime shuts down.
void listen_hotkeys();

}  // namespace plovin::services::common
