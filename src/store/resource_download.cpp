/*
 * Runs downloads that report their status to the page and can be cancelled by address. The caller
 * first registers a handle with resource_download_begin and then runs the task with the same
 * handle; a cancel finds it in the map, raises its flag and drops the entry. The handle is shared,
 * so the flag and its event lock outlive the entry while the task winds down.
 */
#include "store/resource_download.hpp"

#include "runtime/log.hpp"
#include "runtime/retry.hpp"
#include "tools/utils.hpp"
#include "shell/shell.hpp"

#include <algorithm>

namespace plovin::store {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* log_target = "Plovin::store::resource_download";

// A failed send is ignored: the download goes on without the window.
void send(Json payload) {
    (void)shell::current_shell().emit(std::string(resource_download_window), std::string(resource_download_event),
                                      payload);
}

runtime::Async<void> remove_own_entry(std::string url, ResourceDownloadHandle flag) {
    auto store = co_await resource_download_store().lock();
    // The handle is compared as well as the address: after a cancel the same address may have been
    // begun again with a new handle, and the old task must not remove that newer entry.
    if (auto it = store->find(url); it != store->end() && it->second == flag) store->erase(it);
}

}  // namespace

ResourceDownloadStore& resource_download_store() {
    static ResourceDownloadStore store{ResourceDownloadMap{}};
    return store;
}

runtime::Async<bool> resource_download_begin(std::string url, ResourceDownloadHandle flag) {
    auto store = co_await resource_download_store().lock();
    // The test and the insertion share one lock, so of two simultaneous calls for an address only
    // one gets true.
    if (store->contains(url)) co_return false;
    store->emplace(std::move(url), std::move(flag));
    co_return true;
}

runtime::Async<void> resource_download_cancel(std::string url) {
    auto store = co_await resource_download_store().lock();
    auto it = store->find(url);
    if (it == store->end()) co_return;
    {
        // This scope gives up the event lock before the erase below, which may destroy the last
        // handle and the mutex inside it.
        auto events = co_await it->second->events.lock();
        it->second->cancel->store(true);
        if (!events->ended) send(Json{{"status", -1}, {"link", url}});
    }
    store->erase(it);
}

runtime::Async<void> resource_download_status_task(std::string url, std::string save_path, ResourceDownloadHandle flag,
                                                   ResourceDownloadOptions options) {
    tools::ProgressCallback progress = [url, flag](tools::DownloadProgress p) -> runtime::Async<void> {
        auto events = co_await flag->events.lock();
        // The flag is read under the event lock, so a cancel cannot slip in between this test and
        // the send.
        if (flag->cancel->load()) co_return;
        send(Json{{"status", 2}, {"progress", std::min(p.percent, 100.0)}, {"link", url}});
    };
    // Capturing by reference holds because retry_async is awaited while these locals are alive.
    // Each attempt builds a new request, since the download consumes the one it is given.
    auto attempt = [&]() -> runtime::Async<std::expected<void, std::string>> {
        // A cancel during the pause before a retry ends the download without another request.
        if (flag->cancel->load()) co_return std::unexpected(std::string(tools::kDownloadCancelled));
        tools::DownloadRequest request{.url = url,
                                       .save_path = save_path,
                                       .timeout = options.header_timeout,
                                       .cancel = flag->cancel,
                                       .progress = progress,
                                       .limits = options.limits};
        auto download = tools::download_to_file(std::move(request));
        auto r = co_await std::move(download);
        co_return r;
    };
    auto result = co_await tools::retry_async(options.retries, options.retry_pause, attempt,
                                                &tools::download_should_retry);
    {
        // After a cancel too: its -1 came first, and the page learns here
        // that the task has given up (or that the body had already come).
        auto events = co_await flag->events.lock();
        if (result) {
            send(Json{{"status", 1}, {"link", url}, {"full_path", save_path}});
        } else {
            LOG_INFO_F(log_target, (log::Fields{{"url", url}, {"error", result.error()}}), "资源下载失败");
            send(Json{{"status", -2}, {"link", url}, {"full_path", save_path}});
        }
        // Set under the same lock as the final event, so a cancel waiting for that lock finds the
        // download ended and stays silent.
        events->ended = true;
    }
    // The event lock is free by now. Taking the store while holding it would deadlock with a
    // cancel, which holds the store and waits for the event lock.
    co_await remove_own_entry(url, flag);
    LOG_DEBUG_F(log_target, (log::Fields{{"url", url}}), "资源下载结束");
}

}  // namespace plovin::store
