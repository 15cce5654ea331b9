// The process-wide configuration store: an ordered JSON object behind one
// asynchronous mutex, filled once by config.ini loading.
//
// Callers lock the store and hand the locked object to the operations
// below; the operations never lock it themselves.
#pragma once

#include "runtime/async_mutex.hpp"
#include "tools/service_records.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace plovin::store {

using Json = nlohmann::ordered_json;
using ConfigStore = runtime::AsyncMutex<Json>;

// Created on first use as the empty object.
ConfigStore& config_store();

// Inserts `key` or replaces its value in place.
void store_set(Json& store, std::string_view key, Json value);

// Getters fail with a text naming the key when it is missing or of the
// wrong type.
std::expected<tools::ServerHostMap, std::string> store_get_host_map(const Json& store);
std::expected<std::string, std::string> store_web_host_url(const Json& store);
std::expected<std::string, std::string> store_api_host_url(const Json& store);
std::expected<std::string, std::string> store_page_host_url(const Json& store);
std::expected<std::string, std::string> store_paysuccess_host_url(const Json& store);
std::expected<std::string, std::string> store_msgpipe_host_url(const Json& store);
std::expected<std::string, std::string> store_get_channel(const Json& store);
std::expected<std::string, std::string> store_get_setup_name(const Json& store);
std::expected<std::string, std::string> store_get_published_state(const Json& store);
std::expected<std::string, std::string> store_get_update_product_name(const Json& store);
std::expected<std::string, std::string> store_get_mac(const Json& store);
std::expected<tools::ClientVersion, std::string> store_get_client_version(const Json& store);

// "https://" + host unless it already begins with "http".
std::string http_url(const std::string& host);
// "wss://" + host unless it already begins with "ws".
std::string ws_url(const std::string& host);

}  // namespace plovin::store
