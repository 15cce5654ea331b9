/*
 * Follows a WebSocket byte stream by collecting each frame header byte by byte and counting off
 * its payload, so pieces may be cut anywhere, even inside a header.
 */
#include "services/cloud_game/close_answer.hpp"

namespace plovin::services::cloud_game {

void FrameBoundaries::take(std::span<const unsigned char> bytes) {
    while (!bytes.empty()) {
        if (payload_left_ > 0) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, bytes.size()));
            payload_left_ -= n;
            bytes = bytes.subspan(n);
            continue;
        }
        header_[header_size_++] = bytes.front();
        bytes = bytes.subspan(1);
        if (header_size_ < 2) continue;
        // Two bytes, then a 16- or 64-bit length, then a mask key.
        const unsigned length7 = header_[1] & 0x7f;
        const std::size_t extended = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
        // Header bytes 0x81 0xFE need 2 + 2 + 4 = 8 bytes; the longest header, 2 + 8 + 4 = 14,
        // just fills header_.
        const std::size_t needed = 2 + extended + ((header_[1] & 0x80) != 0 ? 4 : 0);
        if (header_size_ < needed) continue;
        std::uint64_t length = length7;
        if (extended > 0) {
            length = 0;
            for (std::size_t i = 0; i < extended; ++i) length = (length << 8) | header_[2 + i];
        }
        // With length 0 the next byte already begins a frame.
        payload_left_ = length;
        header_size_ = 0;
    }
}

}  // namespace plovin::services::cloud_game
