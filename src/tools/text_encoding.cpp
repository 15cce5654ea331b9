#include "tools/text_encoding.hpp"

#include <cerrno>
#include <cstring>
#include <iconv.h>

namespace plovin::tools {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t valid_sequence(std::string_view s) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    std::size_t len;
    unsigned min;
    if (c >= 0xC2 && c <= 0xDF) len = 2, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, min = 0x10000;
    else return 0;
    if (s.size() < len) return 0;
    unsigned cp = c & (0xFF >> (len + 1));
    for (std::size_t i = 1; i < len; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

}  // namespace

Decoded decode_utf8(std::string_view bytes) {
    Decoded out;
    out.text.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t n = valid_sequence(bytes);
        if (n == 0) {
            out.text += replacement;
            out.lossless = false;
            bytes.remove_prefix(1);
        } else {
            out.text.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        }
    }
    return out;
}

Decoded decode_from(std::string_view bytes, const char* encoding) {
    Decoded out;
    iconv_t cd = iconv_open("UTF-8", encoding);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        out.lossless = false;
        out.text.append(replacement);
        return out;
    }
    // Smallest unit to skip over a malformed sequence.
    const std::size_t unit = std::strncmp(encoding, "UTF-16", 6) == 0 ? 2 : 1;
    std::string buffer(4096, '\0');
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* o = buffer.data();
        std::size_t o_left = buffer.size();
        std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
        out.text.append(buffer.data(), buffer.size() - o_left);
        if (r != static_cast<std::size_t>(-1)) break;
        if (errno == E2BIG) continue;
        // EILSEQ or an incomplete sequence at the end.
        out.text += replacement;
        out.lossless = false;
        std::size_t skip = std::min(unit, in_left);
        in += skip;
        in_left -= skip;
    }
    iconv_close(cd);
    return out;
}

Decoded decode_with_bom(std::string_view bytes, const char* fallback) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return decode_utf8(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE")) return decode_from(bytes.substr(2), "UTF-16LE");
    if (bytes.starts_with("\xFE\xFF")) return decode_from(bytes.substr(2), "UTF-16BE");
    if (fallback) return decode_from(bytes, fallback);
    return decode_utf8(bytes);
}

}  // namespace plovin::tools
