// Bodies of the floating controller's commands.
#pragma once

#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "tools/invoke_result.hpp"

#include <expected>
#include <string>

namespace plovin::controller::float_controller_window {

using Json = nlohmann::ordered_json;
using tools::InvokeResult;
// The reply, or a failure text with which the page's call is rejected.
using BodyResult = std::expected<InvokeResult, std::string>;

// Names the three parameters of which a call must carry at least one; as a failure text it can
// only travel through BodyResult.
inline constexpr const char* missing_target_text =
    "target_window_pid、target_window_filepath、target_window_title至少需要一个参数";

// Of these commands, only this one can reject the page's call with a text. The others return a
// plain InvokeResult, so a failure they want to report has to be put into the reply itself.
runtime::Async<BodyResult> float_controller_window_open(Json params, services::app::AppHandle app);
runtime::Async<InvokeResult> float_controller_window_close(services::app::AppHandle app);
runtime::Async<InvokeResult> float_controller_window_ui_load_complete();
runtime::Async<InvokeResult> float_controller_page_blur(services::app::AppHandle app);
runtime::Async<InvokeResult> float_controller_cheatsvalue_change(Json params, services::app::AppHandle app);
runtime::Async<InvokeResult> float_controller_client_notify_running_info(Json params, services::app::AppHandle app);

}  // namespace plovin::controller::float_controller_window
