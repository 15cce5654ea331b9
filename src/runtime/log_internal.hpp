// What the logging sources share among themselves (log.cpp, log_format.cpp,
// log_capture.cpp); modules include runtime/log.hpp.
#pragma once

#include "runtime/log.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace plovin::log {

struct Span::Data {
    std::string name;
    Fields fields;
    std::atomic<bool> alive{true};
};

namespace detail {

// Everything of a line after the level: the thread's name (right-aligned to
// the widest one shown so far), the open spans, target, place, message and
// fields.
std::string format_body(std::string_view thread, const std::vector<std::shared_ptr<Span::Data>>& spans,
                        std::string_view target, std::string_view file, int line, std::string_view message,
                        const Fields& fields);

// True when an active Capture wants records of `level`.
bool capture_wants(Level level);
// Hands `record` to every active Capture that wants it.
void deliver(const Record& record);

}  // namespace detail

}  // namespace plovin::log
