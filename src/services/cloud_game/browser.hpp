// The browser window of a cloud game: the page address it gets, its command
// line, and the watcher that reports its end.
#pragma once

#include "platform/process.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plovin::services::cloud_game {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view cloud_url_empty_text = "cloudUrl不能为空";
inline constexpr std::string_view cloud_url_bad_text = "cloudUrl 参数错误";

// `params.cloudUrl` when it is an absolute http or https address with a host
// and without blanks, quotes or control characters; "cloudUrl不能为空" when it
// is missing, no text or empty, else "cloudUrl 参数错误".
std::expected<std::string, std::string> checked_cloud_url(const Json& params);

// The page address with the server's port in the query key `wsport`: after
// an existing query with "&", else as the query with "?"; before a fragment.
std::string cloud_game_page_url(std::string_view cloud_url, std::uint16_t port);

// "\"<browser>\"  --user-data-dir=\"<profile>\"   --app=\"<url>\"".
std::string cloud_game_command_line(std::string_view browser, std::string_view profile, std::string_view url);

// The three arguments the command line must split into.
std::vector<std::string> cloud_game_arguments(std::string_view browser, std::string_view profile, std::string_view url);

// Waits for the browser to end, prints "进程已退出", offers false to
// `on_exit` (when given and it has room) and emits recv_cloud_game_closed
// ("") to window "main" when it is open.
runtime::Async<void> cloud_game_process_watcher(app::AppHandle app, std::shared_ptr<platform::Process> process,
                                                std::optional<runtime::Sender<bool>> on_exit = std::nullopt);

}  // namespace plovin::services::cloud_game
