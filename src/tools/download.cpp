/*
 * Downloads one address by streaming the body into a uniquely named part file beside the target
 * and renaming it once complete. The blocking libcurl transfer runs on a worker thread, where its
 * callbacks drive one Download object: the head opens the file, pieces are written and reported,
 * and a periodic check enforces the time limits. Part files are listed in a mutex-guarded set
 * shared by the process, so removing stale ones spares those in use. A step that fails leaves its
 * text in ex.failure, which takes precedence over curl's code, and the destructor removes a part
 * file that was not renamed.
 */
#include "tools/download.hpp"

#include "platform/file_write.hpp"
#include "runtime/log.hpp"
#include "tools/http_client.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string_view>
#include <system_error>

namespace plovin::tools {

namespace fs = std::filesystem;

namespace {

using http::Clock;
using http::kRequestFailed;

constexpr const char* kTarget = "Plovin::tools::fetch";
constexpr const char* kDownloadAccept = "application/octet-stream,image/avif,image/webp,image/apng";
constexpr std::size_t kFileBufferSize = 1 << 20;

// The part files of the downloads under way in this process: they are not
// stale, and an exit that cannot wait for their downloads removes them.
struct LiveParts {
    std::mutex mutex;
    std::set<fs::path> paths;
};

LiveParts& live_parts() {
    static auto* parts = new LiveParts;  // used until the process's very end
    return *parts;
}

void note_part(const fs::path& path, bool live) {
    auto& parts = live_parts();
    std::lock_guard lock(parts.mutex);
    if (live) {
        parts.paths.insert(path);
    } else {
        // Erasing a path that is not listed does nothing, which matters after
        // remove_partial_downloads has emptied the set.
        parts.paths.erase(path);
    }
}

// `<target>.<hex>.part`, the name of a part file of `target`.
bool part_file_of(std::string_view file, std::string_view target) {
    // The 6 covers the dot before the digits and the five characters of ".part"; a name must be
    // longer than that, so at least one digit is required. For target "a.zip", "a.zip.1f.part" has
    // 13 characters and leaves "1f" to test, while "a.zip.part" is too short.
    if (file.size() <= target.size() + 6 || !file.starts_with(target) || file[target.size()] != '.' ||
        !file.ends_with(".part"))
        return false;
    const auto hex = file.substr(target.size() + 1, file.size() - target.size() - 6);
    return hex.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Part files of `target` that an earlier download left (a killed run):
// every one of this user's that no download of this process writes. The
// next part file is registered under the same lock, before it exists.
fs::path take_part_file(const fs::path& target) {
    // The random start makes a clash with names from another run unlikely; the atomic increment
    // keeps names within this process distinct.
    static std::atomic<std::uint64_t> counter{std::random_device{}()};
    auto& parts = live_parts();
    std::lock_guard lock(parts.mutex);
    const std::string name = target.filename().string();
    const auto removed = platform::remove_stale_files(target.parent_path(), [&](const std::string& file) {
        // The path is built from the target's parent just as the listed paths are, so the lookup
        // in the set matches.
        return part_file_of(file, name) && !parts.paths.contains(target.parent_path() / file);
    });
    for (const auto& path : removed)
        LOG_INFO_F(kTarget, (log::Fields{{"path", path.string()}}), "removed a part file left by an earlier download");
    fs::path part = target;
    // Appends to the file name without a separator, which keeps the part file in the target's
    // directory, where a rename can replace the target without copying.
    part += fmt::format(".{:x}.part", counter.fetch_add(1));
    parts.paths.insert(part);
    return part;
}

// One transfer into a temporary file beside the target.
struct Download {
    http::Exchange ex;
    DownloadRequest request;
    fs::path tmp_path;
    std::unique_ptr<char[]> write_buffer;  // outlives `file`, which uses it
    std::FILE* file = nullptr;

    std::uint64_t expected = 0;
    std::uint64_t received = 0;
    Clock::time_point attempt_began;
    Clock::time_point clock_start;  // of the progress clock
    Clock::time_point last_byte;
    double last_report = 0.0;
    // The lowest rate's current window: its start and the count then.
    Clock::time_point window_start;
    std::uint64_t window_received = 0;

    ~Download() { discard(); }

    // Can be called repeatedly: the pointer and path are cleared once dealt with. The file is
    // removed before its name leaves the set, so while it exists remove_partial_downloads can
    // still find it.
    void discard() {
        if (file) {
            std::fclose(file);
            file = nullptr;
        }
        if (!tmp_path.empty()) {
            std::error_code ec;
            fs::remove(tmp_path, ec);
            note_part(tmp_path, false);
            tmp_path.clear();
        }
    }

    bool head() {
        if (ex.status < 200 || ex.status > 299) {
            ex.failure = kRequestFailed;
            return false;
        }
        // The length is needed both for the percentage and for the completeness test in finish,
        // and a chunked body does not declare one.
        if (!ex.content_length || ex.chunked) {
            ex.failure = "获取文件大小失败";
            return false;
        }
        expected = *ex.content_length;
        // Tested before anything is created, so a body declared too large leaves nothing on disk.
        // A length equal to the limit is allowed.
        if (request.limits.max_bytes && expected > *request.limits.max_bytes) {
            ex.failure = kDownloadTooLarge;
            return false;
        }
        const fs::path target(request.save_path);
        std::error_code ec;
        // An error here is not examined, because opening the part file then fails and reports it.
        if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
        tmp_path = take_part_file(target);
        file = std::fopen(tmp_path.c_str(), "wb");
        if (!file) {
            note_part(tmp_path, false);
            tmp_path.clear();
            ex.failure = "创建文件失败";
            return false;
        }
        // The body arrives in TLS-record-sized pieces; gather them into
        // large writes.
        write_buffer = std::make_unique<char[]>(kFileBufferSize);
        // setvbuf has to come before the first write to the stream.
        std::setvbuf(file, write_buffer.get(), _IOFBF, kFileBufferSize);
        // The stall and rate limits count from the accepted head, so the wait for the headers is
        // not held against the body.
        last_byte = window_start = Clock::now();
        clock_start = request.clock == ProgressClock::attempt ? attempt_began : last_byte;
        return true;
    }

    bool piece(const char* data, std::size_t n) {
        // The flag is read once per piece, so a cancel takes effect when the next data arrives.
        if (request.cancel && request.cancel->load()) {
            LOG_INFO_F(kTarget,
                       (log::Fields{{"msg", kDownloadCancelled}, {"url", ex.url}, {"save_path", request.save_path}}),
                       "");
            ex.failure = kDownloadCancelled;
            return false;
        }
        // This mostly fills the buffer, so a full disk may show only at a later piece or at the
        // flush in finish.
        if (n > 0 && std::fwrite(data, 1, n, file) != n) {
            ex.failure = "数据写入失败";
            return false;
        }
        received += n;
        const auto now = Clock::now();
        last_byte = now;
        const double elapsed = std::chrono::duration<double>(now - clock_start).count();
        const double speed = elapsed > 0 ? static_cast<double>(received) / elapsed : 0.0;
        // Reports are more than a third of a second apart: after one at 0.40 s, a piece at 0.70 s
        // is silent and one at 0.75 s reports. The last piece may fall inside the gap, so callers
        // must take completion from the result and not from a report of 100%.
        if (elapsed - last_report > 0.333) {
            last_report = elapsed;
            // The equality case gives exactly 100 and avoids dividing zero by zero for an empty
            // body. The callback is awaited on this worker thread, so a slow one slows the
            // transfer.
            const double percent =
                received == expected ? 100.0 : static_cast<double>(received) / static_cast<double>(expected) * 100.0;
            // An abandoned transfer (its caller gone, the program exiting) reports nothing.
            if (request.progress && !ex.abandoned->raised())
                (void)runtime::block_on(request.progress(DownloadProgress{percent, speed}));
            LOG_TRACE(kTarget, "Progress: {:.2f}%, Speed: {:.2f} bytes/sec", percent, speed);
        }
        return true;
    }

    // True at the end of a window of the lowest rate that brought too little.
    bool below_min_rate(Clock::time_point now) {
        // Finishing a window also starts the next, so a call can change state. The time that
        // really passed is used, as checks come late: with 1000 bytes per second and a 10 s window
        // checked at 12 s, fewer than 12000 new bytes count as too slow.
        const auto& rate = request.limits.min_rate;
        if (!rate || now - window_start < rate->window) return false;
        const double seconds = std::chrono::duration<double>(now - window_start).count();
        const bool below = static_cast<double>(received - window_received) <
                           static_cast<double>(rate->bytes_per_second) * seconds;
        window_start = now;
        window_received = received;
        return below;
    }

    // Renames the complete body over the target.
    std::expected<void, std::string> finish() {
        // There is no file when the head never arrived or was refused.
        if (!file) return std::unexpected(std::string(kRequestFailed));
        if (received != expected) return std::unexpected(std::string("解析数据失败"));
        // Buffered data reaches the disk only now, so write errors can first appear in either
        // call. The close is made even after a failed flush, and the pointer is cleared so the
        // destructor does not close it again.
        const bool flushed = std::fflush(file) == 0;
        const bool closed = std::fclose(file) == 0;
        file = nullptr;
        if (!flushed || !closed) return std::unexpected(std::string("数据写入失败"));
        std::error_code ec;
        // The target keeps its old content until this point. On failure tmp_path stays set, and
        // the destructor removes the part file.
        fs::rename(tmp_path, request.save_path, ec);
        if (ec) return std::unexpected(std::string("创建文件失败"));
        note_part(tmp_path, false);
        tmp_path.clear();
        return {};
    }
};

// Returning fewer bytes than were offered makes curl end the transfer with a write error. Without
// an open file the body is refused outright.
size_t download_write(char* data, size_t size, size_t n, void* user) {
    auto& d = *static_cast<Download*>(user);
    if (!d.file) return 0;
    return d.piece(data, size * n) ? size * n : 0;
}

int download_check(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& d = *static_cast<Download*>(user);
    // A non-zero result makes curl abort. No text is set in this case, so perform_download picks
    // one by how far the transfer got.
    if (d.ex.abandoned->raised()) return 1;
    const auto now = Clock::now();
    if (d.request.limits.total && now - d.ex.started >= *d.request.limits.total) {
        d.ex.failure = "timeout";
        return 1;
    }
    // The header timeout applies until the head is complete; afterwards the stall and lowest-rate
    // limits take over. The total limit above covers both phases.
    if (!d.ex.head_done) {
        if (d.request.timeout && now - d.ex.started >= *d.request.timeout) {
            d.ex.failure = "timeout";
            return 1;
        }
    } else if (d.file && (now - d.last_byte >= d.request.limits.stall || d.below_min_rate(now))) {
        d.ex.failure = "解析数据失败";
        return 1;
    }
    return 0;
}

std::expected<void, std::string> perform_download(DownloadRequest request, Clock::time_point began,
                                                  http::AbandonFlag abandoned) {
    http::ReleaseTlsThreadState release_tls;
    // Ends after `d`, so the exit waits until its part file is gone.
    http::TransferScope scope(abandoned);
    // Locals are destroyed in reverse order, so this goes first, then the scope, then the TLS
    // release. The callbacks below keep its address, so it must stay in place until the transfer
    // has returned.
    Download d;
    d.ex.abandoned = std::move(abandoned);
    d.request = std::move(request);
    d.attempt_began = began;
    const std::string accept = fmt::format("Accept: {}", kDownloadAccept);
    if (!http::prepare(d.ex, d.request.url, {accept.c_str(), "User-Agent: plovin-client"}))
        return std::unexpected(std::string(kRequestFailed));
    d.ex.on_head = [&d] { return d.head(); };
    curl_easy_setopt(d.ex.easy, CURLOPT_WRITEFUNCTION, download_write);
    curl_easy_setopt(d.ex.easy, CURLOPT_WRITEDATA, &d);
    curl_easy_setopt(d.ex.easy, CURLOPT_XFERINFOFUNCTION, download_check);
    curl_easy_setopt(d.ex.easy, CURLOPT_XFERINFODATA, &d);
    curl_easy_setopt(d.ex.easy, CURLOPT_BUFFERSIZE, 100L * 1024);
    const CURLcode code = http::perform(d.ex);
    // Looked at before the code, because an abort from our own callbacks reaches curl only as a
    // general write or callback error.
    if (!d.ex.failure.empty()) return std::unexpected(d.ex.failure);
    if (code != CURLE_OK) return std::unexpected(std::string(d.ex.head_done ? "解析数据失败" : kRequestFailed));
    return d.finish();
}

}  // namespace

void remove_partial_downloads() {
    auto& parts = live_parts();
    // Holding the lock throughout keeps take_part_file from registering a new name meanwhile. A
    // download still running later finds its file gone, and its own removal ignores that.
    std::lock_guard lock(parts.mutex);
    for (const auto& path : parts.paths) {
        std::error_code ec;
        fs::remove(path, ec);
    }
    parts.paths.clear();
}

runtime::Async<std::expected<void, std::string>> download_to_file(DownloadRequest request) {
    // Taken before the work is queued, so with the attempt clock the speed also counts the wait
    // for a worker thread.
    const auto began = Clock::now();
    http::AbandonOnExit guard;
    // The worker gets a copy of the guard's flag, which piece and download_check read, while the
    // guard stays in this coroutine until the transfer has returned. The request is moved out on
    // the call, so the function can run only once.
    std::function<std::expected<void, std::string>()> work = [request = std::move(request), began,
                                                              abandoned = guard.flag]() mutable {
        return perform_download(std::move(request), began, abandoned);
    };
    std::expected<void, std::string> result = co_await runtime::spawn_blocking(std::move(work));
    co_return result;
}

}  // namespace plovin::tools
