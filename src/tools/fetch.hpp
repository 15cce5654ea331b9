// HTTP GET helpers on libcurl: whole bodies as JSON, text or bytes
// (streamed downloads into a file: tools/download.hpp).
//
// Every request asks for the web form of its address (tools/web_address.hpp).
// Every call builds its own client: HTTP/1.1 without ALPN, at most 10
// redirects (never from https to http), http and https only, proxy from the
// environment (http_proxy, https_proxy, all_proxy, no_proxy), no content
// decoding, no cookies. TLS is verified against the system store plus the
// extra authority named by PLOVIN_CA_FILE. Transfers run on the runtime's
// blocking pool; dropping a call stops its transfer.
#pragma once

#include "runtime/runtime.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace plovin::tools {

using Json = nlohmann::ordered_json;
using Timeout = std::optional<std::chrono::milliseconds>;

// The body parsed as JSON, whatever the HTTP status. Failures:
// "接口请求失败: <description>" before the reply head, "数据读取失败: <description>"
// while reading or parsing the body. The time-out bounds the whole exchange.
runtime::Async<std::expected<Json, std::string>> fetch_get_json(std::string url, Timeout timeout = std::nullopt);

// The body decoded as text (byte-order mark, then the Content-Type charset,
// else UTF-8; malformed input becomes U+FFFD), whatever the HTTP status.
// Failures: "接口请求失败", "数据读取失败".
runtime::Async<std::expected<std::string, std::string>> fetch_get_text(std::string url, Timeout timeout = std::nullopt);

// The body as bytes. A status outside 200-299 fails with "接口请求失败".
// Failures otherwise as fetch_get_text.
runtime::Async<std::expected<std::vector<std::uint8_t>, std::string>> fetch_download(std::string url,
                                                                                     Timeout timeout = std::nullopt);

}  // namespace plovin::tools
