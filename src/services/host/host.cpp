#include "services/host/host.hpp"

#include "platform/settings.hpp"
#include "runtime/log.hpp"
#include "runtime/retry.hpp"
#include "tools/utils.hpp"
#include "static_config/hosts.hpp"
#include "tools/fetch.hpp"

#include <array>

namespace plovin::services::host {

namespace {

constexpr std::string_view log_target = "Plovin::services::host";
using namespace std::chrono_literals;

constexpr std::size_t probe_retries = 2;
constexpr std::size_t backup_retries = 3;
constexpr auto retry_pause = 100ms;

using HostField = std::string tools::ServerHostMap::*;
using BackupField = std::vector<std::string> tools::RemoteBakHostMap::*;

// Field order of both passes, and the backup list that fills each field.
constexpr std::array<std::pair<HostField, BackupField>, 5> fields{{
    {&tools::ServerHostMap::web_host, &tools::RemoteBakHostMap::webapi},
    {&tools::ServerHostMap::api_host, &tools::RemoteBakHostMap::api},
    {&tools::ServerHostMap::page_host, &tools::RemoteBakHostMap::clientpage},
    {&tools::ServerHostMap::msgpipe_host, &tools::RemoteBakHostMap::msgpipe},
    {&tools::ServerHostMap::paysuccess_host, &tools::RemoteBakHostMap::paysuccess},
}};

bool complete(const tools::ServerHostMap& m) {
    for (const auto& field : fields)
        if ((m.*field.first).empty()) return false;
    return true;
}

std::string render_hosts(const std::vector<std::string>& hosts) {
    std::string out = "[";
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        if (i) out += ", ";
        tools::record_detail::debug_text(out, hosts[i]);
    }
    return out + "]";
}

runtime::Async<bool> probe(const std::string& host, std::chrono::milliseconds timeout) {
    const std::string url = "https://" + host + "/httpdns/health/check";
    auto attempt = [url, timeout]() { return tools::fetch_get_text(url, timeout); };
    auto body = co_await tools::retry_async(probe_retries, retry_pause, std::move(attempt));
    co_return body && *body == "hello";
}

}  // namespace

HostSelectionConfig builtin_host_selection() {
    tools::ServerHostMap defaults = static_config::default_server_hosts();
    const std::pair<const char*, HostField> steered[] = {
        {"PLOVIN_DEFAULT_WEB_HOST", &tools::ServerHostMap::web_host},
        {"PLOVIN_DEFAULT_API_HOST", &tools::ServerHostMap::api_host},
        {"PLOVIN_DEFAULT_PAGE_HOST", &tools::ServerHostMap::page_host},
        {"PLOVIN_DEFAULT_MSGPIPE_HOST", &tools::ServerHostMap::msgpipe_host},
        {"PLOVIN_DEFAULT_PAYSUCCESS_HOST", &tools::ServerHostMap::paysuccess_host},
    };
    for (const auto& [setting, field] : steered) defaults.*field = platform::setting_or(setting, defaults.*field);
    const std::string endpoint = platform::setting_or("PLOVIN_BACKUP_HOST_ENDPOINT", static_config::backup_host_endpoint);
    return {std::move(defaults), "https://" + endpoint + "/pl/config.json"};
}

runtime::Async<std::string> check_host_valid(std::vector<std::string> hosts, HostSelectionConfig config) {
    log::Span span("check_host_valid", {{"hosts", log::Debug{render_hosts(hosts)}}});
    for (const auto& host : hosts) {
        const bool healthy = co_await probe(host, config.probe_timeout);
        if (healthy) co_return host;
    }
    co_return std::string();
}

runtime::Async<std::expected<tools::ServerHostMap, std::string>> get_final_host_map(
    tools::ServerHostMap server_host_map, HostSelectionConfig config) {
    log::Span span("get_final_host_map", {{"server_host_map", log::Debug{tools::debug_form(server_host_map)}}});
    tools::ServerHostMap result = server_host_map;

    for (std::size_t i = 0; i < fields.size(); ++i) {
        const HostField f = fields[i].first;
        if (!(result.*f).empty()) continue;
        std::vector<std::string> candidates{config.defaults.*f};
        std::string picked = co_await check_host_valid(std::move(candidates), config);
        result.*f = std::move(picked);
    }
    if (complete(result)) co_return result;

    LOG_INFO(log_target, "有host访问不通，读取远程备份host");
    const std::string url = config.backup_url;
    const auto timeout = config.backup_timeout;
    auto attempt = [url, timeout]() { return tools::fetch_get_json(url, timeout); };
    auto fetched = co_await tools::retry_async(backup_retries, retry_pause, std::move(attempt));
    if (!fetched) {
        LOG_ERROR(log_target, "远程备份host读取失败");
        co_return std::unexpected(fetched.error());
    }
    auto backup = tools::read_record<tools::RemoteBakHostMap>(*fetched);
    if (!backup) {
        LOG_ERROR(log_target, "远程备份host读取失败");
        co_return std::unexpected(std::string("远程备份host读取失败"));
    }

    for (std::size_t i = 0; i < fields.size(); ++i) {
        const HostField f = fields[i].first;
        if (!(result.*f).empty()) continue;
        std::vector<std::string> candidates = (*backup).*(fields[i].second);
        std::string picked = co_await check_host_valid(std::move(candidates), config);
        result.*f = std::move(picked);
    }
    if (complete(result)) co_return result;

    LOG_ERROR_F(log_target, (log::Fields{{"msg", log::Debug{tools::debug_form(result)}}}), "");
    co_return std::unexpected(std::string("获取host失败"));
}

}  // namespace plovin::services::host
