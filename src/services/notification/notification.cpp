#include "services/notification/notification.hpp"

#include "runtime/channel.hpp"
#include "runtime/log.hpp"
#include "runtime/retry.hpp"
#include "tools/record.hpp"

#include <mutex>

namespace plovin::services::notification {

namespace {

constexpr const char* target = "Plovin::services::notification";

struct ServiceSlot {
    std::mutex mutex;
    std::shared_ptr<platform::ToastService> installed;
    std::shared_ptr<platform::ToastService> libnotify;
};

ServiceSlot& slot() {
    static ServiceSlot s;
    return s;
}

}  // namespace

platform::ToastContent toast_content(const tools::NotificationParams& params) {
    platform::ToastContent c;
    c.app_name = std::string(toast_app_name);
    c.app_id = std::string(toast_app_id);
    c.summary = params.title;
    c.body = params.text1 + "\n" + params.text2;
    c.buttons = {{"1", params.btn1}, {"2", params.btn2}};
    c.body_click = true;
    c.image_path = params.image_local_url;
    c.sound_name = std::string(toast_sound);
    return c;
}

std::string_view activation_argument(std::string_view action) {
    return action == platform::toast_body_action ? std::string_view() : action;
}

bool chooses_first_button(std::string_view argument) { return argument == "1"; }

std::shared_ptr<platform::ToastService> toast_service() {
    auto& s = slot();
    static std::once_flag hook;
    std::call_once(hook, [] {
        // The toast thread is joined when the runtime stops.
        runtime::global_runtime().on_shutdown([] {
            std::shared_ptr<platform::ToastService> service;
            std::lock_guard lock(slot().mutex);
            service = std::move(slot().libnotify);
        });
    });
    std::lock_guard lock(s.mutex);
    if (s.installed) return s.installed;
    if (!s.libnotify) s.libnotify = platform::make_libnotify_toast_service();
    return s.libnotify;
}

void set_toast_service(std::shared_ptr<platform::ToastService> service) {
    std::lock_guard lock(slot().mutex);
    slot().installed = std::move(service);
}

runtime::Async<bool> show_notification(tools::NotificationParams params, ToastAction on_btn1, ToastAction on_default,
                                       NotificationOptions options) {
    log::Span span("show_notification", {{"params", log::Debug{log::bounded_argument(tools::debug_form(params))}}});
    auto content = toast_content(params);
    platform::ToastActivated activated = [first = std::move(on_btn1),
                                          other = std::move(on_default)](const std::string& action) {
        const ToastAction& run = chooses_first_button(activation_argument(action)) ? first : other;
        if (run) run();
    };
    using Outcome = std::expected<void, std::string>;
    auto [tx, rx] = runtime::make_reply_slot<Outcome>();
    auto service = toast_service();
    service->show(std::move(content), std::move(activated),
                  [tx = std::move(tx)](Outcome outcome) mutable { tx.send(std::move(outcome)); });
    auto answer = co_await runtime::with_timeout(options.answer_timeout, rx.recv());
    Outcome outcome;
    if (!answer) {
        outcome = std::unexpected(std::string(no_answer_text));
    } else if (!*answer) {
        outcome = std::unexpected(std::string(no_answer_text));
    } else {
        outcome = std::move(**answer);
    }
    if (!outcome) {
        LOG_ERROR_F(target, (log::Fields{{"msg", outcome.error()}}), "");
        co_return false;
    }
    co_return true;
}

}  // namespace plovin::services::notification
