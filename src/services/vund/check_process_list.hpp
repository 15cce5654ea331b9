// Which of the page's executable names belong to running processes.
#pragma once

#include "tools/record.hpp"

#include <cstdint>
#include <functional>
#include <string_view>

namespace plovin::services::vund {

using Json = tools::Json;

// Process id of a running process of the name, 0 for none.
using ProcessFinder = std::function<std::uint32_t(std::string_view name)>;

// The texts of `list` (a JSON array; anything else gives []) for which
// `find` names a process, unchanged and in list order, repeats kept. The
// default finder matches exact names, ASCII case-insensitive, and never
// the empty name.
Json check_process_list(const Json& list, const ProcessFinder& find = {});

}  // namespace plovin::services::vund
