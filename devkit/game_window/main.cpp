// Stand-in game window for the overlay tests.
//
//   plovin_game_window --title T [--size WxH] [--at X,Y]
//
// Opens one top-level X11 window titled T (_NET_WM_NAME and WM_NAME) with
// _NET_WM_PID, prints "READY <xid>" once it is mapped, then takes one
// command per line on standard input and answers "OK <command>" once the
// server has it:
//   title T | move X Y | resize W H | activate | minimize | restore | destroy
// It ends after "destroy" or at the end of its input.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

namespace {

Display* d = nullptr;
Window w = 0;

void set_title(const std::string& title) {
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    XChangeProperty(d, w, XA_WM_NAME, utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
}

bool has_window_manager() {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const int rc = XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False), 0, 1,
                                      False, XA_WINDOW, &type, &format, &items, &after, &data);
    if (data) XFree(data);
    return rc == Success && type == XA_WINDOW && items == 1;
}

void activate() {
    if (has_window_manager()) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = 2;
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    } else {
        XRaiseWindow(d, w);
        XSetInputFocus(d, w, RevertToParent, CurrentTime);
    }
}

// Handles one command line; false when the program is to end.
bool command(const std::string& line) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    if (op == "title") {
        std::string rest;
        std::getline(in, rest);
        if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
        set_title(rest);
    } else if (op == "move") {
        int x = 0, y = 0;
        in >> x >> y;
        XMoveWindow(d, w, x, y);
    } else if (op == "resize") {
        unsigned w_ = 0, h = 0;
        in >> w_ >> h;
        XResizeWindow(d, w, w_, h);
    } else if (op == "activate") {
        activate();
    } else if (op == "minimize") {
        XIconifyWindow(d, w, DefaultScreen(d));
    } else if (op == "restore") {
        XMapRaised(d, w);
        activate();
    } else if (op == "destroy") {
        XDestroyWindow(d, w);
        XSync(d, False);
        std::cout << "OK destroy" << std::endl;
        return false;
    } else {
        std::cout << "ERR " << line << std::endl;
        return true;
    }
    XSync(d, False);
    std::cout << "OK " << op << std::endl;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string title = "Plovin Stand-in Game";
    unsigned width = 900, height = 600;
    int x = 40, y = 40;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--title") title = argv[i + 1];
        if (key == "--size") std::sscanf(argv[i + 1], "%ux%u", &width, &height);
        if (key == "--at") std::sscanf(argv[i + 1], "%d,%d", &x, &y);
    }
    d = XOpenDisplay(nullptr);
    if (!d) {
        std::cerr << "cannot open the display\n";
        return 1;
    }
    w = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, width, height, 0, 0, 0x203040);
    XSelectInput(d, w, StructureNotifyMask);
    set_title(title);
    const unsigned long pid = static_cast<unsigned long>(::getpid());
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XClassHint hint{const_cast<char*>("plovin-game"), const_cast<char*>("PlovinGame")};
    XSetClassHint(d, w, &hint);
    // Placed where asked, not where the window manager would like.
    XSizeHints size{};
    size.flags = USPosition | USSize;
    size.x = x;
    size.y = y;
    size.width = static_cast<int>(width);
    size.height = static_cast<int>(height);
    XSetWMNormalHints(d, w, &size);
    XMapWindow(d, w);
    for (;;) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == MapNotify && ev.xmap.window == w) break;
    }
    std::cout << "READY " << w << std::endl;

    std::string pending;
    for (;;) {
        while (XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
        }
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {ConnectionNumber(d), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents != 0) {
            char buf[4096];
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
            for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
                const std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (!command(line)) {
                    XCloseDisplay(d);
                    return 0;
                }
            }
        }
    }
    XCloseDisplay(d);
    return 0;
}
