/*
 * Obtains a payment address by letting a hidden window go through the checkout and watching where
 * it navigates. generate_payment_url checks the keys, claims the single payment slot, builds the
 * window options and then polls a shared string. The navigation hook fills that string through
 * detached tasks, and shared ownership keeps it alive for tasks that outlast the call. The hook
 * must be in the options before the window opens, because nothing else writes the string.
 */
#include "services/window/payment_window.hpp"
#include "platform/settings.hpp"

#include "runtime/log.hpp"
#include "static_config/app.hpp"
#include "static_config/payment.hpp"
#include "tools/path.hpp"

#include <boost/url.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace plovin::services::window {

namespace {

constexpr const char* target = "Plovin::services::window";

std::string lower(std::string_view s) {
    std::string out(s);
    // std::tolower is undefined for negative values, so bytes above 127 have to arrive as unsigned
    // char.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// A JSON text as a JavaScript string literal.
std::string js_text(const std::string& s) {
    // The third argument escapes everything outside ASCII, and the replace handler substitutes
    // invalid UTF-8 where the default handler would throw.
    return Json(s).dump(-1, ' ', true, Json::error_handler_t::replace);
}

// Only one payment call at a time holds the window.
std::atomic<bool> payment_busy{false};

// Frees the slot on every way out of the coroutine, errors and exceptions included.
struct BusyRelease {
    ~BusyRelease() { payment_busy = false; }
};

}  // namespace

std::expected<PaymentKeys, std::string> read_payment_keys(const Json& params) {
    PaymentKeys keys;
    // The order of the tests matters: params is const, and subscripting a const object with a
    // missing key is undefined in nlohmann::json.
    if (!params.is_object() || !params.contains("pk") || !params["pk"].is_string())
        return std::unexpected(std::string(pk_invalid_text));
    keys.pk = params["pk"].get<std::string>();
    if (!params.contains("cs") || !params["cs"].is_string()) return std::unexpected(std::string(cs_invalid_text));
    keys.cs = params["cs"].get<std::string>();
    return keys;
}

// For example, pk "a+b" and cs "x&y" give "s-payment.html?pk=a%2Bb&cs=x%26y".
std::string payment_page_address(const PaymentKeys& keys) {
    // Only unreserved characters stay as they are ("+" would read as a blank).
    return "s-payment.html?pk=" + boost::urls::encode(keys.pk, boost::urls::unreserved_chars) +
           "&cs=" + boost::urls::encode(keys.cs, boost::urls::unreserved_chars);
}

PaymentSettings payment_settings() {
    return {platform::setting_or("PLOVIN_PAYMENT_SCRIPT_URL", static_config::payment_script_url),
            platform::setting_or("PLOVIN_PAYMENT_CHECKOUT_ORIGIN", static_config::payment_checkout_origin),
            platform::setting_or("PLOVIN_PAYMENT_GATEWAY_HOST", static_config::payment_gateway_host)};
}

bool is_gateway_address(std::string_view url, std::string_view gateway_host) {
    // ends_with holds for an empty text, so without this test an empty gateway would match a host
    // that ends in a dot.
    if (gateway_host.empty()) return false;
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || lower(parsed->scheme()) != "https" || !parsed->has_authority()) return false;
    const std::string host = lower(parsed->host_address());
    const std::string gateway = lower(gateway_host);
    if (host == gateway) return true;
    // The dot test keeps lookalike names out. With gateway "pay.test" (8 characters), "a.pay.test"
    // has 10 and a dot at index 10 - 8 - 1 = 1, so it matches; "notpay.test" has 11 and a "t" at
    // index 2, so it does not.
    return host.size() > gateway.size() + 1 && host.ends_with(gateway) && host[host.size() - gateway.size() - 1] == '.';
}

// Takes its arguments by value because it runs detached and may outlive the hook call that started
// it.
runtime::Async<void> payment_url_store_task(PaymentUrlStore store, std::string url, PaymentStoreTurn turn) {
    auto text = co_await store->lock();
    if (turn.turns) {
        // A task that reaches the lock after a later navigation's leaves the text alone.
        if (turn.turn < turn.turns->stored) co_return;
        // Compared and written under the store's lock. If task 2 gets the lock first, stored
        // becomes 2, and task 1 then returns because 1 < 2.
        turn.turns->stored = turn.turn;
    }
    *text = std::move(url);
}

std::function<bool(const std::string&)> payment_navigation_hook(PaymentUrlStore store, std::string gateway_host) {
    auto turns = std::make_shared<PaymentStoreTurns>();
    // The number is drawn during the hook call itself, so it follows the navigations and not the
    // order in which tasks reach the lock. fetch_add returns the old value, so the first task gets
    // 1, above the initial stored value of 0.
    return [store = std::move(store), gateway_host = std::move(gateway_host), turns](const std::string& url) {
        if (is_gateway_address(url, gateway_host))
            runtime::spawn(payment_url_store_task(store, url, PaymentStoreTurn{turns, turns->issued.fetch_add(1) + 1}));
        return true;
    };
}

// defineProperty without further attributes makes the property read-only and the freeze does the
// same for its members, so later scripts cannot swap the settings.
std::string payment_settings_script(const PaymentSettings& settings) {
    return "Object.defineProperty(window, \"__plovinPayment\", {value: Object.freeze({scriptUrl: " +
           js_text(settings.script_url) + ", checkoutOrigin: " + js_text(settings.checkout_origin) + "})});";
}

// The first test leaves the top document alone. Polling copes with a button that is rendered after
// the frame has loaded, and clearing the timer before the click means no later tick can submit
// again.
std::string_view payment_frame_script() {
    return R"JS((function () {
  "use strict";
  if (window.top === window) return;
  const timer = setInterval(function () {
    const button = document.querySelector('button[type="submit"], input[type="submit"]');
    if (!button) return;
    clearInterval(timer);
    button.click();
  }, 200);
})();
)JS";
}

shell::WindowOptions payment_window_options(const std::string& page_address, const std::filesystem::path& data_dir,
                                            const PaymentSettings& settings) {
    shell::WindowOptions o;
    o.label = payment_window_label;
    o.page.embedded = page_address;
    o.title = "Plovin";
    o.user_agent = payment_user_agent;
    o.data_directory = data_dir.string();
    o.visible = false;
    o.focused = false;
    o.decorations = false;
    o.init_scripts = {payment_settings_script(settings)};
    o.frame_scripts = {{std::string(payment_frame_script()), {settings.checkout_origin}}};
    return o;
}

runtime::Async<std::expected<Json, std::string>> generate_payment_url(Json params, app::AppHandle app,
                                                                     PaymentWaitOptions options) {
    LOG_DEBUG(target, "generator_s_payment_url");
    auto keys = read_payment_keys(params);
    if (!keys) co_return std::unexpected(keys.error());
    shell::Shell& ui = app.shell();
    // Tests and claims in one atomic step, so of two simultaneous calls just one goes on. The
    // guard is created only after the claim has succeeded; otherwise a refused call would free the
    // slot of its holder.
    if (payment_busy.exchange(true)) co_return std::unexpected(std::string(payment_window_exists_text));
    BusyRelease release;
    if (ui.has_window(payment_window_label)) co_return std::unexpected(std::string(payment_window_exists_text));

    auto store = std::make_shared<runtime::AsyncMutex<std::string>>();
    const std::filesystem::path data_dir =
        std::filesystem::path(tools::temp_dir(static_config::app_paths())) / "chrome_user_dir";
    if (!tools::path_exists(data_dir)) tools::ensure_dir(data_dir.string());
    const PaymentSettings settings = payment_settings();
    auto window = payment_window_options(payment_page_address(*keys), data_dir, settings);
    window.navigation_hook = payment_navigation_hook(store, settings.gateway_host);
    if (auto built = ui.open_window(window); !built) {
        LOG_ERROR_F(target, (log::Fields{{"msg", payment_build_failed_text}, {"error", built.error()}}), "");
        co_return std::unexpected(std::string(payment_build_failed_text));
    }

    // The limit counts from here, so the time spent opening the window is not part of it.
    const auto started = options.now();
    for (;;) {
        co_await runtime::sleep_for(options.check_interval);
        {
            // The inner scope releases the lock before the next sleep; held across it, the lock
            // would keep the store tasks from ever writing.
            auto text = co_await store->lock();
            if (!text->empty()) {
                (void)ui.close(payment_window_label);
                co_return Json{{"url", *text}};
            }
        }
        // Tested after the store, so an address that arrived during the last sleep still wins over
        // the timeout.
        if (options.now() - started >= options.limit) {
            (void)ui.close(payment_window_label);
            LOG_ERROR_F(target, (log::Fields{{"msg", payment_timeout_text}}), "");
            co_return std::unexpected(std::string(payment_timeout_text));
        }
    }
}

}  // namespace plovin::services::window
