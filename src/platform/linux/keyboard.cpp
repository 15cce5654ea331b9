#include "platform/keyboard.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <optional>

namespace plovin::platform {

namespace {

// Virtual-key code of one keysym; 0 when it has none.
std::uint8_t vk_for_keysym(KeySym sym) {
    if (sym >= XK_0 && sym <= XK_9) return static_cast<std::uint8_t>(0x30 + (sym - XK_0));
    if (sym >= XK_a && sym <= XK_z) return static_cast<std::uint8_t>(0x41 + (sym - XK_a));
    if (sym >= XK_A && sym <= XK_Z) return static_cast<std::uint8_t>(0x41 + (sym - XK_A));
    if (sym >= XK_KP_0 && sym <= XK_KP_9) return static_cast<std::uint8_t>(0x60 + (sym - XK_KP_0));
    if (sym >= XK_F1 && sym <= XK_F24) return static_cast<std::uint8_t>(0x70 + (sym - XK_F1));
    switch (sym) {
        case XK_BackSpace: return 0x08;
        case XK_Tab: case XK_ISO_Left_Tab: return 0x09;
        case XK_Return: case XK_KP_Enter: return 0x0D;
        case XK_Pause: return 0x13;
        case XK_Caps_Lock: return 0x14;
        case XK_Escape: return 0x1B;
        case XK_space: return 0x20;
        case XK_Prior: return 0x21;
        case XK_Next: return 0x22;
        case XK_End: return 0x23;
        case XK_Home: return 0x24;
        case XK_Left: return 0x25;
        case XK_Up: return 0x26;
        case XK_Right: return 0x27;
        case XK_Down: return 0x28;
        case XK_Print: return 0x2C;
        case XK_Insert: return 0x2D;
        case XK_Delete: return 0x2E;
        case XK_Super_L: return 0x5B;
        case XK_Super_R: return 0x5C;
        case XK_Menu: return 0x5D;
        // Keypad keys without Num Lock.
        case XK_KP_Insert: return 0x60;
        case XK_KP_End: return 0x61;
        case XK_KP_Down: return 0x62;
        case XK_KP_Next: return 0x63;
        case XK_KP_Left: return 0x64;
        case XK_KP_Begin: return 0x65;
        case XK_KP_Right: return 0x66;
        case XK_KP_Home: return 0x67;
        case XK_KP_Up: return 0x68;
        case XK_KP_Prior: return 0x69;
        case XK_KP_Multiply: return 0x6A;
        case XK_KP_Add: return 0x6B;
        case XK_KP_Separator: return 0x6C;
        case XK_KP_Subtract: return 0x6D;
        case XK_KP_Decimal: case XK_KP_Delete: return 0x6E;
        case XK_KP_Divide: return 0x6F;
        case XK_Num_Lock: return 0x90;
        case XK_Scroll_Lock: return 0x91;
        case XK_Shift_L: return 0xA0;
        case XK_Shift_R: return 0xA1;
        case XK_Control_L: return 0xA2;
        case XK_Control_R: return 0xA3;
        case XK_Alt_L: case XK_Meta_L: return 0xA4;
        case XK_Alt_R: case XK_Meta_R: case XK_ISO_Level3_Shift: return 0xA5;
        case XK_semicolon: return 0xBA;
        case XK_equal: return 0xBB;
        case XK_comma: return 0xBC;
        case XK_minus: return 0xBD;
        case XK_period: return 0xBE;
        case XK_slash: return 0xBF;
        case XK_grave: return 0xC0;
        case XK_bracketleft: return 0xDB;
        case XK_backslash: return 0xDC;
        case XK_bracketright: return 0xDD;
        case XK_apostrophe: return 0xDE;
        default: return 0;
    }
}

// Virtual-key codes of the X key codes of one display.
class KeyMap {
public:
    explicit KeyMap(Display* display) {
        int min_code = 0, max_code = 0;
        XDisplayKeycodes(display, &min_code, &max_code);
        for (int code = min_code; code <= max_code && code < 256; ++code) {
            const auto kc = static_cast<KeyCode>(code);
            // The keypad's digits sit on the second level; prefer them there.
            std::uint8_t vk = 0;
            const KeySym shifted = XkbKeycodeToKeysym(display, kc, 0, 1);
            if (shifted >= XK_KP_0 && shifted <= XK_KP_9) vk = vk_for_keysym(shifted);
            if (vk == 0) vk = vk_for_keysym(XkbKeycodeToKeysym(display, kc, 0, 0));
            vk_of_code_[static_cast<std::size_t>(code)] = vk;
        }
    }

    // The reading of a key-code bit vector as XQueryKeymap gives it.
    KeyReading reading(const std::array<char, 32>& keys) const {
        KeyReading reading;
        for (std::size_t byte = 0; byte < keys.size(); ++byte) {
            for (unsigned bits = static_cast<unsigned char>(keys[byte]); bits != 0; bits &= bits - 1) {
                const std::size_t code = byte * 8 + static_cast<std::size_t>(std::countr_zero(bits));
                if (const auto vk = vk_of_code_[code]; vk != 0) reading.set(vk);
            }
        }
        // The side-neutral Shift, Control and Alt codes follow either side.
        if (reading[0xA0] || reading[0xA1]) reading.set(0x10);
        if (reading[0xA2] || reading[0xA3]) reading.set(0x11);
        if (reading[0xA4] || reading[0xA5]) reading.set(0x12);
        return reading;
    }

private:
    std::array<std::uint8_t, 256> vk_of_code_{};
};

// Reads the keymap on every call; waits by sleeping.
class PolledKeySource final : public KeySource {
public:
    explicit PolledKeySource(Display* display) : display_(display), map_(display) {}
    ~PolledKeySource() override { XCloseDisplay(display_); }

    KeyReading read() override {
        std::array<char, 32> keys{};
        XQueryKeymap(display_, keys.data());
        return map_.reading(keys);
    }

private:
    Display* display_;
    KeyMap map_;
};

// Follows the raw key events of every keyboard, delivered to the root
// window whatever has the focus; between events nothing runs. The keymap
// is read once at the start, so keys held then count as pressed.
class RawEventKeySource final : public KeySource {
public:
    RawEventKeySource(Display* display, int xi_opcode, int wake_fd)
        : display_(display), map_(display), xi_opcode_(xi_opcode), wake_fd_(wake_fd) {
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
        XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
        // Events from here on apply on top of the keymap read after them.
        XSync(display_, False);
        XQueryKeymap(display_, keys_.data());
    }
    ~RawEventKeySource() override {
        XCloseDisplay(display_);
        ::close(wake_fd_);
    }

    KeyReading read() override {
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (apply(event)) break;
        }
        return map_.reading(keys_);
    }

    void wait(std::chrono::milliseconds) override {
        if (first_wait_) {
            // The keymap read at the start is the first reading.
            first_wait_ = false;
            return;
        }
        for (;;) {
            if (XEventsQueued(display_, QueuedAfterFlush) > 0) return;
            pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) {
                std::uint64_t count = 0;
                (void)!::read(wake_fd_, &count, sizeof count);
                return;
            }
            // A closed or broken connection: let the caller read and go on.
            if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
            if (fds[0].revents != 0 && XPending(display_) > 0) return;
        }
    }

    void wake() override {
        const std::uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
    }

private:
    // Applies one raw key event to the key state; true when it changed it.
    bool apply(XEvent& event) {
        XGenericEventCookie* cookie = &event.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != xi_opcode_) return false;
        if (!XGetEventData(display_, cookie)) return false;
        bool changed = false;
        if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
            const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
            const int code = raw->detail;
            if (code >= 0 && code < 256) {
                const auto bit = static_cast<char>(1 << (code % 8));
                char& byte = keys_[static_cast<std::size_t>(code / 8)];
                const char before = byte;
                if (cookie->evtype == XI_RawKeyPress) {
                    byte = static_cast<char>(byte | bit);
                } else {
                    byte = static_cast<char>(byte & ~bit);
                }
                changed = byte != before;
            }
        }
        XFreeEventData(display_, cookie);
        return changed;
    }

    Display* display_;
    KeyMap map_;
    int xi_opcode_;
    int wake_fd_;
    std::array<char, 32> keys_{};
    bool first_wait_ = true;
};

// The opcode of XInput2 2.0 or later on `display`, or none.
std::optional<int> xinput2_opcode(Display* display) {
    int opcode = 0, event = 0, error = 0;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) return std::nullopt;
    int major = 2, minor = 2;
    if (XIQueryVersion(display, &major, &minor) != Success || major < 2) return std::nullopt;
    return opcode;
}

}  // namespace

std::expected<std::unique_ptr<KeySource>, std::string> open_key_source() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return std::unexpected("cannot open the X display");
    if (const auto opcode = xinput2_opcode(display)) {
        const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd >= 0) return std::make_unique<RawEventKeySource>(display, *opcode, wake_fd);
    }
    return std::make_unique<PolledKeySource>(display);
}

std::expected<std::unique_ptr<KeySource>, std::string> open_polled_key_source() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return std::unexpected("cannot open the X display");
    return std::make_unique<PolledKeySource>(display);
}

}  // namespace plovin::platform
