// The web form of an address: what a browser requests when it is given the
// text. Every request the program makes goes out in this form, and the file
// names taken from addresses come from it.
#pragma once

#include <string>
#include <string_view>

namespace plovin::tools {

// The address as a browser writes what it was given: leading and trailing
// blanks and control characters dropped, tabs and line breaks removed, and
// what a URL cannot hold raw percent-escaped as UTF-8 bytes, part by part:
// in the path a blank, a control or non-ASCII byte and " < > ` { } | ^ [ ];
// in the query a blank, a control or non-ASCII byte and " < > (and ' for
// the special schemes); in the fragment the same and `. For the special
// schemes (http, https, ws, wss, ftp, file) "\" before the query separates
// like "/", elsewhere it is escaped in the path. Existing escapes ("%20")
// are kept, and the host is left as written (the client maps a non-ASCII
// host to its ASCII form). Applying it twice gives the same text.
// "https://cdn.test/a b.png" becomes "https://cdn.test/a%20b.png".
std::string web_address(std::string_view text);

// The web form with non-ASCII bytes of the host escaped too, so that a
// strict URL parser reads it whole; for reading parts of it, never to be
// requested.
std::string web_address_for_parsing(std::string_view text);

}  // namespace plovin::tools
