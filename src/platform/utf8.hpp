// UTF-8 checks and decoding shared by the platform modules.
#pragma once

#include <string>
#include <string_view>

namespace plovin::platform {

bool is_valid_utf8(std::string_view text);

// Code points of `text`; each maximal invalid part becomes one U+FFFD.
std::u32string decode_utf8_lossy(std::string_view text);

// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t cp);

std::string encode_utf8(std::u32string_view code_points);

}  // namespace plovin::platform
