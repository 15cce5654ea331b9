// Key state of the whole desktop, read as Windows virtual-key codes.
#pragma once

#include <bitset>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <thread>

namespace plovin::platform {

// One reading of the 256 virtual-key codes; a set bit means the key is down.
using KeyReading = std::bitset<256>;

class KeySource {
public:
    virtual ~KeySource() = default;
    // The current state of every key. A source fed by key events takes at
    // most one of them per call, so a press and its release seen together
    // still give two readings.
    virtual KeyReading read() = 0;
    // Returns once the next reading may differ from the last one. A source
    // that cannot tell sleeps `period`; one fed by key events blocks until a
    // key changes or wake() is called.
    virtual void wait(std::chrono::milliseconds period) { std::this_thread::sleep_for(period); }
    // Ends the current (or the next) wait early; callable from any thread.
    virtual void wake() {}
};

// The desktop's keyboard: raw key events of the X server (XInput2), or the
// keymap read on every poll where the server lacks XInput2 2.0; fails when
// no display can be opened.
std::expected<std::unique_ptr<KeySource>, std::string> open_key_source();
// The keymap-polling form alone, as used where XInput2 is missing.
std::expected<std::unique_ptr<KeySource>, std::string> open_polled_key_source();

}  // namespace plovin::platform
