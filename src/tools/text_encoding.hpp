// Text decoding to UTF-8. Malformed input never fails: each malformed
// sequence becomes U+FFFD and the result says whether any was replaced.
#pragma once

#include <string>
#include <string_view>

namespace plovin::tools {

struct Decoded {
    std::string text;
    bool lossless = true;
};

// UTF-8 input, made valid.
Decoded decode_utf8(std::string_view bytes);

// Input in `encoding` (an iconv name: "UTF-16LE", "UTF-16BE", "GB18030", ...).
Decoded decode_from(std::string_view bytes, const char* encoding);

// Picks the decoding by byte-order mark: EF BB BF (dropped), FF FE, FE FF;
// without one, `fallback` (UTF-8 when null).
Decoded decode_with_bom(std::string_view bytes, const char* fallback = nullptr);

}  // namespace plovin::tools
