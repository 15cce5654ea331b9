// Window enumeration: the desktop's top-level windows and a window's
// descendants, as plain records.
//
// Linux form (X11): top-level windows come from the root's
// _NET_CLIENT_LIST_STACKING or _NET_CLIENT_LIST and, when the root has
// neither (no window manager), from a walk of the window tree; a window's
// process is its _NET_WM_PID, its title _NET_WM_NAME (else WM_NAME), its
// class the class part of WM_CLASS, and it is visible when it is viewable
// or minimised (a window manager unmaps minimised windows).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plovin::platform {

using WindowId = std::uint64_t;

struct WindowInfo {
    WindowId id = 0;
    std::uint32_t pid = 0;  // 0 when the window names no process
    std::string title;      // as window_title_text gives it
    std::string class_name;
    bool visible = false;
    std::vector<WindowId> children;  // direct children, topmost first

    bool operator==(const WindowInfo&) const = default;
};

// A title as a 512-unit UTF-16 buffer holds it: invalid UTF-8 replaced by
// U+FFFD, cut after 511 UTF-16 units (a surrogate pair cut in half leaves
// U+FFFD).
std::string window_title_text(std::string_view raw);

// Top-level windows, topmost first.
std::expected<std::vector<WindowInfo>, std::string> list_top_level_windows();

// Every descendant of `parent`, depth first: each child (topmost first)
// followed by its own descendants.
std::expected<std::vector<WindowInfo>, std::string> list_child_windows(WindowId parent);

// Calls `visit` for each top-level window (topmost first) until it answers false.
std::expected<void, std::string> enum_windows(const std::function<bool(const WindowInfo&)>& visit);

// Calls `visit` for each descendant of `parent` until it answers false.
std::expected<void, std::string> enum_child_windows(WindowId parent,
                                                    const std::function<bool(const WindowInfo&)>& visit);

// The executable of the window's process; nothing when that process cannot
// be examined (gone, another user's, or pid 0).
std::optional<std::string> window_process_image(std::uint32_t pid);

// What a window system tells about its windows; the X11 back end reads it
// from the display, tests give it directly.
class WindowSource {
public:
    struct Raw {
        std::uint32_t pid = 0;
        std::optional<std::string> net_wm_name;  // UTF-8
        std::optional<std::string> wm_name;      // as UTF-8
        std::string class_name;
        bool viewable = false;
        bool managed = false;                 // carries WM_STATE
        bool iconic = false;                  // WM_STATE says minimised
        std::vector<WindowId> children;       // bottom-most first, as the window tree lists them
    };
    virtual ~WindowSource() = default;
    virtual WindowId root() = 0;
    // The root's client lists, bottom-most first; nothing when absent.
    virtual std::optional<std::vector<WindowId>> client_list_stacking() = 0;
    virtual std::optional<std::vector<WindowId>> client_list() = 0;
    // Nothing when the window is gone.
    virtual std::optional<Raw> describe(WindowId id) = 0;
};

std::vector<WindowInfo> top_level_windows(WindowSource& source);
std::vector<WindowInfo> child_windows(WindowSource& source, WindowId parent);

}  // namespace plovin::platform
