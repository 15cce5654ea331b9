// Window "s-payment": a hidden window whose embedded page mounts the card
// provider's checkout and submits it; the gateway address it has reached by
// the next check of the wait is the answer.
#pragma once

#include "platform/settings.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "shell/shell.hpp"

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace plovin::services::window {

using Json = nlohmann::ordered_json;

inline constexpr const char* payment_window_label = "s-payment";
inline constexpr const char* payment_user_agent =
    "Mozilla/5.0 (Linux; Android 8.0.0; SM-G955U Build/R16NW) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/116.0.0.0 Mobile Safari/537.36";

inline constexpr const char* pk_invalid_text = "pk参数异常";
inline constexpr const char* cs_invalid_text = "cs参数异常";
inline constexpr const char* payment_timeout_text = "支付链接获取超时";
inline constexpr const char* payment_window_exists_text = "支付窗口已存在";
inline constexpr const char* payment_build_failed_text = "error build s-payment window";

// The provider's publishable key and the checkout's client secret.
struct PaymentKeys {
    std::string pk;
    std::string cs;
};

// `params.pk` then `params.cs`, each a JSON text (empty accepted).
std::expected<PaymentKeys, std::string> read_payment_keys(const Json& params);

// "s-payment.html?pk=…&cs=…" with both values percent-encoded, so that no
// character of theirs changes the query.
std::string payment_page_address(const PaymentKeys& keys);

// The settings PLOVIN_PAYMENT_SCRIPT_URL, PLOVIN_PAYMENT_CHECKOUT_ORIGIN and
// PLOVIN_PAYMENT_GATEWAY_HOST, or their built-in values.
struct PaymentSettings {
    std::string script_url;
    std::string checkout_origin;  // "https://host[:port]"
    std::string gateway_host;
};
PaymentSettings payment_settings();

// An https address whose host is `gateway_host` or one of its subdomains
// (letter case aside). A host named only in the query or elsewhere does not count.
bool is_gateway_address(std::string_view url, std::string_view gateway_host);

// The gateway address seen last; empty while none has been seen.
using PaymentUrlStore = std::shared_ptr<runtime::AsyncMutex<std::string>>;

// The order of one window's store tasks: the number of the navigation
// that started each, and the latest number stored (under the store's lock).
struct PaymentStoreTurns {
    std::atomic<std::uint64_t> issued{0};
    std::uint64_t stored = 0;
};
struct PaymentStoreTurn {
    std::shared_ptr<PaymentStoreTurns> turns;  // none: no order to keep
    std::uint64_t turn = 0;
};

// Replaces the store's text with `url`, unless the task of a later
// navigation of `turn` has stored its address already.
runtime::Async<void> payment_url_store_task(PaymentUrlStore store, std::string url, PaymentStoreTurn turn = {});

// The window's navigation hook: every gateway address starts a store task
// (detached, never awaited) that replaces the text, so the store holds the
// latest one; the tasks keep the order of the navigations. Every navigation
// goes ahead.
std::function<bool(const std::string&)> payment_navigation_hook(PaymentUrlStore store, std::string gateway_host);

// The page's settings as a script run before its own: the provider script
// and the checkout origin it may talk to.
std::string payment_settings_script(const PaymentSettings& settings);

// Injected into frames of the checkout origin only: every 200 ms it looks
// for its document's first submit button, clicks it once, and stops.
std::string_view payment_frame_script();

// The options window "s-payment" is built with.
shell::WindowOptions payment_window_options(const std::string& page_address, const std::filesystem::path& data_dir,
                                            const PaymentSettings& settings);

struct PaymentWaitOptions {
    std::chrono::milliseconds check_interval{100};
    // How long the window may take to reach the gateway (PLOVIN_PAYMENT_TIMEOUT, seconds).
    std::chrono::milliseconds limit = platform::setting_seconds("PLOVIN_PAYMENT_TIMEOUT", std::chrono::seconds(60));
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// The body of `generator_s_payment_url`: opens the window and checks the
// store every `check_interval`. As soon as an address is there it closes the
// window and answers {"url": address}; once `limit` has passed it closes the
// window and fails with payment_timeout_text. It also fails on bad keys, while
// another call holds the window, and when the window cannot be built.
runtime::Async<std::expected<Json, std::string>> generate_payment_url(Json params, app::AppHandle app,
                                                                     PaymentWaitOptions options = {});

}  // namespace plovin::services::window
