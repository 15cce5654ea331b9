// Bodies of the auxiliary-window commands: the customer-service chat and the
// payment window.
#pragma once

#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "tools/invoke_result.hpp"

#include <expected>
#include <string>

namespace plovin::controller::window {

using Json = nlohmann::ordered_json;
using BodyResult = std::expected<tools::InvokeResult, std::string>;

// Turns the provider's key and client secret (`params.pk`, `params.cs`) into
// the gateway address the hidden payment window reaches: success with
// {"url": address}, or the rejection text.
runtime::Async<BodyResult> generator_s_payment_url(Json params, services::app::AppHandle app);

// Opens window "customService" on `url`; success with null data, or the
// rejection text ("url参数异常", or the shell's text when it cannot be built).
runtime::Async<BodyResult> open_custom_window(std::string url, services::app::AppHandle app);

}  // namespace plovin::controller::window
