// The update check: asks the product's update service whether a newer
// client is offered and turns the answer into an UpdateConfig.
#pragma once

#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "tools/service_records.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace plovin::services::update {

using Json = nlohmann::ordered_json;

inline constexpr const char* update_api_failed = "接口异常";
inline constexpr const char* update_reply_invalid = "更新配置返回错误";

struct UpdateCheckOptions {
    // Bounds each request; without it an unanswered request would hang start-up.
    std::chrono::milliseconds request_timeout{4000};
    std::chrono::milliseconds retry_pause{100};
};

// What goes into the request's query.
struct UpdateQuery {
    std::string web_host_url;
    std::string channel;
    std::string product;
    tools::ClientVersion version;
    std::string update_type;  // "" becomes "2"
};

// web host + "/anon/build/version/get?channel=update_<channel>&product=..&ver=1.x.y.z&type=..".
// Values are percent-encoded (characters outside A-Z a-z 0-9 - . _ ~), so
// ordinary values go out unchanged and none can add or end a query key.
std::string update_request_url(const UpdateQuery& query);

// True for a version that may become part of the installer's file name:
// only [0-9A-Za-z._-], and neither "." nor "..".
bool update_version_usable(std::string_view version);

// The record a service reply gives, the installer placed in `update_folder`.
// A reply without a boolean `success` fails with "更新配置返回错误"; `success`
// false (logged at error level), no usable version and no usable package
// entry give the default record.
std::expected<tools::UpdateConfig, std::string> update_config_from_reply(const Json& reply,
                                                                         const std::string& update_folder);

// One check against the web host in the configuration store, with up to
// three retries of a request that fails or cannot be read. Fails with
// "接口异常" when every request failed, "更新配置返回错误" for a reply
// without a boolean `success`, or the store's text when it lacks a value.
runtime::Async<std::expected<tools::UpdateConfig, std::string>> get_update_config(app::AppHandle app,
                                                                                  UpdateCheckOptions options = {});

}  // namespace plovin::services::update
