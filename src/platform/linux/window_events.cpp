/*
 * Answers questions about X11 windows and reports changes to them. Queries share one display
 * connection under a mutex, while each watcher has a connection and a thread of its own. The
 * watcher's thread sleeps in poll on the X socket and an eventfd, turns X events into window
 * events and calls the sink itself. Other threads reach it only through two atomics, each followed
 * by a write to the eventfd. Where the root window does not announce the active window, the thread
 * also compares it once per tick.
 */
#include "platform/window_events.hpp"

#include "platform/linux/x_display.hpp"
#include "platform/utf8.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace plovin::platform {

namespace {

// Values of the first item of WM_STATE; going from 3 to 1 is what read_events reports as
// minimize_end.
constexpr long kIconicState = 3;
constexpr long kNormalState = 1;

struct Atoms {
    Atom utf8, net_wm_name, net_wm_pid, net_active, net_clients, wm_state;
    // False makes the server create an atom that does not exist yet, so the ids also match
    // properties that a window manager started later will set.
    explicit Atoms(Display* d)
        : utf8(XInternAtom(d, "UTF8_STRING", False)),
          net_wm_name(XInternAtom(d, "_NET_WM_NAME", False)),
          net_wm_pid(XInternAtom(d, "_NET_WM_PID", False)),
          net_active(XInternAtom(d, "_NET_ACTIVE_WINDOW", False)),
          net_clients(XInternAtom(d, "_NET_CLIENT_LIST", False)),
          wm_state(XInternAtom(d, "WM_STATE", False)) {}
};

// A property's items; nothing when the window or property is missing or of
// another type (AnyPropertyType takes every type).
struct Property {
    Atom type = 0;
    int format = 0;
    std::vector<unsigned char> bytes;  // format 32: an array of longs
    unsigned long items = 0;

    // Meaningful only for format 32, so callers check the format, and the item count, before they
    // index.
    const long* longs() const { return reinterpret_cast<const long*>(bytes.data()); }
};

// Copies the value out of Xlib's buffer and frees that buffer on every path. On a type mismatch
// the server still answers Success, with the actual type and no data, hence the comparison of
// types after the call.
std::optional<Property> read_property(Display* d, Window w, Atom name, Atom wanted) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is counted in 32-bit units, so at most 65536 * 4 = 262144 bytes are read.
    const int status =
        XGetWindowProperty(d, w, name, 0, 1 << 16, False, wanted, &type, &format, &items, &after, &data);
    std::optional<Property> out;
    if (status == Success && type != None && (wanted == AnyPropertyType || type == wanted)) {
        Property p;
        p.type = type;
        p.format = format;
        p.items = items;
        // Xlib hands format 32 items over as longs whatever their size. With 8-byte longs, 3
        // windows take 24 bytes, not 12; at format 8 an item is one byte.
        const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
        if (data) p.bytes.assign(data, data + items * unit);
        out = std::move(p);
    }
    if (data) XFree(data);
    return out;
}

// The root's _NET_ACTIVE_WINDOW; nothing when the root has none (no window
// manager).
std::optional<Window> net_active_window(Display* d, const Atoms& atoms) {
    auto p = read_property(d, DefaultRootWindow(d), atoms.net_active, XA_WINDOW);
    if (!p || p->format != 32) return std::nullopt;
    // Present but empty means that no window is active, which differs from nullopt: callers do not
    // fall back to the input focus.
    if (p->items == 0) return Window{0};
    return static_cast<Window>(p->longs()[0]);
}

// The top-level window holding the input focus (no window manager).
Window focused_top_level(Display* d) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    // Neither value is a real window, so there is no tree to climb.
    if (focus == None || focus == PointerRoot) return 0;
    const Window root = DefaultRootWindow(d);
    // Climbs until the parent is the root. With focus on an entry field inside a dialog, the first
    // pass moves to the dialog, and the second finds the root above it and returns the dialog.
    // Focus on the root itself gives 0.
    for (Window w = focus; w != 0;) {
        Window r = 0, parent = 0, *kids = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(d, w, &r, &parent, &kids, &n)) return 0;
        if (kids) XFree(kids);
        if (parent == root) return w;
        if (w == root) return 0;
        w = parent;
    }
    return 0;
}

// An announced 0 is returned as it is; only a missing announcement leads to the focus lookup.
WindowId active_of(Display* d, const Atoms& atoms) {
    if (auto w = net_active_window(d, atoms)) return *w;
    return focused_top_level(d);
}

// Accepts any type, as only the first item matters here. Nothing is returned for a window without
// the property; the watcher stores that as 0, which equals neither state constant.
std::optional<long> wm_state_of(Display* d, const Atoms& atoms, Window w) {
    auto p = read_property(d, w, atoms.wm_state, AnyPropertyType);
    if (!p || p->format != 32 || p->items < 1) return std::nullopt;
    return p->longs()[0];
}

// ---- the watcher -----------------------------------------------------------

class XWindowWatcher final : public WindowWatcher {
public:
    // Takes over the display and wake_fd once construction succeeds. The client list and the
    // active window are read before the thread starts, so the members it works on are filled and
    // need no lock. From then on only that thread uses the connection, until the destructor has
    // joined it.
    XWindowWatcher(Display* d, int wake_fd, WindowEventSink sink, WatchOptions options)
        : d_(d), atoms_(d), wake_fd_(wake_fd), sink_(std::move(sink)), options_(options) {
        root_ = DefaultRootWindow(d_);
        // Creations too until a client list shows there is one to read.
        XSelectInput(d_, root_, PropertyChangeMask | SubstructureNotifyMask);
        refresh_clients();
        active_ = read_active();
        XSync(d_, False);
        thread_ = std::thread([this] { run(); });
        ::pthread_setname_np(thread_.native_handle(), "window-watcher");
    }
    // The flag is set before the wake-up so that the woken thread sees it. Must not run on the
    // watcher thread, and so not from inside the sink, because it joins that thread.
    ~XWindowWatcher() override {
        stopping_ = true;
        const std::uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
        // The connection and the eventfd may be closed only after this, as the thread uses both
        // until it returns.
        thread_.join();
        x11::close_own_display(d_);
        ::close(wake_fd_);
    }

    // Makes no X call, so another thread may call it while the watcher waits. Passing 0 ends the
    // following. Of several quick calls only the last value may be seen.
    void follow(WindowId window) override {
        followed_ = window;
        const std::uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);  // the thread selects its events
    }

private:
    // The tick runs only while the active window is not announced: with
    // _NET_ACTIVE_WINDOW on the root each change comes as an event, and the
    // watcher sleeps until one does.
    void run() {
        auto next_tick = std::chrono::steady_clock::now() + options_.tick;
        while (!stopping_) {
            int timeout = -1;
            if (!announced_) {
                // Rounded up: a wait cut short of the tick would spin until it.
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(next_tick - std::chrono::steady_clock::now());
                timeout = static_cast<int>(std::max<long>(0, left.count()));
            }
            // Round trips made in the last pass, or in the constructor, can leave events in Xlib's
            // own queue. The socket would not become readable for those, and poll could sleep on
            // them without limit. The check also flushes requests still waiting to be sent.
            if (XEventsQueued(d_, QueuedAfterFlush) == 0) {
                pollfd fds[2] = {{ConnectionNumber(d_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
                const int rc = ::poll(fds, 2, timeout);
                if (rc < 0 && errno != EINTR) return;
                // Reading resets the eventfd's counter, so any number of wake-ups before this
                // point cost one pass. Left unread, it would make every later poll return at once.
                if (rc > 0 && fds[1].revents != 0) {
                    std::uint64_t count = 0;
                    (void)!::read(wake_fd_, &count, sizeof count);
                }
                // The connection to the server is lost, so no more events can come and the thread
                // ends.
                if (rc > 0 && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
            }
            if (stopping_) return;
            // Comes before the events are read, so that a newly followed window has its structure
            // events selected and its state stored by then.
            select_followed();
            read_events();
            // While changes are announced, the deadline is pushed ahead on each pass and no
            // comparison is made.
            if (announced_) {
                next_tick = std::chrono::steady_clock::now() + options_.tick;
            } else if (std::chrono::steady_clock::now() >= next_tick) {
                next_tick = std::chrono::steady_clock::now() + options_.tick;
                // Also refreshes announced_, so once a window manager sets the property, the next
                // tick ends the polling and the thread goes back to waiting without a timeout.
                const WindowId now = read_active();
                if (now != active_) {
                    active_ = now;
                    sink_({WindowEventKind::poll, now});
                }
            }
        }
    }

    // Structure events are taken from the followed window only. Once they
    // are, its bounds are to be read again: a move just before went unseen.
    void select_followed() {
        // Read once, so the whole switch works on one window even if follow is called meanwhile;
        // that later value is picked up on the next pass.
        const WindowId f = followed_;
        if (f == selected_followed_) return;
        const WindowId before = selected_followed_;
        selected_followed_ = f;
        // XSelectInput replaces this connection's whole mask for the window. A known client keeps
        // its property events and loses only the structure events; a window already forgotten gets
        // none.
        if (before != 0) XSelectInput(d_, before, clients_.contains(before) ? kClientMask : NoEventMask);
        if (f == 0) return;
        // The followed window need not be in the client list. Entering it here lets its WM_STATE
        // changes pass the clients_ test in read_events.
        if (!clients_.contains(f)) {
            clients_.insert(f);
            states_[f] = wm_state_of(d_, atoms_, f).value_or(0);
        }
        XSelectInput(d_, f, kClientMask | StructureNotifyMask);
        // Waits until the server has handled the selection. Only then is the sink told to read the
        // bounds, so a move after that reading arrives as an event.
        XSync(d_, False);
        sink_({WindowEventKind::location_change, f});
    }

    // Every event queued now, reported in order; the followed window's moves
    // among them count once.
    void read_events() {
        // Filled during the loop and delivered after it, so the sink runs once the queue has been
        // drained and the client list is up to date.
        std::vector<WindowEvent> out;
        bool moved = false;
        bool clients_changed = false;
        while (XPending(d_) > 0) {
            XEvent ev;
            XNextEvent(d_, &ev);
            const WindowId followed = followed_;
            switch (ev.type) {
                case PropertyNotify: {
                    const Window w = ev.xproperty.window;
                    const Atom a = ev.xproperty.atom;
                    if (w == root_) {
                        if (a == atoms_.net_active) {
                            // The event says only that the property was written, so the value is
                            // read and compared. Writing the same window again reports nothing.
                            const WindowId now = read_active();
                            if (now != active_) {
                                active_ = now;
                                out.push_back({WindowEventKind::foreground, now});
                            }
                        } else if (a == atoms_.net_clients) {
                            clients_changed = true;
                        }
                    } else if (a == atoms_.net_wm_name || a == XA_WM_NAME) {
                        if (w == active_ && w != 0) out.push_back({WindowEventKind::name_change, w});
                    } else if (a == atoms_.wm_state && clients_.contains(w)) {
                        auto state = wm_state_of(d_, atoms_, w);
                        // Compared with the state stored last: 3 then 1 reports the restore and
                        // stores 1, so another notification with 1 reports nothing. A missing
                        // property is stored as 0, and going from 0 to 1 is not a restore.
                        auto& before = states_[w];
                        if (before == kIconicState && state == kNormalState)
                            out.push_back({WindowEventKind::minimize_end, w});
                        before = state.value_or(0);
                    }
                    break;
                }
                case ConfigureNotify:
                    // The window is tested because the root's substructure events also bring moves
                    // of its other children. Ten moves of the followed window in one batch give
                    // one event.
                    if (ev.xconfigure.window == followed && followed != 0 && !moved) {
                        moved = true;
                        out.push_back({WindowEventKind::location_change, followed});
                    }
                    break;
                case DestroyNotify:
                    // With substructure events selected on the root, one destruction can arrive
                    // twice, once through the window and once through the root. Only the copy
                    // whose event field is the window itself is reported.
                    if (ev.xdestroywindow.window == followed && ev.xdestroywindow.event == followed && followed != 0)
                        out.push_back({WindowEventKind::destroy, followed});
                    forget(ev.xdestroywindow.window);
                    break;
                case CreateNotify:
                    // Without a client list, a new child of the root is the sign that the set of
                    // windows has changed.
                    if (ev.xcreatewindow.parent == root_ && !has_client_list_) clients_changed = true;
                    break;
                default:
                    break;
            }
        }
        // Done once after the loop, however many notifications asked for it, because each refresh
        // costs round trips to the server.
        if (clients_changed) refresh_clients();
        for (const auto& e : out) sink_(e);
    }

    // Selects property events (renames, WM_STATE) on every new client and
    // forgets the clients gone from the list. With a client list the root
    // gives only its property events: the clients' moves, the frames' and
    // every other window's never wake the watcher.
    void refresh_clients() {
        std::set<Window> now;
        if (auto p = read_property(d_, root_, atoms_.net_clients, XA_WINDOW); p && p->format == 32) {
            has_client_list_ = true;
            for (unsigned long i = 0; i < p->items; ++i) now.insert(static_cast<Window>(p->longs()[i]));
        } else {
            has_client_list_ = false;
            Window r = 0, parent = 0, *kids = nullptr;
            unsigned int n = 0;
            if (XQueryTree(d_, root_, &r, &parent, &kids, &n)) {
                // Without a list, the root's direct children stand in for the clients.
                now.insert(kids, kids + n);
                if (kids) XFree(kids);
            }
        }
        const long root_mask = has_client_list_ ? PropertyChangeMask : PropertyChangeMask | SubstructureNotifyMask;
        // root_mask_ starts as the mask the constructor selected, so a request goes out only when
        // a client list appears or disappears.
        if (root_mask != root_mask_) {
            XSelectInput(d_, root_, root_mask);
            root_mask_ = root_mask;
        }
        // Without a list nothing is dropped here; windows then leave clients_ through
        // DestroyNotify, which the root's substructure events deliver.
        if (has_client_list_) {
            // Collected first, because forget erases from clients_ and would invalidate the
            // iterator of a loop over it. The followed window stays even when the list does not
            // name it.
            std::vector<Window> gone;
            for (Window w : clients_)
                if (!now.contains(w) && w != selected_followed_) gone.push_back(w);
            for (Window w : gone) {
                XSelectInput(d_, w, NoEventMask);  // withdrawn, or gone (the error is dropped)
                forget(w);
            }
        }
        for (Window w : now)
            if (!clients_.contains(w)) select_client(w);
    }

    void select_client(Window w) {
        clients_.insert(w);
        // Selected before the state is read, so a change between the two steps still arrives as an
        // event. The followed window keeps its structure events, since this call sets the whole
        // mask.
        XSelectInput(d_, w, w == selected_followed_ ? kClientMask | StructureNotifyMask : kClientMask);
        states_[w] = wm_state_of(d_, atoms_, w).value_or(0);
    }

    // The active window; notes whether the root announces it.
    WindowId read_active() {
        // Asks the root directly instead of through active_of, because the watcher must also know
        // which of the two sources answered.
        const auto announced = net_active_window(d_, atoms_);
        announced_ = announced.has_value();
        return announced ? *announced : focused_top_level(d_);
    }

    void forget(Window w) {
        clients_.erase(w);
        states_.erase(w);
    }

    static constexpr long kClientMask = PropertyChangeMask;

    Display* d_;
    Atoms atoms_;
    int wake_fd_;
    WindowEventSink sink_;
    WatchOptions options_;
    Window root_ = 0;
    // These two atomics are what other threads set while the watcher thread runs.
    std::atomic<bool> stopping_{false};
    std::atomic<WindowId> followed_{0};
    // The watcher thread's own:
    WindowId selected_followed_ = 0;
    WindowId active_ = 0;
    bool has_client_list_ = false;
    bool announced_ = false;  // the root has _NET_ACTIVE_WINDOW
    long root_mask_ = PropertyChangeMask | SubstructureNotifyMask;
    std::set<Window> clients_;
    std::map<Window, long> states_;
    std::thread thread_;
};

// ---- queries -----------------------------------------------------------------

class XWindowSystem final : public WindowSystem {
public:
    // Takes over the display connection and closes it in the destructor.
    explicit XWindowSystem(Display* d) : d_(d), atoms_(d) {}
    ~XWindowSystem() override { x11::close_own_display(d_); }

    WindowId active_window() override {
        std::lock_guard lock(mutex_);
        return active_of(d_, atoms_);
    }

    // Tries _NET_WM_NAME as UTF-8 first and WM_NAME second. A window that exists but has neither
    // gives an empty title, not an error. Both texts are cut at the first NUL.
    std::expected<std::string, std::string> window_title(WindowId id) override {
        std::lock_guard lock(mutex_);
        const Window w = static_cast<Window>(id);
        XWindowAttributes attrs{};
        if (id == 0 || !XGetWindowAttributes(d_, w, &attrs)) return std::unexpected(std::string("window gone"));
        if (auto p = read_property(d_, w, atoms_.net_wm_name, atoms_.utf8); p && p->format == 8) {
            std::string text(p->bytes.begin(), p->bytes.end());
            text = text.substr(0, text.find('\0'));
            if (!is_valid_utf8(text)) return std::unexpected(std::string("title is not valid UTF-8"));
            return text;
        }
        if (auto p = read_property(d_, w, XA_WM_NAME, AnyPropertyType); p && p->format == 8) {
            std::string bytes(p->bytes.begin(), p->bytes.end());
            bytes = bytes.substr(0, bytes.find('\0'));
            if (p->type == XA_STRING) {
                std::u32string latin1(bytes.begin(), bytes.end());
                // Where char is signed, widening extends the sign: byte 0xE9 becomes 0xFFFFFFE9,
                // and the mask brings it back to 0xE9, the code point of é. Latin-1 bytes equal
                // their code points, so no table is needed.
                for (auto& c : latin1) c &= 0xFF;
                return encode_utf8(latin1);
            }
            if (!is_valid_utf8(bytes)) return std::unexpected(std::string("title is not valid UTF-8"));
            return bytes;
        }
        return std::string();
    }

    bool window_exists(WindowId id) override {
        std::lock_guard lock(mutex_);
        XWindowAttributes attrs{};
        return id != 0 && XGetWindowAttributes(d_, static_cast<Window>(id), &attrs) != 0;
    }

    bool is_hung(WindowId) override { return false; }

    std::expected<ClientArea, std::string> client_area(WindowId id) override {
        std::lock_guard lock(mutex_);
        const Window w = static_cast<Window>(id);
        Window root = 0, child = 0;
        int gx = 0, gy = 0;
        unsigned int width = 0, height = 0, border = 0, depth = 0;
        if (id == 0 || !XGetGeometry(d_, w, &root, &gx, &gy, &width, &height, &border, &depth))
            return std::unexpected(std::string("window gone"));
        int x = 0, y = 0;
        // XGetGeometry gives a position relative to the parent, which may be a window manager's
        // frame. Translating the window's own origin gives root coordinates: a borderless client
        // at 4,24 inside a borderless frame at 100,50 yields 104,74.
        if (!XTranslateCoordinates(d_, w, root, 0, 0, &x, &y, &child))
            return std::unexpected(std::string("window not on this screen"));
        return ClientArea{x, y, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
    }

    // Returns 0 when the id is 0 or the window does not state its process. The number is what the
    // window's property claims; the server is not asked about the process.
    std::uint32_t window_pid(WindowId id) override {
        std::lock_guard lock(mutex_);
        if (id == 0) return 0;
        auto p = read_property(d_, static_cast<Window>(id), atoms_.net_wm_pid, XA_CARDINAL);
        if (!p || p->format != 32 || p->items < 1) return 0;
        return static_cast<std::uint32_t>(p->longs()[0]);
    }

    bool activate(WindowId id) override {
        std::lock_guard lock(mutex_);
        if (id == 0) return false;
        const Window w = static_cast<Window>(id);
        const Window root = DefaultRootWindow(d_);
        // With an announced active window, the change is requested from the window manager by a
        // message to the root. Otherwise the window is raised and given the focus directly.
        if (net_active_window(d_, atoms_)) {
            XEvent ev{};
            ev.xclient.type = ClientMessage;
            ev.xclient.window = w;
            ev.xclient.message_type = atoms_.net_active;
            ev.xclient.format = 32;
            ev.xclient.data.l[0] = 2;  // from a pager: honoured as the user's own request
            ev.xclient.data.l[1] = CurrentTime;
            if (!XSendEvent(d_, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev)) return false;
        } else {
            XRaiseWindow(d_, w);
            XSetInputFocus(d_, w, RevertToParent, CurrentTime);
        }
        // Sends the requests and waits until the server has handled them. The true below means
        // that the request was made, not that the window is now active.
        XSync(d_, False);
        return true;
    }

    std::expected<std::vector<WindowInfo>, std::string> top_level_windows() override {
        return list_top_level_windows();
    }
    std::expected<std::vector<WindowInfo>, std::string> child_windows(WindowId parent) override {
        return list_child_windows(parent);
    }
    std::optional<std::string> process_image(std::uint32_t pid) override { return window_process_image(pid); }

    std::expected<std::unique_ptr<WindowWatcher>, std::string> watch(WindowEventSink sink,
                                                                     WatchOptions options) override {
        Display* d = x11::open_own_display();
        if (d == nullptr) return std::unexpected(std::string("cannot open the X display"));
        // Non-blocking, so neither the thread's read nor a caller's write can hang on the counter.
        const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd < 0) {
            x11::close_own_display(d);
            return std::unexpected(std::string("cannot make the watcher's wake-up"));
        }
        try {
            // If starting the thread throws, the watcher was never fully constructed and its
            // destructor does not run, so the handler below closes the display and the eventfd
            // itself. After success the watcher owns both.
            return std::make_unique<XWindowWatcher>(d, wake_fd, std::move(sink), options);
        } catch (const std::system_error& e) {  // the thread did not start
            x11::close_own_display(d);
            ::close(wake_fd);
            return std::unexpected(std::string(e.what()));
        }
    }

private:
    std::mutex mutex_;  // one request at a time on the connection
    Display* d_;
    Atoms atoms_;
};

}  // namespace

std::expected<std::shared_ptr<WindowSystem>, std::string> open_window_system() {
    Display* d = x11::open_own_display();
    if (d == nullptr) return std::unexpected(std::string("cannot open the X display"));
    return std::make_shared<XWindowSystem>(d);
}

}  // namespace plovin::platform
