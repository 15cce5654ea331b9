#include "tools/fetch.hpp"

#include "tools/json.hpp"

#include "tools/text_encoding.hpp"

#include "platform/utf8.hpp"

#include "runtime/log.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <iconv.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string_view>

namespace plovin::tools {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTarget = "Plovin::tools::fetch";
constexpr const char* kRequestFailed = "接口请求失败";
constexpr const char* kReadFailed = "数据读取失败";
constexpr const char* kDownloadAccept = "application/octet-stream,image/avif,image/webp,image/apng";

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals_prefix(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// The authorities curl trusts by default (its CA bundle and folder), read
// once per process: parsing the whole bundle again for every client took
// longer than a small request itself.
struct DefaultAuthorities {
    X509_STORE* bundle = nullptr;  // filled once, only read afterwards
    std::string folder;
    bool loaded = true;
};

const DefaultAuthorities& default_authorities(CURL* easy) {
    static DefaultAuthorities d;
    static std::once_flag once;
    std::call_once(once, [easy] {
        char* file = nullptr;
        char* folder = nullptr;
        curl_easy_getinfo(easy, CURLINFO_CAINFO, &file);
        curl_easy_getinfo(easy, CURLINFO_CAPATH, &folder);
        d.bundle = X509_STORE_new();
        if (!d.bundle || (file && *file && X509_STORE_load_file(d.bundle, file) != 1)) d.loaded = false;
        if (folder) d.folder = folder;
        ERR_clear_error();
    });
    return d;
}

// Fills the store of curl's TLS context: the default authorities, then the
// extra authority of PLOVIN_CA_FILE.
CURLcode add_authorities(CURL* easy, void* ssl_ctx, void*) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    const auto& defaults = default_authorities(easy);
    if (!defaults.loaded) return CURLE_SSL_CACERT_BADFILE;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(defaults.bundle);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509_OBJECT* object = sk_X509_OBJECT_value(objects, i);
        if (X509* cert = X509_OBJECT_get0_X509(object)) X509_STORE_add_cert(store, cert);
        if (X509_CRL* crl = X509_OBJECT_get0_X509_CRL(object)) X509_STORE_add_crl(store, crl);
    }
    if (!defaults.folder.empty() && X509_STORE_load_path(store, defaults.folder.c_str()) != 1)
        return CURLE_SSL_CACERT_BADFILE;
    const char* file = std::getenv("PLOVIN_CA_FILE");
    if (!file || !*file) return CURLE_OK;
    if (X509_STORE_load_file(store, file) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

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

    std::shared_ptr<std::atomic<bool>> abandoned;
    Clock::time_point started = Clock::now();
    std::string failure;  // set by a callback that stopped the transfer

    // Called once when the final head is complete; false stops the transfer.
    std::function<bool()> on_head;

    Exchange() = default;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    ~Exchange() {
        if (easy) curl_easy_cleanup(easy);
        if (headers) curl_slist_free_all(headers);
    }

    std::string description(CURLcode code) const {
        const char* what = errbuf[0] ? errbuf : curl_easy_strerror(code);
        return fmt::format("{} ({})", what, url);
    }
};

size_t header_cb(char* data, size_t size, size_t n, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    const std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        ex.status = 0;
        ex.has_location = false;
        ex.content_length.reset();
        ex.chunked = false;
        ex.content_type.clear();
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) ex.status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    } else if (line == "\r\n" || line == "\n") {
        const bool interim = ex.status >= 100 && ex.status < 200;
        const bool followed = ex.has_location && (ex.status == 301 || ex.status == 302 || ex.status == 303 ||
                                                  ex.status == 307 || ex.status == 308);
        if (!interim && !followed && !ex.head_done) {
            ex.head_done = true;
            if (ex.on_head && !ex.on_head()) return 0;
        }
    } else if (iequals_prefix(line, "location:")) {
        ex.has_location = true;
    } else if (iequals_prefix(line, "content-length:")) {
        auto v = trim(line.substr(15));
        std::uint64_t len = 0;
        bool ok = !v.empty();
        for (char c : v) {
            if (c < '0' || c > '9') ok = false;
            else len = len * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (ok) ex.content_length = len;
    } else if (iequals_prefix(line, "transfer-encoding:")) {
        if (trim(line.substr(18)).find("chunked") != std::string_view::npos) ex.chunked = true;
    } else if (iequals_prefix(line, "content-type:")) {
        ex.content_type = std::string(trim(line.substr(13)));
    }
    return size * n;
}

int abandon_check(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& ex = *static_cast<Exchange*>(user);
    return ex.abandoned->load() ? 1 : 0;
}

// A new client for one GET with `header_lines`.
bool prepare(Exchange& ex, const std::string& url, std::initializer_list<const char*> header_lines) {
    global_init();
    ex.url = url;
    ex.easy = curl_easy_init();
    if (!ex.easy) return false;
    for (const char* h : header_lines) ex.headers = curl_slist_append(ex.headers, h);
    CURL* e = ex.easy;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, ex.headers);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, ex.errbuf);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_SSL_ENABLE_ALPN, 0L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect never leaves https for plain http.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, iequals_prefix(url, "https:") ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // The default authorities come from add_authorities, already parsed.
    default_authorities(e);
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, add_authorities);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, header_cb);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, abandon_check);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ex);
    return true;
}

// Sets the shared flag when the awaiting task goes away, which stops the
// transfer on the blocking pool.
struct AbandonOnExit {
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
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
    ~ReleaseTlsThreadState() { OPENSSL_thread_stop(); }
};

// Outcome of a whole-body request.
struct BodyResult {
    CURLcode code = CURLE_OK;
    bool head_done = false;
    std::string failure;
    std::string description;
    std::string content_type;
    std::string body;
    bool prepared = true;
};

size_t append_body(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

BodyResult perform_body(std::string url, Timeout timeout, std::initializer_list<const char*> header_lines,
                        bool require_success_status, std::shared_ptr<std::atomic<bool>> abandoned) {
    ReleaseTlsThreadState release_tls;
    BodyResult out;
    Exchange ex;
    ex.abandoned = std::move(abandoned);
    if (!prepare(ex, url, header_lines)) {
        out.prepared = false;
        out.description = fmt::format("cannot build an HTTP client ({})", url);
        return out;
    }
    if (require_success_status) {
        ex.on_head = [&ex] {
            if (ex.status >= 200 && ex.status <= 299) return true;
            ex.failure = kRequestFailed;
            return false;
        };
    }
    curl_easy_setopt(ex.easy, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(ex.easy, CURLOPT_WRITEDATA, &out.body);
    if (timeout) curl_easy_setopt(ex.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, timeout->count())));
    out.code = curl_easy_perform(ex.easy);
    out.head_done = ex.head_done;
    out.failure = ex.failure;
    out.description = ex.description(out.code);
    out.content_type = ex.content_type;
    return out;
}

BodyResult perform_request(const std::string& url, Timeout timeout, bool json_headers, bool require_success,
                           const std::shared_ptr<std::atomic<bool>>& abandoned) {
    if (json_headers)
        return perform_body(url, timeout,
                            {"Content-Type: application/json", "Accept: application/json, text/plain, */*",
                             "User-Agent: plovin-client"},
                            require_success, abandoned);
    return perform_body(url, timeout, {"Accept: application/octet-stream", "User-Agent: plovin-client"},
                        require_success, abandoned);
}

runtime::Async<BodyResult> request_body(std::string url, Timeout timeout, bool json_headers, bool require_success) {
    AbandonOnExit guard;
    std::function<BodyResult()> work = std::bind(perform_request, std::move(url), timeout, json_headers,
                                                 require_success, guard.flag);
    BodyResult result = co_await runtime::spawn_blocking(std::move(work));
    co_return result;
}

// ---- text decoding ----

constexpr char32_t kReplacement = 0xFFFD;

std::string utf8_lossy(std::string_view s) { return tools::decode_utf8(s).text; }

std::string utf16_lossy(std::string_view s, bool little_endian) {
    std::string out;
    auto unit = [&](std::size_t i) -> char32_t {
        const auto a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(s[i + 1]);
        return little_endian ? (b << 8 | a) : (a << 8 | b);
    };
    std::size_t i = 0;
    for (; i + 1 < s.size(); i += 2) {
        char32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 3 < s.size()) {
                char32_t v = unit(i + 2);
                if (v >= 0xDC00 && v <= 0xDFFF) {
                    platform::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                    i += 2;
                    continue;
                }
            }
            platform::append_utf8(out, kReplacement);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            platform::append_utf8(out, kReplacement);
        } else {
            platform::append_utf8(out, u);
        }
    }
    if (i < s.size()) platform::append_utf8(out, kReplacement);
    return out;
}

// Through iconv, malformed input replaced; nullopt for an unknown charset.
std::optional<std::string> iconv_lossy(std::string_view s, const std::string& charset) {
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    std::string buf(4096, '\0');
    char* in = const_cast<char*>(s.data());
    std::size_t in_left = s.size();
    while (in_left > 0) {
        char* o = buf.data();
        std::size_t o_left = buf.size();
        const std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
        out.append(buf.data(), buf.size() - o_left);
        if (r != static_cast<std::size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        platform::append_utf8(out, kReplacement);
        if (errno == EINVAL) break;  // incomplete sequence at the end
        ++in, --in_left;             // EILSEQ: skip one byte
    }
    iconv_close(cd);
    return out;
}

std::string charset_of(std::string_view content_type) {
    std::string lower;
    for (char c : content_type) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto pos = lower.find("charset=");
    if (pos == std::string::npos) return {};
    std::string_view v = std::string_view(content_type).substr(pos + 8);
    v = v.substr(0, v.find(';'));
    v = trim(v);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return std::string(v);
}

std::string decode_text(std::string_view body, std::string_view content_type) {
    if (body.starts_with("\xEF\xBB\xBF")) return utf8_lossy(body.substr(3));
    if (body.starts_with("\xFF\xFE")) return utf16_lossy(body.substr(2), true);
    if (body.starts_with("\xFE\xFF")) return utf16_lossy(body.substr(2), false);
    const auto charset = charset_of(content_type);
    if (!charset.empty()) {
        std::string lower;
        for (char c : charset) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower != "utf-8" && lower != "utf8") {
            auto decoded = iconv_lossy(body, charset);
            if (decoded) return *decoded;
        }
    }
    return utf8_lossy(body);
}

// ---- streamed download ----

constexpr std::size_t kFileBufferSize = 1 << 20;

struct Download {
    Exchange ex;
    std::string save_path;
    fs::path tmp_path;
    std::unique_ptr<char[]> write_buffer;  // outlives `file`, which uses it
    std::FILE* file = nullptr;
    Timeout head_timeout;
    CancelFlag cancel;
    ProgressCallback progress;
    DownloadLimits limits;

    std::uint64_t expected = 0;
    std::uint64_t received = 0;
    Clock::time_point file_opened;
    Clock::time_point last_byte;
    double last_report = 0.0;

    ~Download() { discard(); }

    void discard() {
        if (file) {
            std::fclose(file);
            file = nullptr;
        }
        if (!tmp_path.empty()) {
            std::error_code ec;
            fs::remove(tmp_path, ec);
            tmp_path.clear();
        }
    }

    bool head() {
        if (ex.status < 200 || ex.status > 299) {
            ex.failure = kRequestFailed;
            return false;
        }
        if (!ex.content_length || ex.chunked) {
            ex.failure = "获取文件大小失败";
            return false;
        }
        expected = *ex.content_length;
        const fs::path target(save_path);
        std::error_code ec;
        if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
        static std::atomic<std::uint64_t> counter{std::random_device{}()};
        tmp_path = target;
        tmp_path += fmt::format(".{:x}.part", counter.fetch_add(1));
        file = std::fopen(tmp_path.c_str(), "wb");
        if (!file) {
            tmp_path.clear();
            ex.failure = "创建文件失败";
            return false;
        }
        // The body arrives in TLS-record-sized pieces; gather them into
        // large writes.
        write_buffer = std::make_unique<char[]>(kFileBufferSize);
        std::setvbuf(file, write_buffer.get(), _IOFBF, kFileBufferSize);
        file_opened = last_byte = Clock::now();
        return true;
    }

    bool piece(const char* data, std::size_t n) {
        if (cancel) {
            bool cancelled;
            {
                auto guard = cancel->lock_blocking();
                cancelled = *guard;
            }
            if (cancelled) {
                LOG_INFO_F(kTarget, (log::Fields{{"msg", kDownloadCancelled}, {"url", ex.url}, {"save_path", save_path}}), "");
                ex.failure = kDownloadCancelled;
                return false;
            }
        }
        if (n > 0 && std::fwrite(data, 1, n, file) != n) {
            ex.failure = "数据写入失败";
            return false;
        }
        received += n;
        const auto now = Clock::now();
        last_byte = now;
        const double elapsed = std::chrono::duration<double>(now - file_opened).count();
        const double speed = elapsed > 0 ? static_cast<double>(received) / elapsed : 0.0;
        if (elapsed - last_report > 0.333) {
            last_report = elapsed;
            const double percent =
                received == expected ? 100.0 : static_cast<double>(received) / static_cast<double>(expected) * 100.0;
            if (progress) (void)runtime::block_on(progress(DownloadProgress{percent, speed}));
            LOG_TRACE(kTarget, "Progress: {:.2f}%, Speed: {:.2f} bytes/sec", percent, speed);
        }
        return true;
    }

    // Renames the complete body over the target.
    std::expected<void, std::string> finish() {
        if (!file) return std::unexpected(std::string(kRequestFailed));
        if (received != expected) return std::unexpected(std::string("解析数据失败"));
        const bool flushed = std::fflush(file) == 0;
        const bool closed = std::fclose(file) == 0;
        file = nullptr;
        if (!flushed || !closed) return std::unexpected(std::string("数据写入失败"));
        std::error_code ec;
        fs::rename(tmp_path, save_path, ec);
        if (ec) return std::unexpected(std::string("创建文件失败"));
        tmp_path.clear();
        return {};
    }
};

size_t download_write(char* data, size_t size, size_t n, void* user) {
    auto& d = *static_cast<Download*>(user);
    if (!d.file) return 0;
    return d.piece(data, size * n) ? size * n : 0;
}

int download_check(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& d = *static_cast<Download*>(user);
    if (d.ex.abandoned->load()) return 1;
    const auto now = Clock::now();
    if (!d.ex.head_done) {
        if (d.head_timeout && now - d.ex.started >= *d.head_timeout) {
            d.ex.failure = "timeout";
            return 1;
        }
    } else if (d.file && now - d.last_byte >= d.limits.stall) {
        d.ex.failure = "解析数据失败";
        return 1;
    }
    return 0;
}

std::expected<void, std::string> perform_download(std::string url, std::string save_path, Timeout timeout,
                                                  CancelFlag cancel, ProgressCallback progress, DownloadLimits limits,
                                                  std::shared_ptr<std::atomic<bool>> abandoned) {
    ReleaseTlsThreadState release_tls;
    Download d;
    d.ex.abandoned = std::move(abandoned);
    d.save_path = std::move(save_path);
    d.head_timeout = timeout;
    d.cancel = std::move(cancel);
    d.progress = std::move(progress);
    d.limits = limits;
    const std::string accept = fmt::format("Accept: {}", kDownloadAccept);
    if (!prepare(d.ex, url, {accept.c_str(), "User-Agent: plovin-client"})) return std::unexpected(std::string(kRequestFailed));
    d.ex.on_head = [&d] { return d.head(); };
    curl_easy_setopt(d.ex.easy, CURLOPT_WRITEFUNCTION, download_write);
    curl_easy_setopt(d.ex.easy, CURLOPT_WRITEDATA, &d);
    curl_easy_setopt(d.ex.easy, CURLOPT_XFERINFOFUNCTION, download_check);
    curl_easy_setopt(d.ex.easy, CURLOPT_XFERINFODATA, &d);
    curl_easy_setopt(d.ex.easy, CURLOPT_BUFFERSIZE, 100L * 1024);
    const CURLcode code = curl_easy_perform(d.ex.easy);
    if (!d.ex.failure.empty()) return std::unexpected(d.ex.failure);
    if (code != CURLE_OK) return std::unexpected(std::string(d.ex.head_done ? "解析数据失败" : kRequestFailed));
    return d.finish();
}

}  // namespace

runtime::Async<std::expected<Json, std::string>> fetch_get_json(std::string url, Timeout timeout) {
    auto r = co_await request_body(std::move(url), timeout, true, false);
    if (!r.prepared || (r.code != CURLE_OK && !r.head_done))
        co_return std::unexpected(fmt::format("{}: {}", kRequestFailed, r.description));
    if (r.code != CURLE_OK) co_return std::unexpected(fmt::format("{}: {}", kReadFailed, r.description));
    auto parsed = parse_json(r.body, "service answer");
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
    if (!r.failure.empty()) co_return std::unexpected(r.failure);
    if (!r.prepared || (r.code != CURLE_OK && !r.head_done)) co_return std::unexpected(std::string(kRequestFailed));
    if (r.code != CURLE_OK) co_return std::unexpected(std::string(kReadFailed));
    co_return std::vector<std::uint8_t>(r.body.begin(), r.body.end());
}

runtime::Async<std::expected<void, std::string>> download_to_file(std::string url, std::string save_path, Timeout timeout,
                                                                  CancelFlag cancel, ProgressCallback progress,
                                                                  DownloadLimits limits) {
    AbandonOnExit guard;
    std::function<std::expected<void, std::string>()> work =
        std::bind(perform_download, std::move(url), std::move(save_path), timeout, std::move(cancel),
                  std::move(progress), limits, guard.flag);
    std::expected<void, std::string> result = co_await runtime::spawn_blocking(std::move(work));
    co_return result;
}

}  // namespace plovin::tools
