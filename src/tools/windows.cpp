/*
 * Filters enumerated windows by title or process and hands the result back in one of two ways. The
 * top-level callbacks queue each matching title as a task chained to the one before it, so a
 * synchronous callback need not wait for room in the channel. The child callbacks share one
 * substring search that fills the caller's slot and ends the enumeration.
 */
#include "tools/windows.hpp"

#include "runtime/log.hpp"

#include <fmt/format.h>

namespace plovin::tools {

namespace {

runtime::Async<void> send_title(runtime::JoinHandle<void> previous, runtime::Sender<std::string> titles,
                                std::string title) {
    if (previous.valid()) {
        // Only the wait matters, as it keeps the titles in order; the earlier task's outcome is
        // discarded.
        auto done = co_await previous.join();
        (void)done;
    }
    auto sent = co_await titles.send(std::move(title));
    (void)sent;
}

void report(TitleReport& report, const std::string& title) {
    if (!report.titles.valid()) return;
    // The new task gets its own copies of the old handle, the sender and the title before `last`
    // is replaced, so it relies on neither the window nor the search context afterwards.
    report.last = runtime::spawn(send_title(report.last, report.titles, title));
}

bool find_child_by_text(const platform::WindowInfo& window, std::optional<platform::WindowId>& slot,
                        std::string_view text) {
    // Without a match the slot keeps what it held, so the caller should pass it in empty.
    if (window.title.find(text) != std::string::npos) {
        slot = window.id;
        return false;
    }
    const log::Fields fields{{"msg", fmt::format("子窗口句柄: {:#x}, 标题: {}", window.id, window.title)}};
    LOG_INFO_F("Plovin::tools::windows", fields, "");
    return true;
}

}  // namespace

bool collect_windows_proc(const platform::WindowInfo& window, WindowTitleSearch& search) {
    if (!platform::window_process_image(window.pid)) return true;
    if (window.title.empty()) return true;
    if (window.title == search.title) report(search.report, window.title);
    return true;
}

bool collect_process_windows_proc(const platform::WindowInfo& window, ProcessWindowSearch& search) {
    if (!window.visible || window.pid != search.pid) return true;
    if (window.title.empty()) return true;
    report(search.report, window.title);
    return true;
}

bool find_child_window_by_title_proc(const platform::WindowInfo& window, std::optional<platform::WindowId>& slot) {
    return find_child_by_text(window, slot, "Plovin");
}

bool find_chrome_child_window_proc(const platform::WindowInfo& window, std::optional<platform::WindowId>& slot) {
    return find_child_by_text(window, slot, "Chrome Legacy Window");
}

}  // namespace plovin::tools
