// Links that pages may hand to the desktop's default handler (mail, phone,
// web), through the shell call "shell:open" or a request for a new window.
#pragma once

#include "shell/shell.hpp"

#include <string_view>

namespace plovin::shell {

// True for a link of the form ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+
// taken over the whole link: the scheme, one word character (a letter,
// digit, mark or "_", in any script), at least one more character, and no
// line break or other control character anywhere.
bool link_may_open(std::string_view url);

// Starts the default handler for `url`. Any other link is refused with
// "link refused: <url>" and nothing is started.
Result open_link(std::string_view url);

// The "shell:open" call: `args` is {"url": text}.
Result open_link_call(const Json& args);

}  // namespace plovin::shell
