// Streamed download of one address into a file, with progress and
// cancellation, on the same client as tools/fetch.hpp.
#pragma once

#include "runtime/runtime.hpp"
#include "tools/fetch.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace plovin::tools {

struct DownloadProgress {
    double percent;  // of the announced length; may pass 100
    double speed;    // bytes per second since the progress clock started
};

using ProgressCallback = std::function<runtime::Async<void>(DownloadProgress)>;
// Shared with the owner of a download, who alone raises it; the transfer
// reads it for every piece of the body.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
inline CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

inline constexpr const char* kDownloadCancelled = "下载已取消";

inline constexpr const char* kDownloadTooLarge = "文件过大";

// A lowest rate of a body: fewer than `bytes_per_second` per second over
// a `window` of its time.
struct MinRate {
    std::uint64_t bytes_per_second = 0;
    std::chrono::milliseconds window{0};
};

struct DownloadLimits {
    // A body that delivers no byte for this long fails the attempt.
    std::chrono::milliseconds stall = std::chrono::seconds(30);
    // A body that stays below this rate for one of its windows (counted
    // from the reply head) fails as a stalled one does. None: no bound.
    std::optional<MinRate> min_rate = std::nullopt;
    // The whole transfer, head and body ("timeout"); none: no bound.
    std::optional<std::chrono::milliseconds> total = std::nullopt;
    // The announced length; a larger one fails before any file is made
    // ("文件过大"). None: no bound.
    std::optional<std::uint64_t> max_bytes = std::nullopt;
};

// Where the progress clock starts, from which the speed is averaged and the
// reports are spaced: when the target file is opened, or when the attempt
// begins (the call of download_to_file, before the request is sent).
enum class ProgressClock { file_opened, attempt };

struct DownloadRequest {
    std::string url;
    std::string save_path;
    // Bounds only the wait for the reply head ("timeout").
    Timeout timeout = std::nullopt;
    CancelFlag cancel = nullptr;           // none: never cancelled
    ProgressCallback progress = nullptr;  // none: no reports
    DownloadLimits limits = {};
    ProgressClock clock = ProgressClock::file_opened;
};

// Streams the body into `save_path`. The body goes to a temporary file
// beside the target, which replaces the target only when the announced
// length has arrived; on any failure the temporary file is removed and an
// existing target stays as it was. Failures: "timeout" (the head, or the
// whole transfer past `limits.total`), "接口请求失败" (also a status outside
// 200-299), "获取文件大小失败", "文件过大", "创建文件失败", "解析数据失败" (body
// broken, stalled or below its lowest rate), "数据写入失败", "下载已取消".
// Progress is reported at most every 0.333 s of the progress clock and only
// when a piece arrives. No retries of its own:
// callers wrap it in retry_async with download_should_retry.
runtime::Async<std::expected<void, std::string>> download_to_file(DownloadRequest request);

// Removes the part files of the downloads still running: the exit's last
// step when some did not end in time.
void remove_partial_downloads();

// For retry_async: a cancelled download is final.
inline bool download_should_retry(const std::string& error) { return error != kDownloadCancelled; }

}  // namespace plovin::tools
