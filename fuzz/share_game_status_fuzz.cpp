// The share-game service's status messages as the receive loop reads them:
// a decoded text is valid UTF-8 of at most 256 bytes, and a payload that
// decodes still decodes, to the same status, with bytes appended.
#include "platform/utf8.hpp"
#include "services/share_game/messages.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plovin::services::share_game;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    auto status = share_game_read_status(bytes);
    if (!status) return 0;
    if (status->text.size() > kStatusTextLimit || !plovin::platform::is_valid_utf8(status->text)) std::abort();
    if (share_game_read_status(bytes + "\xc1\xff") != status) std::abort();
    (void)share_game_hands_on(*status);
    return 0;
}
