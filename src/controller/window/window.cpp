/*
 * Runs the two window services for their commands: each body moves its arguments into the service,
 * awaits it, and returns either the error text unchanged or a "成功" result.
 */
#include "controller/window/window.hpp"

#include "services/window/custom_window.hpp"
#include "services/window/payment_window.hpp"

namespace plovin::controller::window {

runtime::Async<BodyResult> generator_s_payment_url(Json params, services::app::AppHandle app) {
    auto url = co_await services::window::generate_payment_url(std::move(params), std::move(app));
    if (!url) co_return std::unexpected(std::move(url.error()));
    co_return tools::InvokeResult::ok(std::move(*url), "成功");
}

runtime::Async<BodyResult> open_custom_window(std::string url, services::app::AppHandle app) {
    auto opened = co_await services::window::open_custom_window(std::move(url), std::move(app));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    // Opening yields no value to pass on, unlike the payment address above, so `data` is null.
    co_return tools::InvokeResult::ok(nullptr, "成功");
}

}  // namespace plovin::controller::window
