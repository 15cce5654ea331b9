// Where the cloud-game server's outgoing frames begin: the tracker fed byte
// by byte marks exactly the frame ends a whole-buffer reading finds, and fed
// in pieces of any size it agrees at every piece's end.
#include "services/cloud_game/close_answer.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>

namespace {

// The frame ends of `bytes`, read whole; the stream may end inside a frame.
std::set<std::size_t> frame_ends(std::span<const std::uint8_t> bytes) {
    std::set<std::size_t> ends;
    std::size_t at = 0;
    while (bytes.size() - at >= 2) {
        const std::uint8_t b1 = bytes[at + 1];
        const std::size_t extended = (b1 & 0x7f) == 126 ? 2 : (b1 & 0x7f) == 127 ? 8 : 0;
        const std::size_t header = 2 + extended + ((b1 & 0x80) ? 4 : 0);
        if (bytes.size() - at < header) break;
        std::uint64_t length = b1 & 0x7f;
        if (extended > 0) {
            length = 0;
            for (std::size_t i = 0; i < extended; ++i) length = (length << 8) | bytes[at + 2 + i];
        }
        if (bytes.size() - at - header < length) break;
        at += header + static_cast<std::size_t>(length);
        ends.insert(at);
    }
    return ends;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using plovin::services::cloud_game::FrameBoundaries;
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    const auto bytes = std::span(data + 1, size - 1);
    const auto ends = frame_ends(bytes);

    FrameBoundaries one_by_one;
    std::set<std::size_t> seen;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        one_by_one.take(bytes.subspan(i, 1));
        if (one_by_one.at_frame_start()) seen.insert(i + 1);
    }
    if (seen != ends) std::abort();

    FrameBoundaries in_pieces;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const std::size_t n = std::min(piece, bytes.size() - at);
        in_pieces.take(bytes.subspan(at, n));
        if (in_pieces.at_frame_start() != ends.contains(at + n)) std::abort();
    }
    return 0;
}
