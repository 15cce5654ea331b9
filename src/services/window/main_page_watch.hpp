// Window "main"'s page until it reports that it has loaded
// (`common_ui_load_complete`). Only a page that shows no sign of life is
// loaded again: its load failed (an error status, an answer that is not a
// page, a network failure, a load left after its retries), or it made no
// command call within a bound of its load's start. Each reload is logged at
// ERROR, a bounded number in a row; after the last one the program ends
// through the start-up failure path (dialog, 1001). A page that has made a
// call is never loaded again: when it has not reported within the bound,
// one ERROR line says so and its report is still awaited.
#pragma once

#include "runtime/runtime.hpp"

#include <chrono>
#include <string>

namespace plovin::services::window {

struct MainPageWatchOptions {
    // From the load's start to the page's first call, and to its report.
    std::chrono::milliseconds ready_within{60'000};
    int reloads = 3;
};

// The options with PLOVIN_MAIN_PAGE_TIMEOUT (seconds) applied.
MainPageWatchOptions main_page_watch_options();

// Opens the watch before window "main" is built, so that no report of its
// first load is missed; `start_main_page_watch` then watches it, loading
// `url` again when needed. A new watch replaces an earlier one.
void arm_main_page_watch();
void start_main_page_watch(std::string url, MainPageWatchOptions options);

// The shell's report of a failed load of window "main" (any thread).
void main_page_load_failed(std::string why);
// Window "main"'s page made a command call (any thread; cheap once seen).
void main_page_called();
// The main page has loaded: the watch ends.
void main_page_ready();

}  // namespace plovin::services::window
