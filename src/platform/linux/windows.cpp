/*
 * Lists X11 windows as plain records, with the selection and ordering rules kept apart from the X
 * calls behind the WindowSource interface. A listing opens a display connection of its own, wraps
 * it in an XWindowSource, runs the rules over it and closes the connection before the result is
 * used. Windows can vanish at any moment during a walk, so a describe() that yields nothing means
 * "skip this one", not failure; only a display that cannot be opened is reported as an error.
 * Results run topmost first wherever the source supplies bottom-to-top order, which is why lists
 * are read backwards throughout.
 */
#include "platform/windows.hpp"

#include "platform/linux/x_display.hpp"
#include "platform/utf8.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>

namespace plovin::platform {

// ---- the rules over a window source --------------------------------------

std::string window_title_text(std::string_view raw) {
    constexpr std::size_t max_units = 511;
    std::u32string kept;
    std::size_t units = 0;
    for (char32_t cp : decode_utf8_lossy(raw)) {
        // Length is counted in UTF-16 units, so a code point beyond the basic plane costs two.
        // With 510 units kept, an emoji would make 512: it is replaced by U+FFFD and the title
        // ends at 511. With 511 already kept, nothing more is added.
        const std::size_t need = cp >= 0x10000 ? 2 : 1;
        if (units + need > max_units) {
            // Only the high half of the pair fits; it decodes as U+FFFD.
            if (units < max_units) kept.push_back(U'\uFFFD');
            break;
        }
        kept.push_back(cp);
        units += need;
    }
    return encode_utf8(kept);
}

namespace {

WindowInfo to_info(WindowId id, const WindowSource::Raw& raw) {
    WindowInfo info;
    info.id = id;
    info.pid = raw.pid;
    // A present but empty net_wm_name still wins; wm_name is consulted only when the former is
    // absent.
    info.title = window_title_text(raw.net_wm_name ? *raw.net_wm_name : raw.wm_name.value_or(""));
    info.class_name = raw.class_name;
    // A minimized window is unmapped and so not viewable, yet it counts as visible here.
    info.visible = raw.viewable || raw.iconic;
    info.children.assign(raw.children.rbegin(), raw.children.rend());
    return info;
}

// The first managed window of the subtree at `id`: `id` itself, then its
// descendants, topmost first.
std::optional<WindowId> find_managed(WindowSource& source, WindowId id, const WindowSource::Raw& raw) {
    if (raw.managed) return id;
    for (auto it = raw.children.rbegin(); it != raw.children.rend(); ++it) {
        auto child = source.describe(*it);
        // The child disappeared after its parent was read; its siblings are still searched.
        if (!child) continue;
        if (auto found = find_managed(source, *it, *child)) return found;
    }
    return std::nullopt;
}

// Appends depth first: each child is followed by its whole subtree before the next sibling, so the
// flat list keeps parents ahead of their descendants.
void add_descendants(WindowSource& source, const WindowSource::Raw& parent, std::vector<WindowInfo>& out) {
    for (auto it = parent.children.rbegin(); it != parent.children.rend(); ++it) {
        auto raw = source.describe(*it);
        if (!raw) continue;
        out.push_back(to_info(*it, *raw));
        add_descendants(source, *raw, out);
    }
}

}  // namespace

std::vector<WindowInfo> top_level_windows(WindowSource& source) {
    std::vector<WindowId> ids;
    auto listed = source.client_list_stacking();
    // Fallback for window managers without a stacking list. This one is in mapping order, so
    // reversing it gives the newest window first rather than the topmost. A list that is present
    // but empty is accepted as the answer and does not lead to the tree walk.
    if (!listed) listed = source.client_list();
    if (listed) {
        ids.assign(listed->rbegin(), listed->rend());
    } else if (auto root = source.describe(source.root())) {
        for (auto it = root->children.rbegin(); it != root->children.rend(); ++it) {
            auto raw = source.describe(*it);
            if (!raw) continue;
            // A reparenting window manager puts the client inside a frame, so the root's child is
            // often just that frame. The managed window within is listed in its place; a child
            // with none, such as a popup menu, stands for itself.
            ids.push_back(find_managed(source, *it, *raw).value_or(*it));
        }
    }
    std::vector<WindowInfo> out;
    std::set<WindowId> seen;
    for (auto id : ids) {
        // A repeated id keeps its first, hence frontmost, position.
        if (!seen.insert(id).second) continue;
        if (auto raw = source.describe(id)) out.push_back(to_info(id, *raw));
    }
    return out;
}

std::vector<WindowInfo> child_windows(WindowSource& source, WindowId parent) {
    std::vector<WindowInfo> out;
    // A parent that no longer exists gives an empty list, the same as one without children.
    if (auto raw = source.describe(parent)) add_descendants(source, *raw, out);
    return out;
}

// The visitor runs on a finished snapshot, after the connection is closed and enum_mutex released,
// so it may start another enumeration itself. Stopping early by returning false still counts as
// success.
std::expected<void, std::string> enum_windows(const std::function<bool(const WindowInfo&)>& visit) {
    auto windows = list_top_level_windows();
    if (!windows) return std::unexpected(windows.error());
    for (const auto& w : *windows)
        if (!visit(w)) break;
    return {};
}

std::expected<void, std::string> enum_child_windows(WindowId parent,
                                                    const std::function<bool(const WindowInfo&)>& visit) {
    auto windows = list_child_windows(parent);
    if (!windows) return std::unexpected(windows.error());
    for (const auto& w : *windows)
        if (!visit(w)) break;
    return {};
}

// ---- X11 -----------------------------------------------------------------

namespace {

std::mutex enum_mutex;  // one enumeration at a time

// Borrows the display and never closes it; with_display owns the connection and must keep it open
// for as long as this object is used.
class XWindowSource final : public WindowSource {
public:
    explicit XWindowSource(Display* d) : d_(d) {
        utf8_ = XInternAtom(d_, "UTF8_STRING", False);
        net_wm_name_ = XInternAtom(d_, "_NET_WM_NAME", False);
        net_wm_pid_ = XInternAtom(d_, "_NET_WM_PID", False);
        wm_state_ = XInternAtom(d_, "WM_STATE", False);
        stacking_ = XInternAtom(d_, "_NET_CLIENT_LIST_STACKING", False);
        clients_ = XInternAtom(d_, "_NET_CLIENT_LIST", False);
    }

    WindowId root() override { return DefaultRootWindow(d_); }

    std::optional<std::vector<WindowId>> client_list_stacking() override { return window_list(stacking_); }
    std::optional<std::vector<WindowId>> client_list() override { return window_list(clients_); }

    std::optional<Raw> describe(WindowId id) override {
        const Window w = static_cast<Window>(id);
        XWindowAttributes attrs{};
        // Fails when the window is gone. The resulting X error is swallowed by the handler that
        // open_own_display installs, where Xlib's default one would end the process.
        if (!XGetWindowAttributes(d_, w, &attrs)) return std::nullopt;
        Raw raw;
        // IsViewable also requires every ancestor to be mapped, so a mapped child of a hidden
        // window does not qualify.
        raw.viewable = attrs.map_state == IsViewable;
        Window root_return = 0, parent_return = 0;
        Window* kids = nullptr;
        unsigned int count = 0;
        if (XQueryTree(d_, w, &root_return, &parent_return, &kids, &count)) {
            for (unsigned int i = 0; i < count; ++i) raw.children.push_back(kids[i]);
            if (kids) XFree(kids);
        }
        // The size check guarantees one whole long before the bytes are read as a number.
        if (auto pid = property(w, net_wm_pid_, XA_CARDINAL, 32); pid && pid->size() >= sizeof(long)) {
            raw.pid = static_cast<std::uint32_t>(*reinterpret_cast<const unsigned long*>(pid->data()));
        }
        raw.net_wm_name = property(w, net_wm_name_, utf8_, 8);
        raw.wm_name = wm_name(w);
        if (auto cls = property(w, XA_WM_CLASS, XA_STRING, 8)) {
            // "instance\0class\0"
            const auto first = cls->find('\0');
            // For "xterm\0XTerm\0" the first NUL is at 5, the rest is "XTerm\0", and the class
            // becomes "XTerm". A missing final NUL is tolerated, since substr then takes
            // everything left.
            if (first != std::string::npos) {
                auto rest = cls->substr(first + 1);
                raw.class_name = rest.substr(0, rest.find('\0'));
            }
        }
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // An absent property also returns Success, with type None, so the type decides. Presence
        // alone marks the window as managed, whatever the format; the state value is read only
        // from a well-formed one.
        if (XGetWindowProperty(d_, w, wm_state_, 0, 2, False, AnyPropertyType, &type, &format, &items, &after, &data) ==
                Success &&
            type != None) {
            raw.managed = true;
            constexpr long iconic_state = 3;
            if (format == 32 && items >= 1 && data) raw.iconic = reinterpret_cast<const long*>(data)[0] == iconic_state;
        }
        if (data) XFree(data);
        return raw;
    }

private:
    // The property's bytes (for format 32: an array of longs), when it has
    // the wanted type and format.
    std::optional<std::string> property(Window w, Atom name, Atom wanted, int wanted_format) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // The length is in 32-bit units, so at most 262144 bytes of property data are fetched and
        // anything longer is cut. On a type mismatch the call still succeeds but delivers no
        // items, hence the type comparison below.
        const int status = XGetWindowProperty(d_, w, name, 0, 1 << 16, False, wanted, &type, &format, &items,
                                              &after, &data);
        std::optional<std::string> out;
        if (status == Success && type == wanted && format == wanted_format && data) {
            // Xlib hands format 32 items over as longs, even where a long has 64 bits: three items
            // then occupy 24 bytes, not 12.
            const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
            out.emplace(reinterpret_cast<const char*>(data), items * unit);
        }
        if (data) XFree(data);
        return out;
    }

    // WM_NAME as UTF-8: STRING is Latin-1; other encodings are taken as UTF-8.
    std::optional<std::string> wm_name(Window w) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        const int status = XGetWindowProperty(d_, w, XA_WM_NAME, 0, 1 << 16, False, AnyPropertyType, &type, &format,
                                              &items, &after, &data);
        std::optional<std::string> out;
        if (status == Success && type != None && format == 8 && data) {
            std::string bytes(reinterpret_cast<const char*>(data), items);
            if (type == XA_STRING) {
                std::u32string latin1(bytes.begin(), bytes.end());
                // Where char is signed, byte 0xE9 widens to 0xFFFFFFE9; the mask brings it back to
                // U+00E9.
                for (auto& c : latin1) c &= 0xFF;
                out = encode_utf8(latin1);
            } else {
                out = std::move(bytes);
            }
        }
        if (data) XFree(data);
        return out;
    }

    std::optional<std::vector<WindowId>> window_list(Atom name) {
        auto bytes = property(DefaultRootWindow(d_), name, XA_WINDOW, 32);
        // Absent and empty stay distinct, because top_level_windows falls back only when the list
        // is absent.
        if (!bytes) return std::nullopt;
        std::vector<WindowId> ids;
        const auto* longs = reinterpret_cast<const unsigned long*>(bytes->data());
        for (std::size_t i = 0; i < bytes->size() / sizeof(long); ++i) ids.push_back(longs[i]);
        return ids;
    }

    Display* d_;
    Atom utf8_, net_wm_name_, net_wm_pid_, wm_state_, stacking_, clients_;
};

// One display connection per enumeration, closed afterwards.
template <class F>
auto with_display(F f) -> std::expected<std::vector<WindowInfo>, std::string> {
    // Held until the connection is closed again, so f must not start another enumeration: the
    // mutex is not recursive.
    std::lock_guard serial(enum_mutex);
    Display* d = x11::open_own_display();
    if (!d) return std::unexpected(std::string("cannot open the X display"));
    XWindowSource source(d);
    auto windows = f(source);
    x11::close_own_display(d);
    return windows;
}

}  // namespace

std::expected<std::vector<WindowInfo>, std::string> list_top_level_windows() {
    return with_display([](WindowSource& s) { return top_level_windows(s); });
}

std::expected<std::vector<WindowInfo>, std::string> list_child_windows(WindowId parent) {
    return with_display([parent](WindowSource& s) { return child_windows(s, parent); });
}

std::optional<std::string> window_process_image(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    std::error_code ec;
    // The link is readable only with sufficient rights over the process, so another user's process
    // usually gives nothing. If the executable was removed while running, the kernel appends "
    // (deleted)" to the target, and that text is returned unchanged.
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return std::nullopt;
    return target.string();
}

}  // namespace plovin::platform
