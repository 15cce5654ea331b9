// The process-wide configuration store: one ordered JSON object behind one
// async mutex, filled once by start-up.
//
//   auto store = co_await config_store().lock();
//   auto url = store_web_host_url(*store);
//
// The operations take the locked object; they never lock it themselves.
// Getters fail (never crash) when their key is missing or mistyped.
#pragma once

#include "runtime/async_mutex.hpp"
#include "tools/service_records.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace plovin::store {

using Json = nlohmann::ordered_json;
using ConfigStore = runtime::AsyncMutex<Json>;

// The store, created empty on first use.
ConfigStore& config_store();

// Inserts `key` or replaces its value in place.
void store_set(Json& store, std::string_view key, Json value);

std::expected<tools::ServerHostMap, std::string> store_get_host_map(const Json& store);
// "https://" + host unless the host begins with "http".
std::expected<std::string, std::string> store_web_host_url(const Json& store);
std::expected<std::string, std::string> store_api_host_url(const Json& store);
std::expected<std::string, std::string> store_page_host_url(const Json& store);
std::expected<std::string, std::string> store_paysuccess_host_url(const Json& store);
// "wss://" + host unless the host begins with "ws".
std::expected<std::string, std::string> store_msgpipe_host_url(const Json& store);

std::expected<std::string, std::string> store_get_channel(const Json& store);
std::expected<std::string, std::string> store_get_setup_name(const Json& store);
std::expected<std::string, std::string> store_get_published_state(const Json& store);
std::expected<std::string, std::string> store_get_update_product_name(const Json& store);
std::expected<std::string, std::string> store_get_mac(const Json& store);
std::expected<tools::ClientVersion, std::string> store_get_client_version(const Json& store);

}  // namespace plovin::store
