// Which pages may call the program: the origin and window check every page
// call passes before it reaches the command handler.
#pragma once

#include "shell/shell.hpp"

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plovin::shell {

// "scheme://host[:port]" of an address, scheme and host in lower case;
// empty when the address has no host.
std::string origin_of(std::string_view url);

// Accepts a call of `name` from a page at `origin` shown in window `window`,
// or gives the reason it is refused. Only the embedded origin and https
// origins of the list pass, and only from the windows listed for them: the
// first entry whose origin and windows both match applies. An entry with a
// command list allows those commands and the shell's own page calls,
// nothing else.
std::expected<void, std::string> check_page_call(const std::vector<PageAccess>& access, std::string_view window,
                                                 std::string_view origin, std::string_view name);

// The list of check_page_call with each entry's origin read once, for the
// check every call passes.
class AccessList {
public:
    AccessList() = default;
    explicit AccessList(std::vector<PageAccess> access);
    std::expected<void, std::string> check(std::string_view window, std::string_view origin,
                                           std::string_view name) const;

private:
    struct Entry {
        PageAccess access;
        // Lower-case scheme and host, and the port; none for an origin without a host.
        std::optional<std::array<std::string, 3>> origin;
    };
    std::vector<Entry> entries_;
};

}  // namespace plovin::shell
