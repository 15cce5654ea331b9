// Built-in values of the payment window; each can be replaced by a setting.
#pragma once

namespace plovin::static_config {

// The card-payment provider's published script (version 3) and the origin
// its embedded checkout frame is served from.
inline constexpr const char* payment_script_url = "https://js.stripe.com/v3/";
inline constexpr const char* payment_checkout_origin = "https://js.stripe.com";
// The payment gateway the checkout leads to (no scheme).
inline constexpr const char* payment_gateway_host = "gateway.pay.plovin.example.com";

}  // namespace plovin::static_config
