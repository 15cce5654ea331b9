/*
 * Decides whether a page may run a command by matching its origin, window and command name against
 * a list of entries. Listed origins and the caller's origin both pass through split_origin, so
 * they are compared in the same lower-case form. AccessList parses its entries once when built and
 * scans them in order on each check, while check_page_call builds a temporary list for a single
 * question.
 */
#include "shell/access.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

namespace plovin::shell {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

struct Origin {
    std::string scheme, host, port;
};

// The port is kept as written and no default is filled in: an address that names none yields an
// empty port.
std::optional<Origin> split_origin(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed || !parsed->has_authority() || parsed->host().empty()) return std::nullopt;
    return Origin{lower(parsed->scheme()), lower(parsed->host()), std::string(parsed->port())};
}

}  // namespace

std::string origin_of(std::string_view url) {
    auto o = split_origin(url);
    if (!o) return {};
    std::string out = o->scheme + "://" + o->host;
    if (!o->port.empty()) out += ":" + o->port;
    return out;
}

std::expected<void, std::string> check_page_call(const std::vector<PageAccess>& access, std::string_view window,
                                                 std::string_view origin, std::string_view name) {
    return AccessList(access).check(window, origin, name);
}

AccessList::AccessList(std::vector<PageAccess> access) {
    entries_.reserve(access.size());
    for (auto& a : access) {
        Entry e{std::move(a), std::nullopt};
        // Read from e because a has already been moved from. An entry whose origin does not parse
        // stays in the list without one, and check skips it, so it permits nothing.
        if (auto o = split_origin(e.access.origin)) e.origin = std::array{o->scheme, o->host, o->port};
        entries_.push_back(std::move(e));
    }
}

std::expected<void, std::string> AccessList::check(std::string_view window, std::string_view origin,
                                                   std::string_view name) const {
    auto refused = [&](std::string_view why) {
        return std::unexpected("command " + std::string(name) + " refused: " + std::string(why));
    };
    auto parsed = split_origin(origin);
    if (!parsed) return refused("page has no origin");
    // The embedded scheme is only excused from https; its origin must still be found in the list
    // below.
    const bool embedded = parsed->scheme == embedded_scheme;
    if (!embedded && parsed->scheme != "https") return refused("origin " + std::string(origin) + " is not https");

    // Origin and window are matched together: an entry of the same origin
    // for another window (two settings naming one host) never shadows it.
    const PageAccess* entry = nullptr;
    // Tells the two later refusals apart: an origin in no entry, and one listed only for other
    // windows.
    bool origin_listed = false;
    for (const auto& e : entries_) {
        // An entry without a port stands for every port of its host.
        if (!e.origin) continue;
        const auto& [scheme, host, port] = *e.origin;
        if (scheme != parsed->scheme || host != parsed->host || (!port.empty() && port != parsed->port)) continue;
        origin_listed = true;
        if (std::ranges::find(e.access.windows, window) != e.access.windows.end()) {
            entry = &e.access;
            break;
        }
    }
    if (!origin_listed) return refused("origin " + std::string(origin) + " may not call commands");
    if (!entry) return refused("origin " + std::string(origin) + " may not call from window " + std::string(window));
    // Built-in names have passed the origin and window tests like the rest and skip only the
    // command list. An empty list restricts nothing.
    const bool builtin = name.starts_with(builtin_prefix);
    if (!builtin && !entry->commands.empty() && std::ranges::find(entry->commands, name) == entry->commands.end())
        return refused("not allowed for origin " + std::string(origin));
    return {};
}

}  // namespace plovin::shell
