/*
 * Serves the title list and game details as decrypted JSON, using cached copies where they are
 * usable. Cached and downloaded texts stay enciphered until they pass through the same decrypting
 * helper, and the enciphered form is what gets stored. The list is tied to a version the service
 * must confirm on each call, while a stored detail is used without asking. File access runs on the
 * blocking pool.
 */
#include "controller/vund/catalogue.hpp"

#include "static_config/vund_cache.hpp"
#include "store/config_store.hpp"
#include "tools/crypto.hpp"
#include "json/json.hpp"

#include <algorithm>
#include <optional>

namespace plovin::controller::vund {

namespace svc = services::vund;
namespace cache = static_config;

namespace {

InvokeResult success(Json data) { return InvokeResult{true, "成功", std::move(data)}; }

// The JSON value an enciphered service text holds, or nothing.
std::optional<Json> decrypt_to_json(std::string_view text) {
    // A text that cannot be deciphered and one that is not JSON give the same empty result, so
    // callers have one fallback path.
    auto plain = tools::decrypt_server_text(text);
    if (!plain) return std::nullopt;
    auto value = json::parse_json(*plain, "catalogue text");
    if (!value) return std::nullopt;
    return std::move(*value);
}

}  // namespace

runtime::Async<CatalogueResult> vund_get_title_list(services::app::AppHandle app,
                                                    svc::TitleListRequestOptions options) {
    // The version is needed to judge the cache, so an error here ends the call even if a list is
    // stored.
    auto current = co_await svc::get_title_list_info_by_server(options);
    if (!current) co_return std::unexpected(current.error());

    // The cache files are read on the blocking pool.
    auto read_info = runtime::spawn_blocking([app] { return cache::read_title_list_info_cache(app); });
    const auto cached_info = co_await std::move(read_info);
    // Missing cache info becomes a default entry, whose version is compared like a stored one.
    const auto cached = cached_info.value_or(tools::TitleListInfo{});
    if (cached.version == current->version) {
        auto read_value = runtime::spawn_blocking([app] { return cache::read_title_list_value_cache(app); });
        auto text = co_await std::move(read_value);
        // A cached text that does not decrypt to JSON is as good as none.
        if (text) {
            if (auto list = decrypt_to_json(*text)) co_return success(std::move(*list));
        }
    }

    auto text = co_await svc::get_title_list_value_by_url(current->url, options);
    if (!text) co_return std::unexpected(text.error());
    // Decrypted before anything is stored, so a broken download never replaces the cached list.
    auto list = decrypt_to_json(*text);
    if (!list) co_return std::unexpected(std::string(fetch_failed_text));

    // The closure owns its copies because it outlives this call. Moving the text is fine here, as
    // the list has already been parsed from it.
    runtime::spawn(runtime::spawn_blocking([app, info = *current, value = std::move(*text)] {
        cache::set_title_list_info_to_cache(app, info, value);
    }));
    co_return success(std::move(*list));
}

runtime::Async<CatalogueResult> vund_get_game_detail(std::int32_t game_id, services::app::AppHandle app,
                                                     svc::GameDetailRequestOptions options) {
    auto read = runtime::spawn_blocking([app, game_id] { return cache::get_game_detail_by_cache(app, game_id); });
    const auto stored = co_await std::move(read);
    // A missing file and an empty one are treated alike: both lead to the service.
    std::string detail = stored.value_or("");
    std::optional<Json> value;
    // A stored detail that does not decrypt to JSON is set aside and the
    // service asked, so one bad file does not fail the game for good.
    if (!detail.empty()) value = decrypt_to_json(detail);

    if (!value) {
        std::expected<std::string, std::string> web;
        {
            // The lock covers only the reading of the host address and is gone before the network
            // request, so other users of the store do not wait for it.
            auto store = co_await store::config_store().lock();
            web = store::store_web_host_url(*store);
        }
        if (!web) co_return std::unexpected(std::string(svc::request_failed_text));
        auto answer = co_await svc::get_game_detail_value_by_url(svc::game_detail_request_url(*web, game_id), options);
        if (!answer) co_return std::unexpected(answer.error());
        detail = std::move(*answer);
        // Line breaks are removed before decrypting and storing: "ab\ncd" becomes "abcd".
        std::erase(detail, '\n');
        value = decrypt_to_json(detail);
        if (!value) co_return std::unexpected(std::string(fetch_failed_text));
    }

    // A detail that came from the cache is written back too. The write is awaited but its result
    // is ignored, so a failed write costs only a later download.
    auto store = runtime::spawn_blocking([app, game_id, detail] { (void)cache::set_game_detail_by_cache(app, game_id, detail); });
    co_await std::move(store);
    co_return success(std::move(*value));
}

}  // namespace plovin::controller::vund
