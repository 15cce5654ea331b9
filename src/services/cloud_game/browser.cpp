/*
 * Prepares what a cloud-game browser is started with and reports when that browser ends. The
 * address check has to come before the other string steps, because they join text without escaping
 * anything. The page address then carries the port in its query, and the quoted command line and
 * the plain argument list describe the same start in two forms. The watcher shares no state with
 * these functions.
 */
#include "services/cloud_game/browser.hpp"

#include "platform/process_wait.hpp"
#include "tools/path.hpp"

#include <boost/url.hpp>

#include <algorithm>

namespace plovin::services::cloud_game {

std::expected<std::string, std::string> checked_cloud_url(const Json& params) {
    if (!params.is_object()) return std::unexpected(std::string(cloud_url_empty_text));
    auto it = params.find("cloudUrl");
    if (it == params.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        return std::unexpected(std::string(cloud_url_empty_text));
    const std::string& url = it->get_ref<const std::string&>();
    // These would end or split the quoted argument of the browser's command line.
    const bool unsafe = std::ranges::any_of(url, [](char c) {
        // Where char is signed, bytes from 0x80 up would be negative without the cast and count as
        // blanks.
        const auto b = static_cast<unsigned char>(c);
        return b <= 0x20 || b == 0x7f || c == '"';
    });
    if (unsafe) return std::unexpected(std::string(cloud_url_bad_text));
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::unexpected(std::string(cloud_url_bad_text));
    std::string scheme(parsed->scheme());
    std::ranges::transform(scheme, scheme.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
    if ((scheme != "http" && scheme != "https") || !parsed->has_authority() || parsed->encoded_host().empty())
        return std::unexpected(std::string(cloud_url_bad_text));
    return url;
}

std::string cloud_game_page_url(std::string_view cloud_url, std::uint16_t port) {
    const auto hash = cloud_url.find('#');
    const std::string_view base = cloud_url.substr(0, hash);
    const std::string_view fragment = hash == std::string_view::npos ? std::string_view() : cloud_url.substr(hash);
    std::string out(base);
    out += base.find('?') == std::string_view::npos ? "?wsport=" : "&wsport=";
    out += std::to_string(port);
    out += fragment;
    return out;
}

std::string cloud_game_command_line(std::string_view browser, std::string_view profile, std::string_view url) {
    std::string line = "\"";
    line += browser;
    line += "\"  --user-data-dir=\"";
    line += profile;
    line += "\"   --app=\"";
    line += url;
    line += "\"";
    return line;
}

std::vector<std::string> cloud_game_arguments(std::string_view browser, std::string_view profile,
                                              std::string_view url) {
    // No quotes here, since each element is already one whole argument.
    return {std::string(browser), "--user-data-dir=" + std::string(profile), "--app=" + std::string(url)};
}

runtime::Async<void> cloud_game_process_watcher(app::AppHandle app, std::shared_ptr<platform::Process> process,
                                                std::optional<runtime::Sender<bool>> on_exit) {
    co_await platform::wait_process_exit(process);
    tools::print_tool_line("进程已退出", "");
    if (on_exit) {
        (void)on_exit->try_send(false);
        // Gives up this sender before the window is told, not when the coroutine ends.
        on_exit.reset();
    }
    auto& shell = app.shell();
    if (!shell.has_window("main")) co_return;
    (void)shell.emit("main", "recv_cloud_game_closed", Json(""));
}

}  // namespace plovin::services::cloud_game
