/*
 * Turns one blocking curl GET into a coroutine result as JSON, text or bytes. The public functions
 * go through request_body, which moves the transfer to a pool thread and resumes with a BodyResult
 * that no longer refers to the client. How far the transfer got then decides the error: a break
 * before the final reply head counts as a failed request, a later one as a failed read. Only after
 * those checks is the body parsed, decoded or copied.
 */
#include "tools/fetch.hpp"

#include "tools/ascii.hpp"
#include "tools/http_client.hpp"
#include "json/json.hpp"
#include "tools/text_encoding.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace plovin::tools {

namespace {

using http::kRequestFailed;
constexpr const char* kReadFailed = "数据读取失败";

// Outcome of a whole-body request.
struct BodyResult {
    CURLcode code = CURLE_OK;
    // With an error in `code`, tells a failed request (false) from a failed read (true).
    bool head_done = false;
    std::string failure;
    std::string description;
    std::string content_type;
    std::string body;
    // Needs its own test: when no client could be made, `code` is still CURLE_OK.
    bool prepared = true;
};

// Returning the full byte count tells curl that the piece was taken; any other count would end the
// transfer with a write error.
size_t append_body(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// Locals are destroyed in reverse order: the client goes first, then its place among the running
// transfers, then the thread's TLS state. So a wait for transfers to end also covers the client's
// cleanup. `scope` copies the flag, which must happen before the flag is moved into `ex`.
BodyResult perform_body(std::string url, Timeout timeout, std::initializer_list<const char*> header_lines,
                        bool require_success_status, http::AbandonFlag abandoned) {
    http::ReleaseTlsThreadState release_tls;
    http::TransferScope scope(abandoned);
    BodyResult out;
    http::Exchange ex;
    ex.abandoned = std::move(abandoned);
    if (!http::prepare(ex, url, header_lines)) {
        out.prepared = false;
        out.description = fmt::format("cannot build an HTTP client ({})", url);
        return out;
    }
    if (require_success_status) {
        // For a 404 the head callback stops the transfer before its body is read. `head_done` is
        // already true by then, so `failure` is what marks this as a failed request.
        ex.on_head = [&ex] {
            if (ex.status >= 200 && ex.status <= 299) return true;
            ex.failure = kRequestFailed;
            return false;
        };
    }
    curl_easy_setopt(ex.easy, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(ex.easy, CURLOPT_WRITEDATA, &out.body);
    // Curl reads 0 as no time-out, so a wait of 0 ms or less becomes 1 ms.
    if (timeout) curl_easy_setopt(ex.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, timeout->count())));
    out.code = http::perform(ex);
    // Copied out because `ex`, with the error buffer behind the description, ends with this
    // function.
    out.head_done = ex.head_done;
    out.failure = ex.failure;
    out.description = ex.description(out.code);
    out.content_type = ex.content_type;
    return out;
}

BodyResult perform_request(const std::string& url, Timeout timeout, bool json_headers, bool require_success,
                           const http::AbandonFlag& abandoned) {
    if (json_headers)
        return perform_body(url, timeout,
                            {"Content-Type: application/json", "Accept: application/json, text/plain, */*",
                             "User-Agent: plovin-client"},
                            require_success, abandoned);
    return perform_body(url, timeout, {"Accept: application/octet-stream", "User-Agent: plovin-client"},
                        require_success, abandoned);
}

runtime::Async<BodyResult> request_body(std::string url, Timeout timeout, bool json_headers, bool require_success) {
    // Lives in the coroutine frame: destroying a suspended call raises the flag and stops the
    // pool's transfer. After a normal end it is raised too, with nothing left to stop.
    http::AbandonOnExit guard;
    // Everything is captured by value, since the work can outlive the coroutine that started it.
    std::function<BodyResult()> work = [url = std::move(url), timeout, json_headers, require_success,
                                        abandoned = guard.flag] {
        return perform_request(url, timeout, json_headers, require_success, abandoned);
    };
    BodyResult result = co_await runtime::spawn_blocking(std::move(work));
    co_return result;
}

// ---- text decoding ----

std::string charset_of(std::string_view content_type) {
    // The search runs on a lowered copy, but the value is cut from the original and keeps its
    // case. From `text/html; Charset="GBK"; a=1` the steps leave `"GBK"; a=1`, then `"GBK"`, then
    // GBK.
    const std::string lower = ascii_lower(content_type);
    auto pos = lower.find("charset=");
    if (pos == std::string::npos) return {};
    std::string_view v = std::string_view(content_type).substr(pos + 8);
    v = v.substr(0, v.find(';'));
    v = http::trim(v);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return std::string(v);
}

// Byte-order mark, then the charset of `content_type` when iconv knows it,
// else UTF-8.
std::string decode_text(std::string_view body, std::string_view content_type) {
    const auto charset = charset_of(content_type);
    // A missing, UTF-8 or unknown charset passes a null name, so a bad Content-Type does not fail
    // the call.
    const bool named = !charset.empty() && !ascii_iequals(charset, "utf-8") && !ascii_iequals(charset, "utf8") &&
                       encoding_known(charset.c_str());
    return decode_with_bom(body, named ? charset.c_str() : nullptr).text;
}

}  // namespace

runtime::Async<std::expected<Json, std::string>> fetch_get_json(std::string url, Timeout timeout) {
    auto r = co_await request_body(std::move(url), timeout, true, false);
    // The status is not looked at, so a 500 reply with a JSON body comes back as a value.
    if (!r.prepared || (r.code != CURLE_OK && !r.head_done))
        co_return std::unexpected(fmt::format("{}: {}", kRequestFailed, r.description));
    if (r.code != CURLE_OK) co_return std::unexpected(fmt::format("{}: {}", kReadFailed, r.description));
    auto parsed = json::parse_json(r.body, "service answer");
    if (!parsed) co_return std::unexpected(fmt::format("{}: error decoding response body: {}", kReadFailed, parsed.error()));
    co_return std::move(*parsed);
}

runtime::Async<std::expected<std::string, std::string>> fetch_get_text(std::string url, Timeout timeout) {
    auto r = co_await request_body(std::move(url), timeout, true, false);
    if (!r.prepared || (r.code != CURLE_OK && !r.head_done)) co_return std::unexpected(std::string(kRequestFailed));
    if (r.code != CURLE_OK) co_return std::unexpected(std::string(kReadFailed));
    co_return decode_text(r.body, r.content_type);
}

runtime::Async<std::expected<std::vector<std::uint8_t>, std::string>> fetch_download(std::string url, Timeout timeout) {
    auto r = co_await request_body(std::move(url), timeout, false, true);
    // Tested first: a refused status also leaves a curl error with `head_done` true, which the
    // tests below would report as a failed read.
    if (!r.failure.empty()) co_return std::unexpected(r.failure);
    if (!r.prepared || (r.code != CURLE_OK && !r.head_done)) co_return std::unexpected(std::string(kRequestFailed));
    if (r.code != CURLE_OK) co_return std::unexpected(std::string(kReadFailed));
    co_return std::vector<std::uint8_t>(r.body.begin(), r.body.end());
}

}  // namespace plovin::tools
