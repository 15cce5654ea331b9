// Desktop notifications with buttons: the content handed to the notification
// server, the outcome of the hand-over and the activations that come later.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plovin::platform {

// The action key a server reports for a click on the notification itself.
inline constexpr std::string_view toast_body_action = "default";
// libnotify refuses an action with an empty label: an empty label goes as a
// single blank, which a server shows as an empty button. Servers do not show
// the body's action (its label is theirs to ignore); it gets the blank too,
// whatever the summary.
inline constexpr std::string_view toast_body_label = " ";
inline std::string toast_action_label(std::string_view label) {
    return label.empty() ? std::string(" ") : std::string(label);
}

struct ToastButton {
    std::string action;  // key reported back on activation
    std::string label;
};

struct ToastContent {
    std::string app_name;
    std::string app_id;   // desktop-entry of the sender
    std::string summary;  // plain text
    std::string body;     // plain text; escaped for servers that read markup
    std::vector<ToastButton> buttons;
    bool body_click = true;                 // a click on the body reports toast_body_action
    std::optional<std::string> image_path;  // local file, shown when set
    std::string sound_name;                 // freedesktop sound name, empty = none
};

// Called with the action key of each activation (on the service's thread).
using ToastActivated = std::function<void(const std::string& action)>;
// Called once with the outcome of the hand-over (on the service's thread).
using ToastOutcome = std::move_only_function<void(std::expected<void, std::string>)>;

class ToastService {
public:
    virtual ~ToastService() = default;

    // Hands `content` to the notification server and returns at once.
    // `outcome` reports whether the server took it, or the failure text.
    // `activated` runs for every activation until the notification closes or
    // expires, which runs nothing.
    void show(ToastContent content, ToastActivated activated, ToastOutcome outcome) {
        do_show(std::move(content), std::move(activated), std::move(outcome));
    }

private:
    virtual void do_show(ToastContent, ToastActivated, ToastOutcome) = 0;
};

// libnotify on a thread of its own with its own GLib main context, where the
// server's answers and activations arrive. The session bus is found as
// usual (DBUS_SESSION_BUS_ADDRESS) when the first notification is shown; its
// loss does not end the process. Destroying the service closes the
// connection's use and joins the thread. One such service at a time.
std::shared_ptr<ToastService> make_libnotify_toast_service();

// `text` with the five XML special characters as entities, for servers
// that read notification bodies as markup.
std::string toast_markup_escape(std::string_view text);

// "file://" URI of an absolute local path (reserved characters escaped);
// a relative path is taken from the working folder.
std::string file_uri_of(const std::string& path);

}  // namespace plovin::platform
