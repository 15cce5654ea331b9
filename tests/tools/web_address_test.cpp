/*
 * Checks how text typed or stored as a web address is turned into one that can be requested. The
 * first test maps single inputs to exact results, part by part of the address. The second checks
 * that `web_address` and the stricter `web_address_for_parsing` leave their own output unchanged,
 * and that the stricter form is accepted by the Boost.URL parser.
 */
#include "tools/web_address.hpp"

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

namespace plovin::tools {
namespace {

TEST(WebAddress, EscapesWhatEachPartCannotHoldRaw) {
    struct Case {
        const char* text;
        const char* address;
    };
    // The same character is treated differently from part to part. An apostrophe becomes %27 in
    // the query but stays in path and fragment, a backquote is escaped in path and fragment but
    // stays in the query, and brackets, bars and braces are escaped in the path but not in the
    // query. Blanks at the ends are trimmed and line breaks inside are removed. Existing escapes
    // and a lone "%" are kept, so %20 does not turn into %2520.
    const Case cases[] = {
        {"https://cdn.example.com/img/sp/a b.png", "https://cdn.example.com/img/sp/a%20b.png"},
        {"https://cdn.example.com/a%20b.png", "https://cdn.example.com/a%20b.png"},
        {"  https://cdn.example.com/a.png \t", "https://cdn.example.com/a.png"},
        {"https://cdn.example.com/a\nb\r.png", "https://cdn.example.com/ab.png"},
        {"https://cdn.example.com/\xe5\x9b\xbe.png", "https://cdn.example.com/%E5%9B%BE.png"},
        {"https://cdn.example.com/\x7f\x01.png", "https://cdn.example.com/%7F%01.png"},
        {"https://cdn.example.com/<`{x}`>\"'.png", "https://cdn.example.com/%3C%60%7Bx%7D%60%3E%22'.png"},
        {"https://cdn.example.com/a|b^c[d].png", "https://cdn.example.com/a%7Cb%5Ec%5Bd%5D.png"},
        {"https://cdn.example.com/p?q=a b'`\"#f g'`", "https://cdn.example.com/p?q=a%20b%27`%22#f%20g'%60"},
        {"https://cdn.example.com/p?q=[1]|{2}^", "https://cdn.example.com/p?q=[1]|{2}^"},
        {"https://cdn.example.com/p#a?b c", "https://cdn.example.com/p#a?b%20c"},
        // "\" is a separator in the special schemes, host end included.
        {"https://cdn.example.com/a\\b\\c.png", "https://cdn.example.com/a/b/c.png"},
        {"HTTP:\\\\cdn.example.com\\a.png", "HTTP://cdn.example.com/a.png"},
        {"https://cdn.example.com/p?a\\b", "https://cdn.example.com/p?a\\b"},
        {"web+x://host/a\\b", "web+x://host/a%5Cb"},
        // The host as written (the client makes a non-ASCII one ASCII),
        // an IPv6 literal and its port included.
        {"https://\xe5\x9b\xbe.example.com/a b", "https://\xe5\x9b\xbe.example.com/a%20b"},
        {"https://[::1]:8443/[x]", "https://[::1]:8443/%5Bx%5D"},
        {"https://user name@host/", "https://user%20name@host/"},
        // Without a scheme it is all path.
        {"/images/a b.png", "/images/a%20b.png"},
        {"100%", "100%"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(web_address(c.text), c.address) << c.text;
}

TEST(WebAddress, IsItsOwnWebFormAndParsesWhereTheTextWasAnAddress) {
    // Each text mixes several rewrites, because the result of one could be picked up by another on
    // a second pass: an escaped "%", or a backslash that has become a slash.
    const char* texts[] = {
        "https://cdn.example.com/x y/\xc3\xa9 \"1\"[2].png?q=a b#f g",
        "https:\\\\cdn.example.com\\a|b\\c^d.png",
        " \thttps://\xe5\x9b\xbe.example.com/{a}/<b>?x='y'#`z`\n",
        "https://cdn.example.com/%E5%9B%BE%20x.png",
    };
    for (const char* text : texts) {
        const std::string once = web_address(text);
        // Callers may hold an address that was already converted, and converting it again must not
        // change it.
        EXPECT_EQ(web_address(once), once) << text;
        const std::string parsed = web_address_for_parsing(text);
        EXPECT_EQ(web_address_for_parsing(parsed), parsed) << text;
        // The plain form may keep raw characters that a strict URI parser refuses, such as a
        // non-ASCII host or brackets in the query, so only the parsing form is tested here.
        EXPECT_TRUE(boost::urls::parse_uri(parsed)) << parsed;
    }
    // This is where the two forms differ: `web_address` leaves this host as written, while the
    // parsing form escapes its three UTF-8 bytes as %E5%9B%BE.
    EXPECT_EQ(web_address_for_parsing("https://\xe5\x9b\xbe.example.com/a"), "https://%E5%9B%BE.example.com/a");
}

}  // namespace
}  // namespace plovin::tools
