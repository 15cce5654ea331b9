#include "store/config_store.hpp"

#include <fmt/format.h>

namespace plovin::store {

namespace {

std::expected<const Json*, std::string> member(const Json& store, std::string_view key) {
    if (!store.is_object()) return std::unexpected(fmt::format("配置未初始化: {}", key));
    auto it = store.find(key);
    if (it == store.end()) return std::unexpected(fmt::format("配置缺少 {}", key));
    return &*it;
}

std::expected<std::string, std::string> text(const Json& store, std::string_view key) {
    auto v = member(store, key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_string()) return std::unexpected(fmt::format("配置项 {} 不是文本", key));
    return (*v)->get<std::string>();
}

std::string with_scheme(const std::string& host, std::string_view kept_prefix, std::string_view scheme) {
    if (host.starts_with(kept_prefix)) return host;
    return std::string(scheme) + host;
}

template <class Pick>
std::expected<std::string, std::string> host_url(const Json& store, Pick pick, std::string_view kept,
                                                 std::string_view scheme) {
    auto map = store_get_host_map(store);
    if (!map) return std::unexpected(map.error());
    return with_scheme(pick(*map), kept, scheme);
}

}  // namespace

ConfigStore& config_store() {
    static ConfigStore store(Json::object());
    return store;
}

void store_set(Json& store, std::string_view key, Json value) {
    if (!store.is_object()) store = Json::object();
    store[std::string(key)] = std::move(value);
}

std::expected<tools::ServerHostMap, std::string> store_get_host_map(const Json& store) {
    auto v = member(store, "host_map");
    if (!v) return std::unexpected(v.error());
    auto map = tools::read_record<tools::ServerHostMap>(**v);
    if (!map) return std::unexpected(fmt::format("配置项 host_map 无效: {}", map.error()));
    return *map;
}

std::expected<std::string, std::string> store_web_host_url(const Json& store) {
    return host_url(store, [](const tools::ServerHostMap& m) { return m.web_host; }, "http", "https://");
}
std::expected<std::string, std::string> store_api_host_url(const Json& store) {
    return host_url(store, [](const tools::ServerHostMap& m) { return m.api_host; }, "http", "https://");
}
std::expected<std::string, std::string> store_page_host_url(const Json& store) {
    return host_url(store, [](const tools::ServerHostMap& m) { return m.page_host; }, "http", "https://");
}
std::expected<std::string, std::string> store_paysuccess_host_url(const Json& store) {
    return host_url(store, [](const tools::ServerHostMap& m) { return m.paysuccess_host; }, "http", "https://");
}
std::expected<std::string, std::string> store_msgpipe_host_url(const Json& store) {
    return host_url(store, [](const tools::ServerHostMap& m) { return m.msgpipe_host; }, "ws", "wss://");
}

std::expected<std::string, std::string> store_get_channel(const Json& store) { return text(store, "channel"); }
std::expected<std::string, std::string> store_get_setup_name(const Json& store) { return text(store, "setup_name"); }
std::expected<std::string, std::string> store_get_published_state(const Json& store) {
    return text(store, "published_state");
}
std::expected<std::string, std::string> store_get_update_product_name(const Json& store) {
    return text(store, "update_product_name");
}
std::expected<std::string, std::string> store_get_mac(const Json& store) { return text(store, "mac"); }

std::expected<tools::ClientVersion, std::string> store_get_client_version(const Json& store) {
    auto v = member(store, "client_version");
    if (!v) return std::unexpected(v.error());
    auto version = tools::read_record<tools::ClientVersion>(**v);
    if (!version) return std::unexpected(fmt::format("配置项 client_version 无效: {}", version.error()));
    return *version;
}

}  // namespace plovin::store
