// The pages compiled into the executable from pages/ (library plovin_pages).
#pragma once

#include "shell/shell.hpp"

#include <span>
#include <string_view>

namespace plovin::shell {

// The asset served under `path` ("/loading.html"), or null.
const Asset* find_embedded_asset(std::string_view path);
std::span<const Asset> embedded_assets();

}  // namespace plovin::shell
