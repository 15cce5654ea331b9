/*
 * Reads typed values out of a JSON object that the caller has already locked, and turns configured
 * hosts into URLs. The getters rest on two lookups: one accepts only JSON strings, the other
 * converts a nested value into a record and puts the key in front of the converter's error. The
 * URL getters read the whole host map on each call, pick one member and add a scheme where it is
 * missing. Nothing is cached, so a later store_set shows in the next call.
 */
#include "store/config_store.hpp"

namespace plovin::store {

namespace {

std::expected<std::string, std::string> text(const Json& store, const char* key) {
    // Uses find because operator[] on a const object with an absent key is undefined behaviour. A
    // store that is not an object also yields end() and so reads as a missing key.
    auto it = store.find(key);
    if (it == store.end() || !it->is_string())
        return std::unexpected(std::string("config store has no text `") + key + "`");
    return it->get<std::string>();
}

template <class R>
std::expected<R, std::string> record(const Json& store, const char* key) {
    auto it = store.find(key);
    if (it == store.end()) return std::unexpected(std::string("config store has no `") + key + "`");
    auto r = tools::read_record<R>(*it);
    if (!r) return std::unexpected(std::string("config store `") + key + "`: " + r.error());
    return r;
}

// The member pointer selects the host, so the URL getters share one parse and one error path. An
// error from the map is passed on unchanged and therefore names host_map, not the single host.
template <class F>
std::expected<std::string, std::string> host_url(const Json& store, std::string tools::ServerHostMap::*field, F to_url) {
    auto hosts = store_get_host_map(store);
    if (!hosts) return std::unexpected(hosts.error());
    return to_url((*hosts).*field);
}

}  // namespace

ConfigStore& config_store() {
    static ConfigStore store(Json::object());
    return store;
}

void store_set(Json& store, std::string_view key, Json value) { store[std::string(key)] = std::move(value); }

std::string http_url(const std::string& host) { return host.starts_with("http") ? host : "https://" + host; }
std::string ws_url(const std::string& host) { return host.starts_with("ws") ? host : "wss://" + host; }

std::expected<tools::ServerHostMap, std::string> store_get_host_map(const Json& store) {
    return record<tools::ServerHostMap>(store, "host_map");
}
std::expected<std::string, std::string> store_web_host_url(const Json& store) {
    return host_url(store, &tools::ServerHostMap::web_host, http_url);
}
std::expected<std::string, std::string> store_api_host_url(const Json& store) {
    return host_url(store, &tools::ServerHostMap::api_host, http_url);
}
std::expected<std::string, std::string> store_page_host_url(const Json& store) {
    return host_url(store, &tools::ServerHostMap::page_host, http_url);
}
std::expected<std::string, std::string> store_paysuccess_host_url(const Json& store) {
    return host_url(store, &tools::ServerHostMap::paysuccess_host, http_url);
}
std::expected<std::string, std::string> store_msgpipe_host_url(const Json& store) {
    return host_url(store, &tools::ServerHostMap::msgpipe_host, ws_url);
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
    return record<tools::ClientVersion>(store, "client_version");
}

}  // namespace plovin::store
