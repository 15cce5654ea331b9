// HTTP GET helpers on libcurl: whole bodies as JSON, text or bytes, and
// streamed downloads into a file with progress and cancellation.
//
// Every call builds its own client: HTTP/1.1 without ALPN, at most 10
// redirects (never from https to http), http and https only, proxy from the
// environment (http_proxy, https_proxy, all_proxy, no_proxy), no content
// decoding, no cookies. TLS is verified against the system store plus the
// extra authority named by PLOVIN_CA_FILE. Transfers run on the runtime's
// blocking pool; dropping a call stops its transfer.
#pragma once

#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plovin::tools {

using Json = nlohmann::ordered_json;
using Timeout = std::optional<std::chrono::milliseconds>;

struct DownloadProgress {
    double percent;  // of the announced length; may pass 100
    double speed;    // bytes per second since the target was opened
};

using ProgressCallback = std::function<runtime::Async<void>(DownloadProgress)>;
// Shared with the owner of a download, who alone sets it.
using CancelFlag = std::shared_ptr<runtime::AsyncMutex<bool>>;

inline constexpr const char* kDownloadCancelled = "下载已取消";

struct DownloadLimits {
    // A body that delivers no byte for this long fails the attempt.
    std::chrono::milliseconds stall = std::chrono::seconds(30);
};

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

// Streams the body into `save_path`. The time-out bounds only the wait for
// the reply head ("timeout"). The body goes to a temporary file beside the
// target, which replaces the target only when the announced length has
// arrived; on any failure the temporary file is removed and an existing
// target stays as it was. Failures: "timeout", "接口请求失败" (also a status
// outside 200-299), "获取文件大小失败", "创建文件失败", "解析数据失败" (body broken
// or stalled), "数据写入失败", "下载已取消". Progress is reported at most every
// 0.333 s and only when a piece arrives. No retries of its own: callers wrap
// it in retry_async with download_should_retry.
runtime::Async<std::expected<void, std::string>> download_to_file(std::string url, std::string save_path,
                                                                  Timeout timeout = std::nullopt,
                                                                  CancelFlag cancel = nullptr,
                                                                  ProgressCallback progress = nullptr,
                                                                  DownloadLimits limits = {});

// For retry_async: a cancelled download is final.
inline bool download_should_retry(const std::string& error) { return error != kDownloadCancelled; }

}  // namespace plovin::tools
