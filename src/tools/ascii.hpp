// ASCII case folding: only 'A'-'Z' and 'a'-'z' compare alike, every other
// byte (UTF-8 included) stands for itself.
#pragma once

#include <string>
#include <string_view>

namespace plovin::tools {

char ascii_lower(char c);
std::string ascii_lower(std::string_view text);

bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view text, std::string_view prefix);

}  // namespace plovin::tools
