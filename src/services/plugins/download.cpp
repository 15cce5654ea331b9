/*
 * Gets a plugin's record from the web host and turns it into a verified package on disk.
 * get_cur_core_info_by_url produces a CoreInfo, and download_plugins takes one and walks its
 * addresses until the bytes from one match its MD5; only then is the target file replaced. The
 * off_workers functions run steps supplied by the caller on the blocking pool, and
 * download_verified chains a supplied download with such a digest check. No state is kept here
 * between calls, so everything a step needs travels in its arguments.
 */
#include "services/plugins/download.hpp"

#include "runtime/log.hpp"
#include "runtime/retry.hpp"
#include "tools/utils.hpp"
#include "store/config_store.hpp"
#include "tools/ascii.hpp"
#include "tools/crypto.hpp"
#include "tools/fetch.hpp"
#include "tools/path.hpp"

#include <fmt/format.h>

#include <memory>
#include <system_error>

namespace plovin::services::plugins {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view target = "Plovin::services::plugins::download";

// `properties` of the first record, or null when the reply has none there.
Json record_properties(const Json& reply) {
    if (!reply.is_object()) return nullptr;
    // Each level is tested before the next is entered, and every mismatch ends in the same null,
    // so the caller needs one is_object check. A reply of {"result":{"datas":[]}} stops at the
    // empty test, since front() on an empty array is undefined.
    auto result = reply.find("result");
    if (result == reply.end() || !result->is_object()) return nullptr;
    auto datas = result->find("datas");
    if (datas == result->end() || !datas->is_array() || datas->empty()) return nullptr;
    const Json& first = datas->front();
    if (!first.is_object()) return nullptr;
    auto properties = first.find("properties");
    if (properties == first.end()) return nullptr;
    return *properties;
}

std::string text_member(const Json& object, const char* key) {
    // A missing member and one that is not a string both give empty text, so the empty check in
    // record_attempt covers absent, null and numeric values alike.
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

runtime::Async<std::expected<CoreInfo, std::string>> record_attempt(const std::string& mod_id,
                                                                    const PluginFetchOptions& options) {
    std::expected<std::string, std::string> web_host;
    {
        // The inner scope drops the store lock before the request goes out; otherwise the store
        // would stay locked for the whole exchange. The host is read anew on each try, so a
        // changed setting counts from the next one.
        auto store = co_await store::config_store().lock();
        web_host = store::store_web_host_url(*store);
    }
    if (!web_host) {
        LOG_ERROR_F(target, (log::Fields{{"msg", record_request_failed}, {"reason", web_host.error()}}), "");
        co_return std::unexpected(std::string(record_request_failed));
    }
    LOG_INFO_F(target, (log::Fields{{"web_host", *web_host}}), "");
    const std::string url = *web_host + "/anon/cms/getModDataByModId?modId=" + mod_id;

    auto reply = co_await tools::fetch_get_json(url, options.record_timeout);
    if (!reply) {
        LOG_ERROR_F(target, (log::Fields{{"msg", record_request_failed}, {"reason", reply.error()}}), "");
        co_return std::unexpected(std::string(record_request_failed));
    }
    Json properties = record_properties(*reply);
    // Building the field serialises the whole object, hence the level test first. The replace
    // handler substitutes invalid UTF-8, where the default one would throw.
    if (log::enabled(log::Level::trace, target)) {
        LOG_TRACE_F(target, (log::Fields{{"http_result", properties.dump(-1, ' ', false, Json::error_handler_t::replace)}}),
                    "");
    }
    if (!properties.is_object()) {
        LOG_ERROR_F(target, (log::Fields{{"msg", record_unreadable}}), "");
        co_return std::unexpected(std::string(record_unreadable));
    }
    const std::string urls = text_member(properties, "url");
    const std::string md5 = text_member(properties, "md5");
    // Emptiness is judged on the raw text because split_download_urls turns empty text into a list
    // with one empty address, which would no longer look empty.
    if (urls.empty() || md5.empty()) {
        LOG_ERROR_F(target, (log::Fields{{"msg", record_fields_empty}}), "");
        co_return std::unexpected(std::string(record_fields_empty));
    }
    co_return CoreInfo{split_download_urls(urls), md5};
}

// Writes the package beside its target and renames it into place.
bool replace_package(const std::string& file_path, std::vector<std::uint8_t> bytes) {
    // The part file sits in the target's own folder, so the rename stays within one file system
    // and an earlier package remains until the new one is fully written.
    const std::string part = file_path + ".part";
    std::error_code ec;
    if (!tools::write_file(part, std::move(bytes))) {
        fs::remove(part, ec);
        return false;
    }
    fs::rename(part, file_path, ec);
    if (ec) {
        fs::remove(part, ec);
        return false;
    }
    return true;
}

}  // namespace

// Each text is dumped as JSON, so quotes and backslashes in it come out escaped. Even an empty
// address dumps as two quote marks, so the separator test on the list holds from the second entry
// on.
std::string debug_form(const CoreInfo& info) {
    std::string list;
    for (const auto& url : info.download_url_list) {
        if (!list.empty()) list += ", ";
        list += Json(url).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    return fmt::format("CoreInfo {{ download_url_list: [{}], md5: {} }}", list,
                       Json(info.md5).dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::int64_t unix_seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::vector<std::string> split_download_urls(std::string_view url) {
    std::vector<std::string> out;
    for (;;) {
        const auto at = url.find(';');
        // With no separator left, substr takes the whole rest. "a;;b" gives "a", then an empty
        // piece, then "b": always one piece more than there are semicolons.
        out.emplace_back(url.substr(0, at));
        if (at == std::string_view::npos) return out;
        url.remove_prefix(at + 1);
    }
}

bool md5_equal(std::string_view a, std::string_view b) { return tools::ascii_iequals(a, b); }

runtime::Async<std::expected<CoreInfo, std::string>> get_cur_core_info_by_url(std::string mod_id,
                                                                              PluginFetchOptions options) {
    log::Span span("get_cur_core_info_by_url", {{"mod_id", mod_id}});
    // The references point into this coroutine's frame, which outlives the awaited retries. The
    // default of 5 retries allows up to 6 tries.
    auto attempt = [&] { return record_attempt(mod_id, options); };
    auto info = co_await tools::retry_async(options.retries, options.retry_pause, attempt);
    co_return info;
}

runtime::Async<std::expected<std::string, std::string>> download_plugins(std::string file_path, CoreInfo cur_core_info,
                                                                         PluginFetchOptions options) {
    log::Span span("download_plugins", {{"file_path", file_path}, {"cur_core_info", debug_form(cur_core_info)}});
    for (const auto& uri : cur_core_info.download_url_list) {
        LOG_INFO_F(target, (log::Fields{{"uri", uri}}), "");
        auto attempt = [&] { return tools::fetch_download(uri, options.package_timeout); };
        // Only the request itself is retried. A digest mismatch or a failed write moves on to the
        // next address, so with the default 5 retries two addresses cost at most 12 requests.
        auto body = co_await tools::retry_async(options.retries, options.retry_pause, attempt);
        if (!body) {
            LOG_ERROR_F(target, (log::Fields{{"uri", uri}, {"msg", record_request_failed}, {"reason", body.error()}}), "");
            continue;
        }
        // A package can be large: its digest and its write run on the blocking pool.
        auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::move(*body));
        // The job shares ownership of the buffer, so the bytes stay valid for it even if this
        // coroutine is dropped while it runs.
        auto digest_of = runtime::spawn_blocking([bytes] {
            return tools::md5_hex(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        });
        const std::string digest = co_await std::move(digest_of);
        // The check comes before any write, so bytes with the wrong digest never reach the part
        // file or the target.
        if (!md5_equal(digest, cur_core_info.md5)) {
            LOG_ERROR_F(target,
                        (log::Fields{{"uri", uri}, {"msg", "md5 校验失败"}, {"expected", cur_core_info.md5}, {"actual", digest}}),
                        "");
            continue;
        }
        // The digest job has ended, so the bytes can be moved out instead of copied. The buffer is
        // not used again: a failed write goes on to the next address, which fills a new one.
        auto write = runtime::spawn_blocking([file_path, bytes] { return replace_package(file_path, std::move(*bytes)); });
        const bool written = co_await std::move(write);
        if (!written) {
            LOG_ERROR_F(target, (log::Fields{{"uri", uri}, {"msg", "zip写入失败"}}), "");
            continue;
        }
        LOG_INFO_F(target, (log::Fields{{"uri", uri}, {"msg", download_succeeded}}), "");
        co_return std::string(download_succeeded);
    }
    // Also reached at once when the address list is empty. The reason for each failed address is
    // only in the log.
    co_return std::unexpected(std::string(download_failed));
}

bool file_md5_differs(const std::string& path, std::string_view expected) {
    auto digest = tools::file_md5(path);
    return !digest || !md5_equal(*digest, expected);
}

runtime::Async<bool> package_differs_off_workers(DigestStep differs, std::string path, std::string md5) {
    auto job = runtime::spawn_blocking([differs = std::move(differs), path = std::move(path), md5 = std::move(md5)] {
        return differs(path, md5);
    });
    const bool result = co_await std::move(job);
    co_return result;
}

runtime::Async<std::expected<void, std::string>> end_processes_off_workers(EndProcessesStep end, std::string name,
                                                                           std::chrono::milliseconds wait) {
    // The step receives a view of the name held by the job itself, so it is valid only during the
    // call.
    auto job = runtime::spawn_blocking([end = std::move(end), name = std::move(name), wait] { return end(name, wait); });
    auto result = co_await std::move(job);
    co_return result;
}

runtime::Async<bool> unpack_off_workers(UnpackStep unpack, std::string zip_path) {
    auto job = runtime::spawn_blocking([unpack = std::move(unpack), zip_path = std::move(zip_path)] { return unpack(zip_path); });
    const bool result = co_await std::move(job);
    co_return result;
}

runtime::Async<void> remove_leftovers_off_workers(LeftoversStep remove, std::string package_path) {
    auto job = runtime::spawn_blocking(
        [remove = std::move(remove), package_path = std::move(package_path)] { remove(package_path); });
    co_await std::move(job);
}

runtime::Async<bool> download_verified(DownloadStep download, DigestStep differs, std::string path, CoreInfo record) {
    // The step takes both arguments by value, so path and record are still intact for the digest
    // check that follows.
    auto fetch = download(path, record);
    auto downloaded = co_await std::move(fetch);
    // False stands for a failed download as well as for a digest that still differs; the caller
    // cannot tell them apart.
    if (!downloaded) co_return false;
    auto check = package_differs_off_workers(std::move(differs), std::move(path), record.md5);
    const bool still_differs = co_await std::move(check);
    co_return !still_differs;
}

std::string plugin_full_path(const std::string& base, std::string_view relative) {
    // Where "/" is the only separator, a backslash would count as part of a file name, so it is
    // converted first. There, "core\a.zip" under "/opt/p" becomes "/opt/p/core/a.zip", while
    // "/srv/a.zip" replaces the base altogether.
    std::string portable(relative);
    for (char& c : portable)
        if (c == '\\') c = '/';
    return (fs::path(base) / portable).string();
}

}  // namespace plovin::services::plugins
