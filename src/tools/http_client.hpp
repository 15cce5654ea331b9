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
#include <optional>
#include <string>
#include <string_view>

namespace plovin::tools::http {

using Clock = std::chrono::steady_clock;
using AbandonFlag = std::shared_ptr<std::atomic<bool>>;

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

// A new client for one GET of `url` with `header_lines`, its head tracked
// in `ex` and stopped once `ex.abandoned` is set. False when curl cannot
// make one.
bool prepare(Exchange& ex, const std::string& url, std::initializer_list<const char*> header_lines);

// Sets the shared flag when the awaiting task goes away, which stops the
// transfer on the blocking pool.
struct AbandonOnExit {
    AbandonFlag flag = std::make_shared<std::atomic<bool>>(false);
    ~AbandonOnExit() { flag->store(true); }
};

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
