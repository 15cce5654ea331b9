/*
 * Checks how the window tree is turned into records, first on plain data and then on a real X
 * display. FakeSource answers the queries of WindowSource from a map, so the tests can pose
 * missing lists, vanished windows and nested frames without a server. The functions under test
 * take that source and return windows topmost first, which is why expected orders run backwards
 * from the input lists. The last test creates its own X windows and goes through the functions
 * that take no source, and it is skipped where no display can be opened.
 */
#include "platform/windows.hpp"

#include <gtest/gtest.h>

#include "support/x_test_window.hpp"

#include <algorithm>
#include <map>

namespace plovin::platform {
namespace {

// A window system given as plain data.
class FakeSource : public WindowSource {
public:
    // An empty optional means the list is not offered at all, which sends the code under test to
    // the next way of finding windows. Ids are held bottom to top.
    std::optional<std::vector<WindowId>> stacking, clients;
    // An id that is named in a list or among children but has no entry here plays a window that
    // has gone.
    std::map<WindowId, Raw> windows;

    WindowId root() override { return 1; }
    std::optional<std::vector<WindowId>> client_list_stacking() override { return stacking; }
    std::optional<std::vector<WindowId>> client_list() override { return clients; }
    std::optional<Raw> describe(WindowId id) override {
        auto it = windows.find(id);
        if (it == windows.end()) return std::nullopt;
        return it->second;
    }
};

// Gives a viewable window with the newer title property set. Everything else stays at its default,
// so tests that need a pid, a class or an iconic window set those fields themselves.
WindowSource::Raw raw(std::string title, std::vector<WindowId> children = {}, bool managed = false) {
    WindowSource::Raw r;
    r.net_wm_name = std::move(title);
    r.children = std::move(children);
    r.managed = managed;
    r.viewable = true;
    return r;
}

std::vector<WindowId> ids(const std::vector<WindowInfo>& list) {
    std::vector<WindowId> out;
    for (const auto& w : list) out.push_back(w.id);
    return out;
}

TEST(WindowTree, TopLevelOrderFromClientListsOrTheTree) {
    struct Case {
        const char* what;
        std::optional<std::vector<WindowId>> stacking, clients;
        std::vector<WindowId> expected;
    };
    // In the third row the list is 10, 99, 10, 20. Window 99 has no entry and the second 10
    // repeats the first, which leaves 10 and 20, returned as 20, 10.
    const Case cases[] = {
        {"stacking list, topmost first", std::vector<WindowId>{10, 20, 30}, std::vector<WindowId>{30, 10, 20}, {30, 20, 10}},
        {"client list when no stacking list", std::nullopt, std::vector<WindowId>{10, 20}, {20, 10}},
        {"gone and repeated windows are dropped", std::vector<WindowId>{10, 99, 10, 20}, std::nullopt, {20, 10}},
        // No window manager lists: root children, each frame replaced by the
        // managed window inside it, a plain window kept as it is.
        {"tree walk", std::nullopt, std::nullopt, {302, 200, 101}},
    };
    for (const auto& c : cases) {
        FakeSource s;
        s.stacking = c.stacking;
        s.clients = c.clients;
        // Used by the tree walk row. From the top, 300 leads through 301 to the managed 302; 200
        // has only the unmanaged 201 inside, so 200 itself is kept; 100 gives way to 101. That
        // makes 302, 200, 101.
        s.windows[1] = raw("", {100, 200, 300});
        s.windows[10] = raw("ten");
        s.windows[20] = raw("twenty");
        s.windows[30] = raw("thirty");
        s.windows[100] = raw("", {101});
        s.windows[101] = raw("client in frame", {}, true);
        s.windows[200] = raw("no manager", {201});
        s.windows[201] = raw("inner");
        s.windows[300] = raw("", {301});
        s.windows[301] = raw("decoration", {302});
        s.windows[302] = raw("deep client", {}, true);
        EXPECT_EQ(ids(top_level_windows(s)), c.expected) << c.what;
    }
}

TEST(WindowTree, RecordsCarryPidTitleClassVisibilityAndChildren) {
    FakeSource s;
    s.clients = std::vector<WindowId>{10, 20, 30};
    auto a = raw("net name", {11, 12});
    a.wm_name = "old name";
    a.pid = 4242;
    a.class_name = "Game";
    s.windows[10] = a;
    // With no newer title set, the title has to come from wm_name. Window 10 has both, and there
    // the newer one wins.
    WindowSource::Raw b;
    b.wm_name = "only WM_NAME";
    s.windows[20] = b;
    s.windows[30] = WindowSource::Raw{};
    WindowSource::Raw minimised;
    // Viewable stays unset here, so being managed and iconic is what must make this window count
    // as visible.
    minimised.managed = minimised.iconic = true;
    s.windows[40] = minimised;
    s.clients->push_back(40);

    // The client list is 10, 20, 30, 40 and comes back reversed, so index 3 is window 10 and index
    // 0 is window 40.
    const auto list = top_level_windows(s);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[3], (WindowInfo{10, 4242, "net name", "Game", true, {12, 11}}));
    EXPECT_EQ(list[2], (WindowInfo{20, 0, "only WM_NAME", "", false, {}}));
    EXPECT_EQ(list[1].title, "");
    EXPECT_TRUE(list[0].visible) << "a minimised window counts as visible";
}

TEST(WindowTree, ChildrenDepthFirstTopmostFirst) {
    FakeSource s;
    s.windows[10] = raw("top", {11, 12});
    s.windows[11] = raw("lower", {111});
    s.windows[111] = raw("lower's child");
    s.windows[12] = raw("upper", {121, 999});
    s.windows[121] = raw("upper's child");
    // Each child is followed by its own subtree before the next sibling: 12, then 121 below it,
    // then 11 and 111. Child 999 has no entry and is left out, and so is the parent itself.
    EXPECT_EQ(ids(child_windows(s, 10)), (std::vector<WindowId>{12, 121, 11, 111}));
    // A parent that does not exist gives an empty list.
    EXPECT_TRUE(child_windows(s, 5).empty());
}

TEST(WindowTitle, HeldAsA512UnitBuffer) {
    const std::string smile = "\xF0\x9F\x98\x80";  // two UTF-16 units
    struct Case {
        const char* what;
        std::string raw, title;
    };
    // The limit counts UTF-16 units, not bytes or characters. 509 letters and a pair make exactly
    // 511, so the pair stays and the y goes. After 510 letters only half the pair fits, and that
    // lone half becomes U+FFFD, the bytes EF BF BD.
    const Case cases[] = {
        {"short", "Demo 例", "Demo 例"},
        {"cut at 511 units", std::string(600, 'x'), std::string(511, 'x')},
        {"pair that fits exactly", std::string(509, 'x') + smile + "y", std::string(509, 'x') + smile},
        {"pair cut in half", std::string(510, 'x') + smile, std::string(510, 'x') + "\xEF\xBF\xBD"},
        {"invalid bytes replaced", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
    };
    for (const auto& c : cases) EXPECT_EQ(window_title_text(c.raw), c.title) << c.what;
}

TEST(WindowsOnX11, FindsARealWindowByTitleAndPid) {
    test_support::XTestDisplay x;
    if (!x.get()) GTEST_SKIP() << "no X display";
    const std::string title = "Plovin test window " + std::to_string(::getpid()) + " 例";
    const Window shown = x.create(title, static_cast<std::uint32_t>(::getpid()), true);
    const Window hidden = x.create(title + " hidden", static_cast<std::uint32_t>(::getpid()), false);
    const Window child = x.create("Plovin child", 0, true, shown);
    // Minimised the way a window manager marks it: unmapped, WM_STATE iconic.
    const Window minimised = x.create(title + " minimised", static_cast<std::uint32_t>(::getpid()), false);
    const Atom wm_state = XInternAtom(x.get(), "WM_STATE", False);
    // Xlib takes format 32 property data as an array of long, even where long has 64 bits, so a
    // 32-bit integer type would be misread here.
    const long iconic[2] = {3, 0};
    XChangeProperty(x.get(), minimised, wm_state, wm_state, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(iconic), 2);
    // Xlib buffers requests. The listing is not handed this display, so the windows must have
    // reached the server before it runs.
    XSync(x.get(), False);

    auto list = list_top_level_windows();
    ASSERT_TRUE(list.has_value()) << list.error();
    // Returns an iterator into the list, so each result is compared with end before it is
    // dereferenced.
    auto find = [&](WindowId id) { return std::find_if(list->begin(), list->end(), [&](auto& w) { return w.id == id; }); };
    auto found = find(shown);
    ASSERT_NE(found, list->end());
    EXPECT_EQ(found->title, title);
    EXPECT_EQ(found->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(found->class_name, "PlovinTest");
    EXPECT_TRUE(found->visible);
    EXPECT_EQ(found->children, (std::vector<WindowId>{child}));
    auto unmapped = find(hidden);
    ASSERT_NE(unmapped, list->end());
    EXPECT_FALSE(unmapped->visible);
    ASSERT_NE(find(minimised), list->end());
    EXPECT_TRUE(find(minimised)->visible);

    auto children = list_child_windows(shown);
    ASSERT_TRUE(children.has_value()) << children.error();
    ASSERT_EQ(children->size(), 1u);
    EXPECT_EQ((*children)[0].title, "Plovin child");

    // A window that is gone is no error, just absent.
    XDestroyWindow(x.get(), hidden);
    // Without this the destroy request could still sit in the buffer and the window would be
    // found.
    XSync(x.get(), False);
    auto after = list_child_windows(hidden);
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->empty());
}

}  // namespace
}  // namespace plovin::platform
