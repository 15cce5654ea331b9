// The frame scripts of a window as the web view takes them: the URL
// patterns that select frames, and the source guarded by the exact origin.
#pragma once

#include "shell/shell.hpp"

#include <string>
#include <vector>

namespace plovin::shell {

// "scheme://host/*" for each origin that parses as an http(s) origin (the
// web view's patterns name no port); the others are left out.
std::vector<std::string> frame_script_patterns(const FrameScript& script);

// The source, run only when the frame's origin is exactly one of the
// script's origins (port included).
std::string guarded_frame_script(const FrameScript& script);

}  // namespace plovin::shell
