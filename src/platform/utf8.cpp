/*
 * Checks, decodes and encodes UTF-8 held in memory. Validation and lossy decoding walk the text
 * with one shared sequence reader, so they agree on what is valid: the first stops at a bad
 * sequence, the second replaces it and goes on.
 */
#include "platform/utf8.hpp"

namespace plovin::platform {

namespace {

// Length of the valid sequence at `i` (0 when invalid) and, for an invalid
// one, how many bytes form its maximal invalid part.
std::size_t next_sequence(std::string_view s, std::size_t i, char32_t& cp, std::size_t& skip) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    skip = 1;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    std::size_t len = 0;
    // Bounds for the second byte only; some lead bytes narrow them. E0 and F0 raise the lower
    // bound to refuse overlong forms, ED lowers the upper one to refuse surrogates, and F4 to stay
    // within 0x10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        // Stray continuation bytes, C0, C1 and F5 upwards can't start a sequence; `skip` stays 1.
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) return 0;
        const unsigned char cc = b(k);
        const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
        if (cc < min || cc > max) return 0;
        // E2 82 AC grows from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (cc & 0x3F);
        // Counts the bytes accepted so far. In E2 82 41 the third byte fails with `skip` at 2, so
        // the decoder writes one U+FFFD and still reads 41 as "A".
        skip = k + 1;
    }
    return len;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t skip = 0;
        const auto len = next_sequence(text, i, cp, skip);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::u32string decode_utf8_lossy(std::string_view text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t skip = 0;
        const auto len = next_sequence(text, i, cp, skip);
        if (len == 0) {
            out.push_back(U'\uFFFD');
            i += skip;
        } else {
            out.push_back(cp);
            i += len;
        }
    }
    return out;
}

// `cp` must be a code point up to 0x10FFFF and no surrogate; neither is checked here.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string encode_utf8(std::u32string_view code_points) {
    std::string out;
    for (char32_t cp : code_points) append_utf8(out, cp);
    return out;
}

}  // namespace plovin::platform
