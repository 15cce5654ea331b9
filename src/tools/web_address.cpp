/*
 * Rewrites an address into its browser form in one left-to-right pass. web_form trims the text,
 * recognises a scheme, then handles authority, path, query and fragment in turn, each loop
 * stopping at the character that opens a later part. One index runs through all of them, so their
 * order matters. The two public functions differ only in how non-ASCII bytes of the authority are
 * treated.
 */
#include "tools/web_address.hpp"

#include "tools/ascii.hpp"

namespace plovin::tools {

namespace {

enum class Host { raw, escaped };

bool is_special(std::string_view scheme) {
    for (std::string_view s : {"http", "https", "ws", "wss", "ftp", "file"})
        if (ascii_iequals(scheme, s)) return true;
    return false;
}

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_scheme_char(char c) { return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

// Controls, the blank and every byte above "~".
bool outside_ascii_graphics(unsigned char byte) { return byte <= 0x20 || byte >= 0x7F; }

bool one_of(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

void append_escaped(std::string& out, unsigned char byte) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out += '%';
    // The high half comes first: 0x20 gives %20. Taking the byte unsigned keeps the table index
    // within 0 to 15.
    out += hex[byte >> 4];
    out += hex[byte & 0xF];
}

std::string web_form(std::string_view text, Host host) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and get trimmed
    // as if they were controls.
    const auto c0_or_blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && c0_or_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && c0_or_blank(text.back())) text.remove_suffix(1);
    std::string in;
    in.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') in += c;

    std::string out;
    out.reserve(in.size() + in.size() / 4);
    std::size_t i = 0;
    bool special = false;
    if (!in.empty() && is_alpha(in[0])) {
        std::size_t end = 1;
        while (end < in.size() && is_scheme_char(in[end])) ++end;
        // Without the colon nothing has been copied and i stays 0, so a relative address such as
        // "a/b" goes through the path rules from its first character.
        if (end < in.size() && in[end] == ':') {
            special = is_special(std::string_view(in).substr(0, end));
            out.append(in, 0, end + 1);
            i = end + 1;
        }
    }
    // Depends on the scheme found above: "https:\\host" opens an authority, while "foo:\\host" has
    // its backslashes escaped as path.
    const auto separator = [&](char c) { return c == '/' || (special && c == '\\'); };
    const auto put = [&](char c, bool escape) {
        if (escape) append_escaped(out, static_cast<unsigned char>(c));
        else out += c;
    };

    // The authority: left as written but for what no host or user name holds raw.
    if (i + 1 < in.size() && separator(in[i]) && separator(in[i + 1])) {
        out += "//";
        for (i += 2; i < in.size() && !separator(in[i]) && in[i] != '?' && in[i] != '#'; ++i) {
            const auto byte = static_cast<unsigned char>(in[i]);
            const bool non_ascii = byte >= 0x80;
            // Brackets are absent from this set because IPv6 hosts need them. A backslash gets
            // here only when the scheme is not special; otherwise it has ended the authority.
            put(in[i], (outside_ascii_graphics(byte) && (!non_ascii || host == Host::escaped)) ||
                           one_of(in[i], "\"<>`{}|^\\"));
        }
    }
    for (; i < in.size() && in[i] != '?' && in[i] != '#'; ++i) {
        if (special && in[i] == '\\') {
            out += '/';
            continue;
        }
        // The percent sign is in none of the sets, so "%20" passes through unchanged and a second
        // run finds nothing left to escape.
        put(in[i], outside_ascii_graphics(static_cast<unsigned char>(in[i])) || one_of(in[i], "\"<>`{}|^[]\\"));
    }
    if (i < in.size() && in[i] == '?') {
        out += '?';
        // For https, "?q='a'" becomes "?q=%27a%27"; a scheme outside the special list keeps the
        // quotes. Backslashes are left alone from here on.
        for (++i; i < in.size() && in[i] != '#'; ++i)
            put(in[i], outside_ascii_graphics(static_cast<unsigned char>(in[i])) || one_of(in[i], "\"<>") ||
                           (special && in[i] == '\''));
    }
    if (i < in.size() && in[i] == '#') {
        out += '#';
        // Runs to the end of the text, so a further "#" is kept as an ordinary character.
        for (++i; i < in.size(); ++i)
            put(in[i], outside_ascii_graphics(static_cast<unsigned char>(in[i])) || one_of(in[i], "\"<>`"));
    }
    return out;
}

}  // namespace

std::string web_address(std::string_view text) { return web_form(text, Host::raw); }

std::string web_address_for_parsing(std::string_view text) { return web_form(text, Host::escaped); }

}  // namespace plovin::tools
