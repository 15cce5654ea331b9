/*
 * Finds out whether the update service offers a client. get_update_config gathers the query values
 * from the configuration store and config.ini, update_request_url builds the address from them,
 * and update_config_from_reply turns the fetched JSON into a record. Missing store values, failed
 * requests and a reply without a boolean success come back as error text. An offer that cannot be
 * used gives a default record instead, and need_update is set to true here only after the version
 * and path checks have passed.
 */
#include "services/update/update_check.hpp"

#include "runtime/log.hpp"
#include "static_config/app.hpp"
#include "store/config_store.hpp"
#include "tools/fetch.hpp"
#include "tools/ini.hpp"
#include "tools/path.hpp"
#include "tools/record.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <filesystem>

namespace plovin::services::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "Plovin::services::update";
constexpr const char* span_name = "get_update_config";

std::string encoded(std::string_view value) { return boost::urls::encode(value, boost::urls::unreserved_chars); }

// The first element of an array, or null.
const Json& first_entry(const Json& blockurl) {
    // The null is static because the function returns a reference, which must stay valid after the
    // call. The other return refers into the argument, so the caller has to keep that alive.
    static const Json none;
    if (!blockurl.is_array() || blockurl.empty()) return none;
    return blockurl.front();
}

// Gives null for a non-object too, so lookups can be chained: without "result", the version read
// from it is also null and nothing throws.
Json member_or_null(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? Json(nullptr) : *it;
}

}  // namespace

std::string update_request_url(const UpdateQuery& q) {
    const std::string type = q.update_type.empty() ? "2" : q.update_type;
    // A channel of a&b=1 goes out as update_a%26b%3D1. The host is put in front as it stands, so
    // it must bring its scheme and should not end in a slash.
    return q.web_host_url + "/anon/build/version/get?channel=" + encoded("update_" + q.channel) +
           "&product=" + encoded(q.product) + "&ver=" + encoded(tools::client_version_text(q.version)) +
           "&type=" + encoded(type);
}

bool update_version_usable(std::string_view version) {
    if (version.empty() || version == "." || version == "..") return false;
    // The plain ranges do not depend on the locale. 1.2.0-rc_1 passes, while 1/2 and "1 2" fail,
    // so no path separator or space reaches the file name.
    for (char c : version) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::expected<tools::UpdateConfig, std::string> update_config_from_reply(const Json& reply,
                                                                         const std::string& update_folder) {
    // The type is checked strictly: a success of 1 or "true" is an error, not a yes. Only a real
    // false leads to the default record below.
    const Json success = member_or_null(reply, "success");
    if (!success.is_boolean()) return std::unexpected(std::string(update_reply_invalid));
    if (!success.get<bool>()) {
        log::Span span(span_name);
        LOG_ERROR_F(log_target, (log::Fields{{"msg", update_reply_invalid}}), "");
        return tools::UpdateConfig{};
    }

    const Json result = member_or_null(reply, "result");
    const Json version = member_or_null(result, "version");
    if (!version.is_string() || version.get_ref<const std::string&>().empty()) return tools::UpdateConfig{};
    const auto& offered = version.get_ref<const std::string&>();
    // The version becomes part of a file name: anything else is unreadable.
    if (!update_version_usable(offered)) return tools::UpdateConfig{};

    const std::string file_name = "plovin_update@" + offered + "." + "exe";
    const fs::path folder = fs::path(update_folder).lexically_normal();
    const fs::path full_path = (folder / file_name).lexically_normal();
    // Confirms that the file sits directly in the update folder. The folder must come without a
    // trailing slash: for /a/b/ the parent is /a/b, which compares unequal, and the offer is
    // dropped.
    if (full_path.parent_path() != folder || full_path.filename() != file_name) return tools::UpdateConfig{};

    // Kept in a local because entry below is a reference into it.
    const Json blockurl = member_or_null(result, "blockurl");
    const Json& entry = first_entry(blockurl);
    // Missing members go in as null, and read_record decides whether the record can still be read;
    // if not, the default record is returned.
    Json record = Json::object();
    record["force_update"] = member_or_null(result, "force_update");
    record["url"] = member_or_null(entry, "url");
    record["md5"] = member_or_null(entry, "md5");
    record["update_file_name"] = file_name;
    record["update_full_path"] = full_path.string();
    record["need_update"] = true;
    auto config = tools::read_record<tools::UpdateConfig>(record);
    if (!config) return tools::UpdateConfig{};
    return *config;
}

runtime::Async<std::expected<tools::UpdateConfig, std::string>> get_update_config(app::AppHandle,
                                                                                  UpdateCheckOptions options) {
    UpdateQuery query;
    {
        // All four values are read under one lock, so they belong together. The lock ends with
        // this block and is not held during the requests and pauses below. If several values are
        // missing, the first in the order web host, channel, product, version gives the error.
        auto store = co_await store::config_store().lock();
        auto web = store::store_web_host_url(*store);
        auto channel = store::store_get_channel(*store);
        auto product = store::store_get_update_product_name(*store);
        auto version = store::store_get_client_version(*store);
        if (!web) co_return std::unexpected(web.error());
        if (!channel) co_return std::unexpected(channel.error());
        if (!product) co_return std::unexpected(product.error());
        if (!version) co_return std::unexpected(version.error());
        query.web_host_url = std::move(*web);
        query.channel = std::move(*channel);
        query.product = std::move(*product);
        query.version = *version;
    }

    const auto paths = static_config::app_paths();
    const auto ini_path = (fs::path(tools::config_dir(paths)) / "config.ini").string();
    // Read anew on each check, so a changed config.ini counts from the next one.
    query.update_type = tools::read_ini_value("app", "update_type", ini_path);
    const std::string url = update_request_url(query);
    {
        log::Span span(span_name);
        LOG_INFO_F(log_target, (log::Fields{{"update_uri", url}}), "");
    }

    std::optional<Json> reply;
    // Attempt 0 is the first request and 1 to 3 are the retries. With the defaults, requests that
    // all time out take about 4 x 4000 + 3 x 100 = 16300 ms. Any JSON answer ends the loop, even
    // one whose success is false.
    for (int attempt = 0; attempt <= 3 && !reply; ++attempt) {
        if (attempt > 0) {
            co_await runtime::sleep_for(options.retry_pause);
            log::Span span(span_name);
            LOG_INFO_F(log_target, (log::Fields{{"msg", fmt::format("开始第{}次重试", attempt)}}), "");
        }
        auto answer = co_await tools::fetch_get_json(url, options.request_timeout);
        if (answer) reply = std::move(*answer);
    }
    if (!reply) co_return std::unexpected(std::string(update_api_failed));

    co_return update_config_from_reply(*reply, tools::update_dir(paths));
}

}  // namespace plovin::services::update
