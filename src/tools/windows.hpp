// Window-enumeration callbacks that find a game's window by its title or its
// process, and a window's own child by a text in its title. Each has the
// shape of an enumeration callback: it gets one window and the caller's
// context and answers whether the enumeration goes on.
//
//   auto [tx, rx] = runtime::make_channel<std::string>(1);
//   ProcessWindowSearch search{TitleReport{std::move(tx)}, pid};
//   platform::enum_windows([&](const auto& w) { return collect_process_windows_proc(w, search); });
//   search = {};                       // the reports keep their own senders
//   auto first = co_await rx.recv();   // topmost matching window's title
#pragma once

#include "platform/windows.hpp"
#include "runtime/channel.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace plovin::tools {

// Where the top-level callbacks report titles: each matching window starts
// a task that waits for room in the channel and sends its title; the tasks
// send in the order of the windows. A closed channel drops the titles.
struct TitleReport {
    runtime::Sender<std::string> titles;
    runtime::JoinHandle<void> last{};  // the latest report task
};

struct WindowTitleSearch {
    TitleReport report;
    std::string title;  // the title sought, compared exactly
};

struct ProcessWindowSearch {
    TitleReport report;
    std::uint32_t pid = 0;
};

// Reports each window whose process can be examined and whose title equals
// the title sought. Always goes on.
bool collect_windows_proc(const platform::WindowInfo& window, WindowTitleSearch& search);

// Reports the non-empty title of each visible window of the process. Always goes on.
bool collect_process_windows_proc(const platform::WindowInfo& window, ProcessWindowSearch& search);

// Stores the first window whose title holds "Plovin" (case-sensitive) in
// `slot` and stops; logs every other window and goes on.
bool find_child_window_by_title_proc(const platform::WindowInfo& window, std::optional<platform::WindowId>& slot);

// The same with "Chrome Legacy Window".
bool find_chrome_child_window_proc(const platform::WindowInfo& window, std::optional<platform::WindowId>& slot);

}  // namespace plovin::tools
