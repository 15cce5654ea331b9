// Addresses as pages, the web engine and the service hand them over: the
// origin check of every page call, the cloud-game server's Origin check,
// the custom and payment window checks, the links pages may hand to the
// desktop, the web form every request asks for, and the file name taken
// from an address. A call is only let through from a listed origin, a link
// handed on has one of the four schemes and no control character, the web
// form is its own web form and holds nothing a URL cannot hold raw, and a
// file name is one plain name.
#include "services/cloud_game/server.hpp"
#include "services/window/custom_window.hpp"
#include "services/window/payment_window.hpp"
#include "shell/access.hpp"
#include "shell/link_open.hpp"
#include "tools/path.hpp"
#include "tools/web_address.hpp"

#include <boost/url/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace plovin;

const std::vector<shell::PageAccess>& access() {
    static const std::vector<shell::PageAccess> list = {
        {std::string(shell::embedded_origin), {"main", "loading"}, {}},
        {"https://localhost", {"main"}, {}},
        {"https://chat.example.com:8443", {"customService"}, {"open_url"}},
    };
    return list;
}

bool listed(const std::string& origin) {
    return origin == shell::embedded_origin || origin.starts_with(std::string(shell::embedded_origin) + ":") ||
           origin == "https://localhost" || origin.starts_with("https://localhost:") ||
           origin == "https://chat.example.com:8443";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::string origin = shell::origin_of(text);
    for (const char* window : {"main", "customService"}) {
        for (const char* name : {"open_url", "common_exit"}) {
            if (shell::check_page_call(access(), window, text, name) && !listed(origin)) std::abort();
        }
    }
    if (auto o = services::cloud_game::url_origin(text)) {
        if (!o->starts_with("http://") && !o->starts_with("https://")) std::abort();
    }
    (void)services::window::is_custom_window_address(text);
    (void)services::window::is_gateway_address(text, "pay.example.com");
    if (shell::link_may_open(text)) {
        if (!text.starts_with("mailto:") && !text.starts_with("tel:") && !text.starts_with("http://") &&
            !text.starts_with("https://"))
            std::abort();
        for (const unsigned char c : text)
            if (c < 0x20 || c == 0x7F) std::abort();
    }
    const std::string web = tools::web_address(text);
    if (tools::web_address(web) != web) std::abort();
    const std::string readable = tools::web_address_for_parsing(text);
    if (tools::web_address_for_parsing(readable) != readable) std::abort();
    for (const unsigned char c : readable)
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>') std::abort();
    // Its path (up to the query or fragment) holds none of what a path cannot hold raw.
    const auto scheme_end = readable.find(':');
    const auto path_end = std::min(readable.find_first_of("?#"), readable.size());
    for (std::size_t i = scheme_end == std::string::npos ? 0 : scheme_end + 1; i < path_end; ++i) {
        if (std::string_view("`{}|^").find(readable[i]) != std::string_view::npos) std::abort();
    }
    // A text read as an absolute URL is still one in its web form (what is
    // kept raw is only what the URL already held).
    const std::string_view head(readable.data(), path_end);
    if (boost::urls::parse_uri(std::string(text.substr(0, std::min(text.find_first_of("?#"), text.size())))) &&
        text.find_first_of("\\%\t\n\r") == std::string_view::npos && !boost::urls::parse_uri(head))
        std::abort();
    if (auto name = tools::url_file_name(text)) {
        if (name->empty() || *name == "." || *name == ".." || name->find_first_of("/\\") != std::string::npos)
            std::abort();
    }
    return 0;
}
