// The folder of the program itself.
#pragma once

#include <expected>
#include <string>

namespace plovin::platform {

// The running executable's path.
std::expected<std::string, std::string> executable_path();

// The folder that holds the running executable; empty when unknown.
std::string executable_dir();

}  // namespace plovin::platform
