// The two service requests of the title list: its current version and URL,
// and the enciphered list file itself.
#pragma once

#include "runtime/runtime.hpp"
#include "tools/service_records.hpp"

#include <chrono>
#include <expected>
#include <string>

namespace plovin::services::vund {

inline constexpr const char* request_failed_text = "接口请求失败";
inline constexpr const char* parse_failed_text = "数据解析失败";

struct TitleListRequestOptions {
    std::chrono::milliseconds version_timeout{4000};  // each version request, body included
    std::chrono::milliseconds file_timeout{10000};    // each download of the list file
    std::chrono::milliseconds retry_pause{100};
};

// web host + "/anon/game/list/version", up to 3 retries: `result.version`
// and `result.staticFileUrl` of the reply. Fails with "接口请求失败" when
// every attempt failed, "数据解析失败" when either is not a string.
runtime::Async<std::expected<tools::TitleListInfo, std::string>> get_title_list_info_by_server(
    TitleListRequestOptions options = {});

// The list file's body as text, up to 2 retries. Fails with "接口请求失败"
// when every attempt failed, "数据解析失败" when the body is not UTF-8.
runtime::Async<std::expected<std::string, std::string>> get_title_list_value_by_url(
    std::string url, TitleListRequestOptions options = {});

}  // namespace plovin::services::vund
