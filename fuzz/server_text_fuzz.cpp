// Enciphered service texts (the game catalogue and its details, from the
// service or the cache): base64, AES-128-CBC and padding, then the JSON the
// plain text holds. The first byte chooses: even, the rest is deciphered as
// it is; odd, the rest is enciphered first and must come back unchanged.
#include "platform/utf8.hpp"
#include "tools/crypto.hpp"
#include "json/json.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {
constexpr std::string_view passphrase = "fuzz pass phrase";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plovin;
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1) {
        auto cipher = tools::encrypt_server_text(rest, passphrase);
        if (!cipher) std::abort();
        auto plain = tools::decrypt_server_text(*cipher, passphrase);
        if (!plain) std::abort();
        if (platform::is_valid_utf8(rest) && *plain != rest) std::abort();
        (void)json::parse_json(*plain, "fuzz input");
        return 0;
    }
    if (auto plain = tools::decrypt_server_text(rest, passphrase)) (void)json::parse_json(*plain, "fuzz input");
    return 0;
}
