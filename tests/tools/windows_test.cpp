/*
 * Checks the callbacks that pick windows out of an enumeration, by exact title, by process, or by
 * a text in a child window's title. Most tests feed them made-up windows; the last one uses real
 * windows on an X display and is skipped without one. Two of the searches report titles through a
 * channel, which `drain` empties once the search is gone. The child searches store the first
 * matching id in a slot and end the walk by returning false.
 */
#include "tools/windows.hpp"

#include "runtime/channel.hpp"
#include <gtest/gtest.h>

#include "support/x_test_window.hpp"

#include <unistd.h>

namespace plovin::tools {
namespace {

using platform::WindowInfo;

// The test's own process id, which names a process that certainly exists while the test runs.
const std::uint32_t self = static_cast<std::uint32_t>(::getpid());

WindowInfo window(platform::WindowId id, std::uint32_t pid, std::string title, bool visible = true) {
    return WindowInfo{id, pid, std::move(title), "", visible, {}};
}

// Every title the reports deliver, in order, once the search is dropped.
template <class Search>
std::vector<std::string> drain(runtime::Receiver<std::string> rx, Search search) {
    // The receiving loop ends only when no sender is left. Callers move their search in, and
    // resetting it here drops its hold on the channel; otherwise the loop would wait forever for
    // another title.
    search = {};
    // The receiver is a parameter of the coroutine and not a capture, so it lives in the
    // coroutine's own frame for as long as the loop runs.
    auto r = runtime::block_on([](runtime::Receiver<std::string> rx) -> runtime::Async<std::vector<std::string>> {
        std::vector<std::string> out;
        for (;;) {
            auto title = co_await rx.recv();
            if (!title) break;
            out.push_back(std::move(*title));
        }
        co_return out;
    }(std::move(rx)));
    // A failed run shows up as a list holding "join failed", which no expected list contains, so
    // the caller's comparison fails with a readable text.
    return r.value_or(std::vector<std::string>{"join failed"});
}

TEST(CollectWindows, ReportsOnlyExactTitlesOfExaminableProcesses) {
    const std::vector<WindowInfo> windows{
        window(1, self, "Demo"),  window(2, self, "demo"),     window(3, self, "Demo 2"),
        window(4, 0, "Demo"),     window(5, self, "Demo", false), window(6, self, ""),
    };
    auto [tx, rx] = runtime::make_channel<std::string>(1);
    WindowTitleSearch search{TitleReport{std::move(tx)}, "Demo"};
    // The callback answers true for matches as well, so the enumeration goes on and a second
    // window with the same title is also reported.
    for (const auto& w : windows) EXPECT_TRUE(collect_windows_proc(w, search));
    // Window 4 names no process; the hidden window 5 counts.
    EXPECT_EQ(drain(std::move(rx), std::move(search)), (std::vector<std::string>{"Demo", "Demo"}));
}

TEST(CollectProcessWindows, ReportsVisibleTitledWindowsOfTheProcessInOrder) {
    std::vector<WindowInfo> windows;
    // Twelve titles go into a channel of size 1 while nobody receives. The callback must therefore
    // return without waiting for room, and the titles must still arrive complete and in order once
    // `drain` starts.
    for (int i = 0; i < 12; ++i) windows.push_back(window(100 + i, 7, "w" + std::to_string(i)));
    windows.push_back(window(200, 7, "hidden", false));
    windows.push_back(window(201, 7, ""));
    windows.push_back(window(202, 8, "other process"));
    auto [tx, rx] = runtime::make_channel<std::string>(1);
    ProcessWindowSearch search{TitleReport{std::move(tx)}, 7};
    for (const auto& w : windows) EXPECT_TRUE(collect_process_windows_proc(w, search));
    std::vector<std::string> expected;
    for (int i = 0; i < 12; ++i) expected.push_back("w" + std::to_string(i));
    EXPECT_EQ(drain(std::move(rx), std::move(search)), expected);
}

TEST(CollectProcessWindows, ClosedChannelDropsTitlesAndEndsTheReports) {
    auto [tx, rx] = runtime::make_channel<std::string>(1);
    ProcessWindowSearch search{TitleReport{std::move(tx)}, 7};
    // With no receiver running and room for one title, at least two of the three reports cannot be
    // delivered when the channel closes.
    for (int i = 0; i < 3; ++i) collect_process_windows_proc(window(i + 1, 7, "t"), search);
    rx.close();
    // Joining the last report shows that closing the channel released the reports still waiting.
    // If one stayed blocked, this call would not return.
    auto last = search.report.last;
    EXPECT_TRUE(last.join_blocking().has_value());
}

TEST(ChildWindowSearch, FirstTitleHoldingTheTextWithItsCapitalsStops) {
    struct Case {
        const char* what;
        bool (*proc)(const WindowInfo&, std::optional<platform::WindowId>&);
        std::vector<std::string> titles;
        std::optional<platform::WindowId> slot;
        // How many windows the walk looks at, the match included, which shows that it stops there.
        std::size_t visited;
    };
    // In the first row "plovin" and "PLOVIN x" differ in capitals, "My Plovin page" is the first
    // title holding the text, and the later exact "Plovin" is not reached, hence slot 4 and 4
    // visits. Without a match the slot stays empty and the whole list is visited.
    const Case cases[] = {
        {"overlay page", find_child_window_by_title_proc, {"", "plovin", "PLOVIN x", "My Plovin page", "Plovin"}, 4, 4},
        {"no match", find_child_window_by_title_proc, {"a", "plovin"}, std::nullopt, 2},
        {"browser content", find_chrome_child_window_proc, {"chrome legacy window", "Chrome Legacy Window", "x"}, 2, 2},
    };
    for (const auto& c : cases) {
        std::optional<platform::WindowId> slot;
        std::size_t visited = 0;
        for (std::size_t i = 0; i < c.titles.size(); ++i) {
            ++visited;
            // Visibility plays no part.
            if (!c.proc(window(i + 1, 0, c.titles[i], false), slot)) break;
        }
        EXPECT_EQ(slot, c.slot) << c.what;
        EXPECT_EQ(visited, c.visited) << c.what;
    }
}

TEST(WindowSearchOnX11, FindsTheTestWindowByTitleAndByPid) {
    test_support::XTestDisplay x;
    if (!x.get()) GTEST_SKIP() << "no X display";
    // The process id in the title keeps windows of another run on the same display from matching
    // the exact title.
    const std::string title = "Plovin search " + std::to_string(self);
    const auto shown = x.create(title, self, true);
    // Created inside `shown` and with process id 0, so it must not appear in the search by
    // process, which expects a single title.
    const auto child = x.create("content Chrome Legacy Window", 0, true, shown);

    auto [tx, rx] = runtime::make_channel<std::string>(1);
    WindowTitleSearch by_title{TitleReport{std::move(tx)}, title};
    ASSERT_TRUE(platform::enum_windows([&](const WindowInfo& w) { return collect_windows_proc(w, by_title); }));
    EXPECT_EQ(drain(std::move(rx), std::move(by_title)), (std::vector<std::string>{title}));

    auto [tx2, rx2] = runtime::make_channel<std::string>(1);
    ProcessWindowSearch by_pid{TitleReport{std::move(tx2)}, self};
    ASSERT_TRUE(platform::enum_windows([&](const WindowInfo& w) { return collect_process_windows_proc(w, by_pid); }));
    EXPECT_EQ(drain(std::move(rx2), std::move(by_pid)), (std::vector<std::string>{title}));

    std::optional<platform::WindowId> slot;
    // The callback stops the walk at its match, and the enumeration still has to report success.
    ASSERT_TRUE(platform::enum_child_windows(shown, [&](const WindowInfo& w) { return find_chrome_child_window_proc(w, slot); }));
    EXPECT_EQ(slot, child);
}

}  // namespace
}  // namespace plovin::tools
