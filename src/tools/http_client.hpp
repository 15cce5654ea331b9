// The libcurl client that fetch.cpp and download.cpp build for each
// request: settings, trust, reply-head tracking and the abandon flag.
//
// Every call builds its own client: HTTP/1.1 without ALPN, at most 10
// redirects (never from https to http), http and https only, proxy from the
// environment, no content decoding, no cookies. TLS is verified against the
// system store plus the extra authority named by PLOVIN_CA_FILE.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace plovin::tools::http {

using Clock = std::chrono::steady_clock;

// Raised when a transfer must stop at once: its awaiting task went away, or
// the program is exiting. Raising it wakes the transfer's wait.
class Abandon {
public:
    void raise();
    bool raised() const { return raised_.load(std::memory_order_acquire); }

    // The wait that raise() wakes (perform() sets and clears it).
    void attach(CURLM* multi);
    void detach();

private:
    std::atomic<bool> raised_{false};
    std::mutex mutex_;
    CURLM* multi_ = nullptr;
};
using AbandonFlag = std::shared_ptr<Abandon>;

inline constexpr const char* kRequestFailed = "接口请求失败";

// One request: the easy handle, its headers and what the callbacks saw.
struct Exchange {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    std::string url;

    // Head tracking: the final head is the first complete head that curl
    // does not answer by following a redirect.
    long status = 0;
    bool has_location = false;
    std::optional<std::uint64_t> content_length;
    bool chunked = false;
    std::string content_type;
    bool head_done = false;

    AbandonFlag abandoned;
    Clock::time_point started = Clock::now();
    std::string failure;  // set by a callback that stopped the transfer

    // Called once when the final head is complete; false stops the transfer.
    std::function<bool()> on_head;

    Exchange() = default;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    ~Exchange();

    std::string description(CURLcode code) const;
};

// A new client for one GET of the web form of `url` (tools/web_address.hpp)
// with `header_lines`, its head tracked in `ex` and stopped once
// `ex.abandoned` is set. False when curl cannot make one.
bool prepare(Exchange& ex, const std::string& url, std::initializer_list<const char*> header_lines);

// Runs the prepared exchange to its end and gives curl's outcome; returns
// at once (CURLE_ABORTED_BY_CALLBACK) when `ex.abandoned` is raised.
CURLcode perform(Exchange& ex);

// Raises the shared flag when the awaiting task goes away, which stops the
// transfer on the blocking pool.
struct AbandonOnExit {
    AbandonFlag flag = std::make_shared<Abandon>();
    ~AbandonOnExit() { flag->raise(); }
};

// One transfer's place among the process's running transfers, held from
// before its client is made until everything it wrote is cleaned up. Made
// after close_transfers(), its flag is raised at once.
class TransferScope {
public:
    explicit TransferScope(AbandonFlag flag);
    ~TransferScope();
    TransferScope(const TransferScope&) = delete;
    TransferScope& operator=(const TransferScope&) = delete;

private:
    AbandonFlag flag_;
};

// Exit: raises the flag of every running transfer, so each stops at once
// and cleans up, and of every later one before it connects.
void close_transfers();
// True once no transfer runs; false when some still run at `deadline`.
bool wait_transfers_ended(Clock::time_point deadline);
// How many transfers run now.
std::size_t running_transfers();
// Tests: transfers may run again after close_transfers().
void reopen_transfers();

// Transfers run on blocking-pool threads, which live on and are not joined
// before the process ends. Declared before the client, so that it runs after
// the client is gone: drops what the TLS library keeps for this thread (its
// error queue, random generators) instead of leaving it behind.
struct ReleaseTlsThreadState {
    ReleaseTlsThreadState() = default;
    ReleaseTlsThreadState(const ReleaseTlsThreadState&) = delete;
    ReleaseTlsThreadState& operator=(const ReleaseTlsThreadState&) = delete;
    ~ReleaseTlsThreadState();
};

// Spaces and tabs dropped at the front, also line ends at the back.
std::string_view trim(std::string_view s);

}  // namespace plovin::tools::http
