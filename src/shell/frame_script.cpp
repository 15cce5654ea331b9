/*
 * Prepares a frame script for the web view with two filters: URL patterns that choose frames by
 * scheme and host, and a guard in the source that compares the whole origin. Both take their
 * origins from web_origin, so an unusable one is dropped from both.
 */
#include "shell/frame_script.hpp"

#include "shell/access.hpp"

#include <boost/url/parse.hpp>

namespace plovin::shell {

namespace {

// The origin's canonical text, or empty when it is no http(s) origin.
std::string web_origin(const std::string& text) {
    std::string origin = origin_of(text);
    if (!origin.starts_with("https://") && !origin.starts_with("http://")) return {};
    // A page's origin never names its scheme's default port.
    for (const char* tail : {"https://", "http://"}) {
        const std::string port = std::string(tail) == "https://" ? ":443" : ":80";
        if (origin.starts_with(tail) && origin.ends_with(port)) origin.resize(origin.size() - port.size());
    }
    return origin;
}

}  // namespace

std::vector<std::string> frame_script_patterns(const FrameScript& script) {
    std::vector<std::string> out;
    for (const auto& o : script.origins) {
        const std::string origin = web_origin(o);
        if (origin.empty()) continue;
        auto parsed = boost::urls::parse_uri(origin);
        out.push_back(std::string(parsed->scheme()) + "://" + std::string(parsed->host()) + "/*");
    }
    return out;
}

std::string guarded_frame_script(const FrameScript& script) {
    Json origins = Json::array();
    for (const auto& o : script.origins) {
        const std::string origin = web_origin(o);
        if (!origin.empty()) origins.push_back(origin);
    }
    // Without usable origins the list is "[]", indexOf gives -1 and the source never runs. The
    // line break before the closing brace keeps a trailing line comment in the source from
    // swallowing it.
    return "if (" + origins.dump(-1, ' ', true) + ".indexOf(location.origin) >= 0) {\n" + script.source + "\n}\n";
}

}  // namespace plovin::shell
