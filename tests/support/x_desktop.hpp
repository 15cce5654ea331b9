// A private X desktop for one test: its own Xvfb on a display number the
// server picks itself (-displayfd), and openbox as its window manager.
//
//   auto desktop = XDesktop::start();
//   ASSERT_TRUE(desktop) << desktop.error();
//   options.extra_env["DISPLAY"] = (*desktop)->display();
//
// Include it after gtest.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Runs an X server and, unless switched off, a window manager as child processes that live as long
// as one object. The server reports its display number through a pipe, that number becomes the
// manager's DISPLAY, and the manager's check window becomes the target of a background thread's
// periodic messages. The destructor undoes this in reverse: thread, manager, server, then the
// temporary home folder. A step that fails returns its error text, and destroying the half-built
// object cleans up whatever had already started.
extern char** environ;

namespace plovin::testing {

struct XDesktopOptions {
    // Width, height and depth as Xvfb's -screen takes them: 1280 by 800 pixels, 24 bits deep.
    std::string screen = "1280x800x24";
    bool window_manager = true;
    // Applies to the server and to the window manager separately, so with 60 s each a start may
    // wait about 120 s in total.
    std::chrono::seconds start_limit{60};
};

class XDesktop {
public:
    static std::expected<std::unique_ptr<XDesktop>, std::string> start(XDesktopOptions options = {}) {
        std::unique_ptr<XDesktop> desktop(new XDesktop());
        auto started = desktop->start_server(options);
        if (!started) return std::unexpected(started.error());
        if (options.window_manager) {
            auto wm = desktop->start_window_manager(options);
            if (!wm) return std::unexpected(wm.error());
        }
        desktop->start_nudges();
        return desktop;
    }

    ~XDesktop() {
        {
            // Setting the flag under the mutex keeps the change from falling between the thread's
            // check of stopping_ and its wait, where the wake-up would be lost.
            std::lock_guard lock(nudge_mutex_);
            stopping_ = true;
        }
        nudge_wake_.notify_all();
        // The thread has to be gone before the server stops: Xlib's default handler for a lost
        // connection exits the whole process.
        if (nudger_.joinable()) nudger_.join();
        stop(wm_pid_);
        stop(server_pid_);
        std::error_code ec;
        if (!home_.empty()) std::filesystem::remove_all(home_, ec);
    }
    XDesktop(const XDesktop&) = delete;
    XDesktop& operator=(const XDesktop&) = delete;

    // ":N", for DISPLAY.
    const std::string& display() const { return display_; }

    // A connection to this desktop (closed by the caller with XCloseDisplay).
    Display* connect() const { return XOpenDisplay(display_.c_str()); }

private:
    XDesktop() = default;

    // Returns the child's pid, or -1 when it cannot be started. The program is looked up on PATH,
    // and its three standard streams go to /dev/null.
    static pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env_extra,
                       int displayfd_from = -1) {
        // Keyed by name so that an extra value replaces the inherited one: an inherited DISPLAY=:0
        // with an extra :5 leaves just DISPLAY=:5.
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string kv = *e;
            const auto eq = kv.find('=');
            if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        for (const auto& [k, v] : env_extra) env[k] = v;
        // These strings own the text envp points into, so the vector is filled completely before
        // any pointer is taken; a later push_back could move them.
        std::vector<std::string> env_text;
        for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : env_text) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_text = args;
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // The duplicate on descriptor 3 is not close-on-exec, unlike the pipe ends, so it stays
        // open in the program and matches "-displayfd 3".
        if (displayfd_from >= 0) posix_spawn_file_actions_adddup2(&actions, displayfd_from, 3);
        pid_t pid = -1;
        const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        return rc == 0 ? pid : -1;
    }

    // Asks with SIGTERM, polls for up to 10 s, then uses SIGKILL. Either way the child is reaped,
    // and pid becomes -1 so that a second call does nothing.
    static void stop(pid_t& pid) {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid = -1;
    }

    std::expected<void, std::string> start_server(const XDesktopOptions& options) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("no pipe"));
        server_pid_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", options.screen, "-nolisten", "tcp"}, {},
                            fds[1]);
        ::close(fds[1]);
        if (server_pid_ <= 0) {
            ::close(fds[0]);
            return std::unexpected(std::string("cannot start Xvfb"));
        }
        // The server writes its display number once it accepts connections.
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + options.start_limit;
        // The number may arrive in pieces, and only the newline proves it whole: "1" followed by
        // "2\n" gives display ":12".
        while (number.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fds[0], POLLIN, 0};
            // A timeout or an interrupted poll goes round again, where the remaining time is
            // recomputed.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[32];
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            // With the parent's write end closed, a server that exits early shows up here as end
            // of file instead of using up the whole limit.
            if (n <= 0) break;
            number.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        if (number.find('\n') == std::string::npos) return std::unexpected(std::string("Xvfb gave no display"));
        display_ = ":" + number.substr(0, number.find('\n'));
        return {};
    }

    // Returns 0 when the property is absent, has another type or is empty. Xlib delivers 32-bit
    // items as longs, which is why the data can be read as a Window.
    static Window root_window_value(Display* d, Atom name) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        Window value = 0;
        if (XGetWindowProperty(d, DefaultRootWindow(d), name, 0, 1, False, XA_WINDOW, &type, &format, &items, &after,
                               &data) == Success &&
            type == XA_WINDOW && items == 1)
            value = *reinterpret_cast<Window*>(data);
        if (data) XFree(data);
        return value;
    }

    std::expected<void, std::string> start_window_manager(const XDesktopOptions& options) {
        std::string pattern = (std::filesystem::temp_directory_path() / "plovin-desktop-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::string("no folder for openbox"));
        home_ = pattern;
        // HOME and the XDG folders point into the fresh folder, so the personal openbox settings
        // of whoever runs the test play no part.
        wm_pid_ = spawn({"openbox", "--sm-disable"},
                        {{"DISPLAY", display_}, {"HOME", home_.string()}, {"XDG_CONFIG_HOME", (home_ / "config").string()},
                         {"XDG_CACHE_HOME", (home_ / "cache").string()}});
        if (wm_pid_ <= 0) return std::unexpected(std::string("cannot start openbox"));
        // Ready once it has announced itself and managed the windows already
        // there (its client list, written at the end of its start).
        Display* d = connect();
        if (d == nullptr) return std::unexpected("cannot connect to " + display_);
        const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
        const Atom clients = XInternAtom(d, "_NET_CLIENT_LIST", False);
        // With `one` false an empty list also counts, because a desktop without windows still has
        // a client list of type WINDOW.
        const auto has = [d](Atom name, bool one) {
            Atom type = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            const bool found = XGetWindowProperty(d, DefaultRootWindow(d), name, 0, 1, False, XA_WINDOW, &type,
                                                  &format, &items, &after, &data) == Success &&
                               type == XA_WINDOW && (!one || items == 1);
            if (data) XFree(data);
            return found;
        };
        const auto deadline = std::chrono::steady_clock::now() + options.start_limit;
        bool ready = false;
        while (!ready && std::chrono::steady_clock::now() < deadline) {
            ready = has(check, true) && has(clients, false);
            if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (ready) wm_window_ = root_window_value(d, check);
        XCloseDisplay(d);
        if (!ready) return std::unexpected(std::string("openbox did not start"));
        return {};
    }

    // Openbox can leave an event it has already read (seen: a window's map
    // request under load) unhandled until its next event comes, so the
    // window is never managed: while it runs, it gets an empty client
    // message on its own window every half second.
    void start_nudges() {
        // Still 0 when no window manager was asked for, so no thread is started then.
        if (wm_window_ == 0) return;
        nudger_ = std::thread([this] {
            // The thread opens a connection of its own, so no Display is shared between threads.
            Display* d = connect();
            if (d == nullptr) return;
            XEvent nudge{};
            nudge.xclient.type = ClientMessage;
            nudge.xclient.window = wm_window_;
            nudge.xclient.message_type = XInternAtom(d, "_PLOVIN_TEST_NUDGE", False);
            nudge.xclient.format = 32;
            std::unique_lock lock(nudge_mutex_);
            // Yields false after each 500 ms without a stop, which sends one message, and true
            // once stopping_ is set. The mutex is released during the wait, so the destructor can
            // take it.
            while (!nudge_wake_.wait_for(lock, std::chrono::milliseconds(500), [this] { return stopping_; })) {
                // With an empty event mask the X server delivers the event to the client that
                // created the window, here the window manager.
                XSendEvent(d, wm_window_, False, NoEventMask, &nudge);
                // XSendEvent only queues the request, and nothing else in this loop would push it
                // out.
                XFlush(d);
            }
            lock.unlock();
            XCloseDisplay(d);
        });
    }

    std::mutex nudge_mutex_;
    std::condition_variable nudge_wake_;
    bool stopping_ = false;
    std::thread nudger_;
    std::string display_;
    pid_t server_pid_ = -1;
    pid_t wm_pid_ = -1;
    Window wm_window_ = 0;  // the window manager's own window (its check window)
    std::filesystem::path home_;
};

}  // namespace plovin::testing

// Xlib's macros that clash with the test framework's names.
#undef None
#undef Bool
#undef Status
