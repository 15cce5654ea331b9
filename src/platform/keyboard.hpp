// Key state of the whole desktop, read as Windows virtual-key codes.
#pragma once

#include <bitset>
#include <expected>
#include <memory>
#include <string>

namespace plovin::platform {

// One reading of the 256 virtual-key codes; a set bit means the key is down.
using KeyReading = std::bitset<256>;

class KeySource {
public:
    virtual ~KeySource() = default;
    // The current state of every key.
    virtual KeyReading read() = 0;
};

// The desktop's keyboard (X11 keymap); fails when no display can be opened.
std::expected<std::unique_ptr<KeySource>, std::string> open_key_source();

}  // namespace plovin::platform
