#include "services/notification/queue_completed.hpp"

#include "runtime/log.hpp"
#include "runtime/retry.hpp"
#include "tools/utils.hpp"
#include "services/notification/notification.hpp"
#include "static_config/app.hpp"
#include "tools/download.hpp"
#include "tools/fetch.hpp"
#include "tools/path.hpp"
#include "tools/record.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

namespace plovin::services::notification {

namespace {

using Clock = std::chrono::steady_clock;
using Fetched = std::expected<void, std::string>;

std::string text_or_empty(const Json& params, const char* key) {
    if (!params.is_object()) return {};
    auto it = params.find(key);
    if (it == params.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// Emits `event` with {key: id} to window "main" when it is open.
ToastAction emit_to_main(app::AppHandle app, std::string event, std::string key, std::string id) {
    return [app = std::move(app), event = std::move(event), key = std::move(key), id = std::move(id)] {
        auto& shell = app.shell();
        if (!shell.has_window("main")) return;
        (void)shell.emit("main", event, Json{{key, id}});
    };
}

// The calls waiting for one fetch, each with its log spans: the fetch's
// retry lines go into the span of each call that still waits, so that a
// filter on a command's span sees them (into none when none waits).
class PictureWaiters {
public:
    // The calling task waits while the returned hold lives.
    std::shared_ptr<void> join() {
        auto spans = std::make_shared<log::SpanSet>(log::current_spans());
        std::lock_guard lock(mutex_);
        std::erase_if(waiting_, [](const auto& w) { return w.expired(); });
        waiting_.push_back(spans);
        return spans;
    }

    void log_retry(std::size_t n) {
        std::vector<std::shared_ptr<log::SpanSet>> live;
        {
            std::lock_guard lock(mutex_);
            for (const auto& w : waiting_)
                if (auto spans = w.lock()) live.push_back(std::move(spans));
        }
        if (live.empty()) live.push_back(std::make_shared<log::SpanSet>());
        for (const auto& spans : live) {
            log::InSpans in(*spans);
            tools::LogRetry{}(n);
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<log::SpanSet>> waiting_;
};

// The attempts, each bounded by what is left of the fetch's time.
runtime::Async<Fetched> download_picture(std::string url, std::string path, PictureDownloadOptions options,
                                         Clock::time_point deadline, std::shared_ptr<PictureWaiters> waiters) {
    if (tools::path_exists(path)) co_return Fetched{};
    tools::ensure_parent_dir(path);
    auto attempt = [url, path, options, deadline]() -> runtime::Async<Fetched> {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= std::chrono::milliseconds(0)) co_return std::unexpected(std::string("timeout"));
        tools::print_tool_line("image_remote_url: ", url);
        tools::DownloadRequest request;
        request.url = url;
        request.save_path = path;
        request.timeout = std::min(options.head_timeout, left);
        request.limits.total = left;
        request.limits.max_bytes = options.max_bytes;
        auto download = tools::download_to_file(std::move(request));
        auto fetched = co_await std::move(download);
        co_return fetched;
    };
    auto on_retry = [waiters](std::size_t n) { waiters->log_retry(n); };
    auto retried =
        tools::retry_async(options.retries, options.pause, attempt, tools::download_should_retry, on_retry);
    auto fetched = co_await std::move(retried);
    co_return fetched;
}

struct PictureFetch {
    runtime::JoinHandle<Fetched> handle;
    std::shared_ptr<PictureWaiters> waiters;
};

// The fetch of `path` under way, or a new one: calls that need the same
// missing file share it. It lives until it ends, whoever still waits. The
// caller waits for it while the hold it gets lives.
std::pair<runtime::JoinHandle<Fetched>, std::shared_ptr<void>> picture_fetch(const std::string& url,
                                                                             const std::string& path,
                                                                             const PictureDownloadOptions& options) {
    static std::mutex mutex;
    static std::map<std::string, PictureFetch> fetches;
    std::lock_guard guard(mutex);
    std::erase_if(fetches, [](const auto& entry) { return entry.second.handle.finished(); });
    auto it = fetches.find(path);
    if (it == fetches.end()) {
        auto waiters = std::make_shared<PictureWaiters>();
        auto fetch = runtime::spawn(download_picture(url, path, options, Clock::now() + options.total_timeout, waiters));
        it = fetches.emplace(path, PictureFetch{std::move(fetch), std::move(waiters)}).first;
    }
    // Joined before the fetch can retry: the retry lines find this caller.
    return {it->second.handle, it->second.waiters->join()};
}

}  // namespace

std::optional<std::string> toast_picture_path(std::string_view image_url) {
    auto name = tools::url_file_name(image_url);
    if (!name) return std::nullopt;
    return tools::temp_dir(static_config::app_paths()) + "/image/" + *name;
}

runtime::Async<std::expected<tools::InvokeResult, std::string>> queue_completed_notification(
    Json params, app::AppHandle app, QueueCompletedNames names, PictureDownloadOptions options) {
    const std::string target(names.log_target);
    LOG_INFO(target, "entry");

    const std::string key(names.id_key);
    if (!params.is_object() || !params.contains(key) || !params[key].is_string())
        co_return std::unexpected(std::string(names.failure_text));
    const std::string id = params[key].get<std::string>();

    const Json fields{{"title", text_or_empty(params, "appName")}, {"text1", text_or_empty(params, "text")},
                      {"text2", text_or_empty(params, "text2")},   {"btn1", text_or_empty(params, "btn1")},
                      {"btn2", text_or_empty(params, "btn2")},     {"image", text_or_empty(params, "image")}};
    auto record = tools::read_record<tools::NotificationParams>(fields);
    if (!record) co_return std::unexpected(std::string("参数解析异常， 请检查入参"));

    auto on_cancel = emit_to_main(app, std::string(names.cancel_event), key, id);
    auto on_start = emit_to_main(app, std::string(names.start_event), key, id);

    (void)tools::temp_dir(static_config::app_paths());
    if (!record->image.empty()) {
        if (auto path = toast_picture_path(record->image)) {
            if (tools::path_exists(*path)) {
                record->image_local_url = *path;
            } else {
                auto [fetch, waiting] = picture_fetch(record->image, *path, options);
                auto bounded = runtime::with_timeout(options.total_timeout, fetch.join());
                auto fetched = co_await std::move(bounded);
                waiting.reset();
                if (fetched && *fetched) {
                    record->image_local_url = *path;
                } else {
                    LOG_ERROR(target, "图片下载失败");
                }
            }
        }
    }

    // Whether the server took the toast does not change the answer.
    auto shown = show_notification(std::move(*record), std::move(on_cancel), std::move(on_start));
    (void)co_await std::move(shown);
    co_return tools::InvokeResult::ok(Json{{"status", 1u}}, "成功");
}

}  // namespace plovin::services::notification
