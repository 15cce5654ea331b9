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

// Whether iconv can decode `encoding` (a name as iconv takes it, any case).
bool encoding_known(const char* encoding);

// Input in `encoding` (an iconv name: "UTF-16LE", "UTF-16BE", "GB18030", ...).
// A malformed sequence becomes one U+FFFD and decoding goes on after one
// unit (two bytes for UTF-16, else one); a sequence cut off by the end of
// the input becomes one U+FFFD. An unknown encoding gives U+FFFD alone.
Decoded decode_from(std::string_view bytes, const char* encoding);

// Picks the decoding by byte-order mark: EF BB BF (dropped), FF FE, FE FF;
// without one, `fallback` (UTF-8 when null).
Decoded decode_with_bom(std::string_view bytes, const char* fallback = nullptr);

}  // namespace plovin::tools
