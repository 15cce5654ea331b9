// The resource-download store: one cancellation flag per running download,
// keyed by its address, and the download task that reports to window "main".
//
// Lock order: the store, then a download's flag. The task holds its flag
// (never the store) while it reads it or sends an event, so once a cancel
// has sent its -1 event no later event of that download follows.
#pragma once

#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "tools/fetch.hpp"

#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace plovin::store {

using ResourceDownloadMap = std::map<std::string, tools::CancelFlag, std::less<>>;
using ResourceDownloadStore = runtime::AsyncMutex<ResourceDownloadMap>;

// The process-wide store, created empty on first use.
ResourceDownloadStore& resource_download_store();

inline constexpr std::string_view resource_download_event = "resource_download_status";
inline constexpr std::string_view resource_download_window = "main";

// Adds `url` with `flag`; false (nothing changed) when `url` is downloading.
runtime::Async<bool> resource_download_begin(std::string url, tools::CancelFlag flag);

// Raises the flag of `url` and sends its -1 event, then removes the entry.
// Nothing happens for an address that is not downloading.
runtime::Async<void> resource_download_cancel(std::string url);

struct ResourceDownloadOptions {
    std::chrono::milliseconds header_timeout{3000};
    std::size_t retries = 3;
    std::chrono::milliseconds retry_pause{100};
    tools::DownloadLimits limits = {};
};

// Downloads `url` to `save_path` (retried; a cancel is final), sending
// progress (2), done (1) or failed (-2) events, then removes the store
// entry when it still holds `flag`.
runtime::Async<void> resource_download_status_task(std::string url, std::string save_path, tools::CancelFlag flag,
                                                   ResourceDownloadOptions options = {});

}  // namespace plovin::store
