// The folder of the program itself.
#pragma once

#include <string>

namespace plovin::platform {

// The folder that holds the running executable; empty when unknown.
std::string executable_dir();

}  // namespace plovin::platform
