// The resource-download store: one cancellation flag per running download,
// keyed by its address, and the download task that reports to window "main".
//
// Lock order: the store, then a download's event lock. The task holds its
// event lock (never the store) while it reads the flag and sends an event,
// and a cancel raises the flag and sends its -1 event under the same lock,
// so no progress event follows the -1, the task's final event does, and a
// cancel that comes after the final event sends nothing.
#pragma once

#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "tools/download.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace plovin::store {

// What the event lock guards beside the order of the events.
struct ResourceDownloadEvents {
    bool ended = false;  // the final event (1 or -2) has been sent
};

// One running download: the flag its transfer reads, raised by a cancel,
// and the lock held while the flag is raised or read for an event.
struct ResourceDownloadFlag {
    tools::CancelFlag cancel = tools::make_cancel_flag();
    runtime::AsyncMutex<ResourceDownloadEvents> events;
};
using ResourceDownloadHandle = std::shared_ptr<ResourceDownloadFlag>;

using ResourceDownloadMap = std::map<std::string, ResourceDownloadHandle, std::less<>>;
using ResourceDownloadStore = runtime::AsyncMutex<ResourceDownloadMap>;

// The process-wide store, created empty on first use.
ResourceDownloadStore& resource_download_store();

inline constexpr std::string_view resource_download_event = "resource_download_status";
inline constexpr std::string_view resource_download_window = "main";

// Adds `url` with `flag`; false (nothing changed) when `url` is downloading.
runtime::Async<bool> resource_download_begin(std::string url, ResourceDownloadHandle flag);

// Raises the flag of `url` and sends its -1 event, then removes the entry.
// Nothing is sent for an address that is not downloading or whose download
// has sent its final event.
runtime::Async<void> resource_download_cancel(std::string url);

struct ResourceDownloadOptions {
    std::chrono::milliseconds header_timeout{3000};
    std::size_t retries = 3;
    std::chrono::milliseconds retry_pause{100};
    tools::DownloadLimits limits = {};
};

// Downloads the web form of `url` to `save_path` (retried; a cancel is
// final), sending progress (2) and then done (1) or failed (-2) events,
// -2 also after a cancel (whose -1 came first), then removes the store
// entry when it still holds `flag`.
runtime::Async<void> resource_download_status_task(std::string url, std::string save_path, ResourceDownloadHandle flag,
                                                   ResourceDownloadOptions options = {});

}  // namespace plovin::store
