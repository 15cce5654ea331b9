// The text of config.ini as start-up reads it: decoding by byte-order mark
// (UTF-8, UTF-16 LE/BE, odd lengths, malformed sequences), the INI reader
// and the [static] getters. Decoded text is always valid UTF-8.
#include "bootstrap/config_ini.hpp"
#include "platform/utf8.hpp"
#include "tools/text_encoding.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plovin;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (const char* fallback : {static_cast<const char*>(nullptr), "UTF-16LE", "UTF-16BE", "GB18030"}) {
        auto decoded = tools::decode_with_bom(bytes, fallback);
        if (!platform::is_valid_utf8(decoded.text)) std::abort();
    }
    auto decoded = tools::decode_with_bom(bytes);
    auto doc = tools::ini_parse(decoded.text);
    if (!doc) return 0;
    (void)bootstrap::get_channel(*doc);
    (void)bootstrap::get_setup_name(*doc);
    (void)bootstrap::get_published_state(*doc);
    (void)bootstrap::get_update_product_name(*doc);
    (void)bootstrap::get_client_version(*doc);
    return 0;
}
