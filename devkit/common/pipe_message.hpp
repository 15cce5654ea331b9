// A stand-in's read of one message from an accepted pipe connection (header
// only).
#pragma once

// runtime.hpp needs <variant> before it outside the precompiled header.
#include <variant>

#include "platform/pipe.hpp"
#include "runtime/runtime.hpp"

#include <string>

namespace plovin::devkit {

// Reads the connection until its peer's end (or a failed read), closes it
// and gives what came.
inline runtime::Async<std::string> read_pipe_message(platform::PipeConnection& connection) {
    std::string text;
    char buffer[4096];
    for (;;) {
        auto got = co_await connection.read_some(buffer);
        if (!got || *got == 0) break;
        text.append(buffer, *got);
    }
    connection.close();
    co_return text;
}

}  // namespace plovin::devkit
