// Tests only (the test control socket): the replies to a command's calls
// held back for given times before they take the program's own way to the
// page, so that a run can have calls answered late, at times it chooses.
#pragma once

#include "shell/shell.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace plovin::shell {

class ReplyDelays {
public:
    ReplyDelays();
    // Ends the timer thread: replies still held are released unsent.
    ~ReplyDelays();
    ReplyDelays(const ReplyDelays&) = delete;
    ReplyDelays& operator=(const ReplyDelays&) = delete;

    // The replies of `command`'s later calls are held for `delays` in turn
    // (the list starts again at its end); an empty list holds none.
    void set(const std::string& command, std::vector<std::chrono::milliseconds> delays);
    // `reply`, or a reply that hands its answer on after the next delay of `command`.
    ReplyFn wrap(const std::string& command, ReplyFn reply);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace plovin::shell
