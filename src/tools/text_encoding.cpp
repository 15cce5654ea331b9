/*
 * Converts bytes of a named or detected encoding to UTF-8, substituting U+FFFD for what cannot be
 * read. decode_with_bom chooses the route: UTF-8 goes through the platform helpers, other
 * encodings through an iconv loop in decode_from. Each call opens and closes its own iconv
 * descriptor, so calls share no state.
 */
#include "tools/text_encoding.hpp"

#include "platform/utf8.hpp"
#include "tools/ascii.hpp"

#include <cerrno>
#include <iconv.h>

namespace plovin::tools {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

}  // namespace

Decoded decode_utf8(std::string_view bytes) {
    if (platform::is_valid_utf8(bytes)) return {std::string(bytes), true};
    return {platform::encode_utf8(platform::decode_utf8_lossy(bytes)), false};
}

bool encoding_known(const char* encoding) {
    iconv_t cd = iconv_open("UTF-8", encoding);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    iconv_close(cd);
    return true;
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
    const std::size_t unit = ascii_istarts_with(encoding, "UTF-16") ? 2 : 1;
    // A fixed window that is reused: each round's output is appended to the result before the next
    // round overwrites it.
    std::string buffer(4096, '\0');
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* o = buffer.data();
        std::size_t o_left = buffer.size();
        const std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
        // Saved at once, because the append below may allocate and change errno.
        const int error = errno;
        out.text.append(buffer.data(), buffer.size() - o_left);
        if (r != static_cast<std::size_t>(-1)) break;
        // The window is full, not the input bad: iconv has already advanced in and in_left, so the
        // next round resumes there.
        if (error == E2BIG) continue;
        out.text += replacement;
        out.lossless = false;
        if (error == EINVAL) break;  // a sequence cut off by the end
        // EILSEQ: skip one unit.
        std::size_t skip = std::min(unit, in_left);
        in += skip;
        // Shrinking in_left on each malformed unit is what guarantees the loop ends; in UTF-16 the
        // two-byte step also keeps later units aligned.
        in_left -= skip;
    }
    iconv_close(cd);
    return out;
}

Decoded decode_with_bom(std::string_view bytes, const char* fallback) {
    // A mark wins over the fallback, and it is cut off here so that it does not show up as U+FEFF
    // in the text.
    if (bytes.starts_with("\xEF\xBB\xBF")) return decode_utf8(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE")) return decode_from(bytes.substr(2), "UTF-16LE");
    if (bytes.starts_with("\xFE\xFF")) return decode_from(bytes.substr(2), "UTF-16BE");
    if (fallback) return decode_from(bytes, fallback);
    return decode_utf8(bytes);
}

}  // namespace plovin::tools
