// The script every window's top frame runs at document start, before the
// page's own: `window.plovin` (invoke, listen, window.close/startDrag, open)
// over the web view's script message handler of the same name.
#pragma once

#include <string_view>

namespace plovin::shell {

// Name of the script message handler the bridge posts calls to.
inline constexpr std::string_view page_message_handler = "plovin";

// The bridge's JavaScript source.
std::string_view page_bridge_script();

}  // namespace plovin::shell
