// Toasts: one desktop notification per NotificationParams record, with two
// buttons, and the caller's two actions wired to the user's answer.
#pragma once

#include "platform/notification.hpp"
#include "runtime/runtime.hpp"
#include "static_config/app.hpp"
#include "tools/window_records.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace plovin::services::notification {

// The identity toasts are raised under (the desktop entry's name).
inline constexpr std::string_view toast_app_id = static_config::app_identifier;
inline constexpr std::string_view toast_app_name = "Plovin";
// The freedesktop sound of an incoming text message.
inline constexpr std::string_view toast_sound = "message-new-instant";

// What the server did not answer within the bound is a failure.
inline constexpr std::string_view no_answer_text = "通知服务无应答";

struct NotificationOptions {
    std::chrono::milliseconds answer_timeout{5000};
};

// An action of the caller; runs on the toast service's thread, any time
// after the call returned.
using ToastAction = std::function<void()>;

// The notification shown for `params`: summary `title`, body `text1` and
// `text2` on two lines, buttons "1" (`btn1`) and "2" (`btn2`) always, a click
// on the body, the picture only when `image_local_url` is set.
platform::ToastContent toast_content(const tools::NotificationParams& params);

// The activation argument of a server's action key: a click on the body
// has the empty argument.
std::string_view activation_argument(std::string_view action);

// Whether an activation argument chooses the first button ("1" exactly);
// every other argument runs the other action.
bool chooses_first_button(std::string_view argument);

// Raises the toast; true once the server took it, false (with one ERROR
// record) when it refused it, could not be reached or did not answer within
// `options.answer_timeout`. "1" runs `on_btn1`, any other activation
// `on_default`; closing or expiry runs neither.
runtime::Async<bool> show_notification(tools::NotificationParams params, ToastAction on_btn1, ToastAction on_default,
                                       NotificationOptions options = {});

// The process's toast service: libnotify on its own thread, made at first
// use and stopped with the runtime, unless a test installed another.
std::shared_ptr<platform::ToastService> toast_service();
// Replaces the process's service; nullptr goes back to the default one.
void set_toast_service(std::shared_ptr<platform::ToastService> service);

}  // namespace plovin::services::notification
