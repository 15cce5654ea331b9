/*
 * Sets up and runs single curl GETs that can be stopped from another thread. An Exchange needs its
 * abandon flag set and prepare() called before perform(), which drives it on a multi handle of its
 * own while header_cb records the reply head. A raised flag wakes that handle's poll, and the loop
 * then ends the transfer. A process-wide list of flags lets the exit stop all running transfers,
 * refuse later ones and wait until the list is empty.
 */
#include "tools/http_client.hpp"
#include "platform/settings.hpp"

#include "tools/ascii.hpp"
#include "tools/tls_authorities.hpp"
#include "tools/web_address.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace plovin::tools::http {

namespace {

void global_init() {
    // Pool threads can arrive here together; the others wait until the first has finished the
    // set-up.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The authorities curl trusts by default (its CA bundle and folder), read
// once per process: parsing the whole bundle again for every client took
// longer than a small request itself. The bundle's certificates are parsed
// only when a verification asks for them.
struct DefaultAuthorities {
    std::shared_ptr<const tls::AuthorityBundle> bundle;  // none when curl names no bundle file
    std::string folder;
    // False only when curl names a bundle that could not be loaded. This is kept for the process,
    // and add_authorities then fails each TLS set-up instead of going on with fewer authorities.
    bool loaded = true;
};

// Only the first call reads `easy`, which must still hold curl's default paths; later calls get
// the stored result whatever handle they pass.
const DefaultAuthorities& default_authorities(CURL* easy) {
    static DefaultAuthorities d;
    static std::once_flag once;
    std::call_once(once, [easy] {
        char* file = nullptr;
        char* folder = nullptr;
        curl_easy_getinfo(easy, CURLINFO_CAINFO, &file);
        curl_easy_getinfo(easy, CURLINFO_CAPATH, &folder);
        if (file && *file) {
            auto bundle = tls::AuthorityBundle::load(file);
            if (bundle) d.bundle = std::move(*bundle);
            else d.loaded = false;
        }
        if (folder) d.folder = folder;
    });
    return d;
}

// Fills the store of curl's TLS context: the default authorities, then the
// extra authority of PLOVIN_CA_FILE.
CURLcode add_authorities(CURL* easy, void* ssl_ctx, void*) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    const auto& defaults = default_authorities(easy);
    // An error returned from here makes curl give up the connection before the handshake.
    if (!defaults.loaded || (defaults.bundle && !defaults.bundle->attach(store))) return CURLE_SSL_CACERT_BADFILE;
    if (!defaults.folder.empty() && X509_STORE_load_path(store, defaults.folder.c_str()) != 1)
        return CURLE_SSL_CACERT_BADFILE;
    // Unlike the defaults, this file is loaded again for each TLS context. An empty setting adds
    // nothing, while a named file that cannot be loaded fails the connection.
    const std::string file = platform::setting("PLOVIN_CA_FILE");
    if (file.empty()) return CURLE_OK;
    if (X509_STORE_load_file(store, file.c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

// Curl passes one header line per call, for interim and redirect replies as well as the final one.
// The line is not null-terminated, hence the sized view.
size_t header_cb(char* data, size_t size, size_t n, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    const std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        // A new status line starts a new head, so a redirect's length, type or location must not
        // carry over into the next reply.
        ex.status = 0;
        ex.has_location = false;
        ex.content_length.reset();
        ex.chunked = false;
        ex.content_type.clear();
        auto sp = line.find(' ');
        // In "HTTP/1.1 206 Partial Content" the blank is at 8, and the three characters from 9
        // give 206.
        if (sp != std::string_view::npos) ex.status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    } else if (line == "\r\n" || line == "\n") {
        // A 100 reply, or a 302 with a Location, is followed by another head and is passed over; a
        // 302 without a Location is final. When curl refuses a redirect, such as one past the
        // limit, `head_done` stays false and the caller sees a failed request.
        const bool interim = ex.status >= 100 && ex.status < 200;
        const bool followed = ex.has_location && (ex.status == 301 || ex.status == 302 || ex.status == 303 ||
                                                  ex.status == 307 || ex.status == 308);
        if (!interim && !followed && !ex.head_done) {
            // Set before the callback, so a head that on_head refuses still counts as received.
            // The 0 differs from the line's size, which makes curl abort.
            ex.head_done = true;
            if (ex.on_head && !ex.on_head()) return 0;
        }
    } else if (ascii_istarts_with(line, "location:")) {
        ex.has_location = true;
    } else if (ascii_istarts_with(line, "content-length:")) {
        auto v = trim(line.substr(15));
        std::uint64_t len = 0;
        // The value must be all digits: " 1234\r\n" gives 1234, while an empty value or "12a"
        // leaves the length unset.
        bool ok = !v.empty();
        for (char c : v) {
            if (c < '0' || c > '9') ok = false;
            else len = len * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (ok) ex.content_length = len;
    } else if (ascii_istarts_with(line, "transfer-encoding:")) {
        if (trim(line.substr(18)).find("chunked") != std::string_view::npos) ex.chunked = true;
    } else if (ascii_istarts_with(line, "content-type:")) {
        ex.content_type = std::string(trim(line.substr(13)));
    }
    return size * n;
}

// A nonzero result makes curl abort with CURLE_ABORTED_BY_CALLBACK. This catches a flag raised
// while curl is busy inside curl_multi_perform, between the loop's own tests.
int abandon_check(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& ex = *static_cast<Exchange*>(user);
    return ex.abandoned->raised() ? 1 : 0;
}

// The running transfers, for the exit.
struct Transfers {
    // Guards `running` and `closed`, which have to be read and changed together.
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<AbandonFlag> running;
    bool closed = false;
};

Transfers& transfers() {
    // Never deleted: pool threads are not joined, so one may still leave its scope while static
    // objects are being destroyed.
    static auto* t = new Transfers;  // used until the process's very end
    return *t;
}

}  // namespace

void Abandon::raise() {
    // Stored before the lock is taken: if no handle is attached yet, perform() finds the flag on
    // its first test after attach(). If one is attached, the wake-up ends its current poll or the
    // next one.
    raised_.store(true, std::memory_order_release);
    std::lock_guard lock(mutex_);
    if (multi_) curl_multi_wakeup(multi_);
}

void Abandon::attach(CURLM* multi) {
    std::lock_guard lock(mutex_);
    multi_ = multi;
}

void Abandon::detach() {
    // Waits for a raise() that is still using the handle, so perform() can free it afterwards.
    std::lock_guard lock(mutex_);
    multi_ = nullptr;
}

TransferScope::TransferScope(AbandonFlag flag) : flag_(std::move(flag)) {
    auto& t = transfers();
    std::lock_guard lock(t.mutex);
    // The test and the insertion share one lock with close_transfers(). A new flag is therefore
    // either raised here or found in the list there; none slips between.
    if (t.closed) flag_->raise();
    t.running.push_back(flag_);
}

TransferScope::~TransferScope() {
    auto& t = transfers();
    std::lock_guard lock(t.mutex);
    // Flags compare by pointer, so other transfers keep their entries.
    std::erase(t.running, flag_);
    if (t.running.empty()) t.ended.notify_all();
}

void close_transfers() {
    std::vector<AbandonFlag> running;
    {
        auto& t = transfers();
        std::lock_guard lock(t.mutex);
        t.closed = true;
        // The copies share ownership, so a transfer that ends meanwhile cannot take its flag away.
        // Raising them after the lock is released lets ending transfers leave the list.
        running = t.running;
    }
    for (auto& flag : running) flag->raise();
}

bool wait_transfers_ended(Clock::time_point deadline) {
    auto& t = transfers();
    std::unique_lock lock(t.mutex);
    auto none = [&] { return t.running.empty(); };
    // The largest time point means no limit and takes the plain wait, so no time arithmetic is
    // done on it.
    if (deadline == Clock::time_point::max()) {
        t.ended.wait(lock, none);
        return true;
    }
    // Gives the state of the list at the end, so a list that empties right at the deadline still
    // counts as ended. Without close_transfers() first, new transfers could keep it filled.
    return t.ended.wait_until(lock, deadline, none);
}

void reopen_transfers() {
    auto& t = transfers();
    std::lock_guard lock(t.mutex);
    // Flags already raised stay raised; only scopes made from now on can run.
    t.closed = false;
}

std::size_t running_transfers() {
    auto& t = transfers();
    std::lock_guard lock(t.mutex);
    return t.running.size();
}

CURLcode perform(Exchange& ex) {
    // A flag raised before the start, as by a scope made after closing, ends here without a
    // connection.
    if (ex.abandoned->raised()) return CURLE_ABORTED_BY_CALLBACK;
    CURLM* multi = curl_multi_init();
    if (!multi) return CURLE_OUT_OF_MEMORY;
    CURLcode result = CURLE_OK;
    if (curl_multi_add_handle(multi, ex.easy) != CURLM_OK) {
        curl_multi_cleanup(multi);
        return CURLE_OUT_OF_MEMORY;
    }
    // The wait is curl's own poll, which a raised flag wakes at once.
    ex.abandoned->attach(multi);
    for (;;) {
        if (ex.abandoned->raised()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_OUT_OF_MEMORY;
            break;
        }
        if (running == 0) {
            int left = 0;
            // Stands only if curl reports nothing running but leaves no finish message for this
            // handle.
            result = CURLE_RECV_ERROR;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left))
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == ex.easy) result = msg->data.result;
            break;
        }
        // Returns early on socket activity, a curl timer or a wake-up; 1000 ms is only the longest
        // sleep between two rounds.
        if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
            result = CURLE_RECV_ERROR;
            break;
        }
    }
    // Detached first, so that no raise() can wake a freed handle. The easy handle leaves the multi
    // handle before that is freed, and remains the Exchange's to clean up.
    ex.abandoned->detach();
    curl_multi_remove_handle(multi, ex.easy);
    curl_multi_cleanup(multi);
    return result;
}

Exchange::~Exchange() {
    // The handle refers to the header list, so it goes first. Both are null if prepare() never got
    // that far.
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
}

std::string Exchange::description(CURLcode code) const {
    // The buffer stays empty when curl had no details, or when perform() returned before starting;
    // the general text for the code is used then.
    const char* what = errbuf[0] ? errbuf : curl_easy_strerror(code);
    return fmt::format("{} ({})", what, url);
}

// Curl keeps pointers to `ex` and its error buffer, so `ex` must stay in place until its handle is
// gone. The body writer and any time-out are the caller's to set before perform().
bool prepare(Exchange& ex, const std::string& url, std::initializer_list<const char*> header_lines) {
    global_init();
    // What a browser would ask for: curl refuses a raw blank, and a strict
    // server a raw bracket.
    ex.url = web_address(url);
    ex.easy = curl_easy_init();
    if (!ex.easy) return false;
    for (const char* h : header_lines) ex.headers = curl_slist_append(ex.headers, h);
    CURL* e = ex.easy;
    curl_easy_setopt(e, CURLOPT_URL, ex.url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, ex.headers);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, ex.errbuf);
    // Keeps curl from using signals for its time-outs, which would not work in a process with many
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_SSL_ENABLE_ALPN, 0L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect never leaves https for plain http.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, ascii_istarts_with(ex.url, "https:") ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // The default authorities come from add_authorities, already parsed.
    default_authorities(e);
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, add_authorities);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, header_cb);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
    // Curl calls the progress function, and with it abandon_check, only while this is 0.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, abandon_check);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ex);
    return true;
}

// Acts on the calling thread alone, so the object has to live on the thread that ran the transfer.
ReleaseTlsThreadState::~ReleaseTlsThreadState() { OPENSSL_thread_stop(); }

// The result points into the caller's text and is valid only as long as that is.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

}  // namespace plovin::tools::http
