/*
 * Builds the address of a game's detail request and fetches the text found in the reply. The two
 * functions are separate steps: the caller passes the built URL to the fetch, which retries the
 * request but not a reply of the wrong shape.
 */
#include "services/vund/game_detail.hpp"

#include "runtime/log.hpp"
#include "runtime/retry.hpp"
#include "tools/utils.hpp"
#include "services/vund/get_title_list.hpp"
#include "tools/fetch.hpp"

#include <fmt/format.h>

namespace plovin::services::vund {

namespace {

constexpr const char* target = "Plovin::services::vund::game_detail";

}  // namespace

// The host is put in as it stands, so it should not end in a slash: one would give a double slash
// before "anon".
std::string game_detail_request_url(const std::string& web_host_url, std::int32_t game_id) {
    return fmt::format("{}/anon/game/detail/by/gameid?gameId={}", web_host_url, game_id);
}

runtime::Async<std::expected<std::string, std::string>> get_game_detail_value_by_url(std::string url,
                                                                                     GameDetailRequestOptions options) {
    log::Span span("get_game_detail_value_by_url", {{"url", url}});
    // Three retries mean up to four requests, so with the default timeout a dead service can take
    // about 16 seconds plus the pauses. The lambda's references stay valid because url and options
    // live in this coroutine's frame.
    auto reply = co_await tools::retry_async(3, options.retry_pause, [&] {
        return tools::fetch_get_json(url, options.timeout);
    });
    if (!reply) {
        LOG_ERROR(target, "接口请求失败");
        co_return std::unexpected(std::string(request_failed_text));
    }
    const auto result = reply->find("result");  // end() for a reply that is no object
    // The end test must come first, since end() cannot be dereferenced.
    if (result == reply->end() || !result->is_string()) {
        LOG_ERROR(target, "数据解析失败");
        co_return std::unexpected(std::string(parse_failed_text));
    }
    LOG_INFO(target, "数据获取成功");
    co_return result->get<std::string>();
}

}  // namespace plovin::services::vund
