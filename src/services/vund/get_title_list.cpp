/*
 * Asks the service for the current version and file address of a list, and downloads such a file
 * as text. The first function takes the host from the config store and returns the address that a
 * caller can pass to the second. Both retry failed requests only, log the detailed reason of a
 * request failure, and return one of two fixed texts to the caller.
 */
#include "services/vund/get_title_list.hpp"

#include "runtime/log.hpp"
#include "runtime/retry.hpp"
#include "tools/utils.hpp"
#include "store/config_store.hpp"
#include "tools/fetch.hpp"
#include "tools/record.hpp"
#include "tools/text_encoding.hpp"

namespace plovin::services::vund {

namespace {

constexpr const char* target = "Plovin::services::vund::get_title_list";

// Returns a copy, and null for a missing key or a value that is no object. Lookups can therefore
// be chained without a test after each one.
tools::Json member_or_null(const tools::Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? tools::Json(nullptr) : *it;
}

}  // namespace

runtime::Async<std::expected<tools::TitleListInfo, std::string>> get_title_list_info_by_server(
    TitleListRequestOptions options) {
    log::Span span("get_title_list_info_by_server");
    std::expected<std::string, std::string> web;
    {
        // The store is locked only while the host is read, so a slow service does not keep others
        // from the configuration.
        auto store = co_await store::config_store().lock();
        web = store::store_web_host_url(*store);
    }
    if (!web) {
        LOG_ERROR_F(target, (log::Fields{{"msg", request_failed_text}, {"reason", web.error()}}), "");
        co_return std::unexpected(std::string(request_failed_text));
    }
    const std::string url = *web + "/anon/game/list/version";

    auto reply = co_await tools::retry_async(3, options.retry_pause, [&] {
        return tools::fetch_get_json(url, options.version_timeout);
    });
    if (!reply) {
        LOG_ERROR_F(target, (log::Fields{{"msg", request_failed_text}, {"reason", reply.error()}}), "");
        co_return std::unexpected(std::string(request_failed_text));
    }

    // A reply of any unexpected shape ends up as null in both fields, so the single read_record
    // test below covers a missing result as well as a missing or mistyped member. The service's
    // staticFileUrl becomes url in the record.
    const tools::Json result = member_or_null(*reply, "result");
    const tools::Json record{{"version", member_or_null(result, "version")},
                             {"url", member_or_null(result, "staticFileUrl")}};
    auto info = tools::read_record<tools::TitleListInfo>(record);
    if (!info) {
        LOG_ERROR(target, "数据解析失败");
        co_return std::unexpected(std::string(parse_failed_text));
    }
    LOG_INFO(target, "数据获取成功");
    co_return std::move(*info);
}

runtime::Async<std::expected<std::string, std::string>> get_title_list_value_by_url(std::string url,
                                                                                    TitleListRequestOptions options) {
    log::Span span("get_title_list_value_by_url", {{"url", url}});
    // Two retries mean up to three downloads, each with its own file_timeout.
    auto body = co_await tools::retry_async(2, options.retry_pause, [&] {
        return tools::fetch_download(url, options.file_timeout);
    });
    if (!body) {
        LOG_ERROR_F(target, (log::Fields{{"msg", request_failed_text}, {"reason", body.error()}}), "");
        co_return std::unexpected(std::string(request_failed_text));
    }
    std::string text(body->begin(), body->end());
    // The decoding serves only as a test: one replaced sequence makes it lossy and fails the call.
    // The text returned is the downloaded bytes, unchanged.
    if (!tools::decode_utf8(text).lossless) {
        LOG_ERROR(target, "数据解析失败");
        co_return std::unexpected(std::string(parse_failed_text));
    }
    LOG_INFO(target, "数据获取成功");
    co_return text;
}

}  // namespace plovin::services::vund
