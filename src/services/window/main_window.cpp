#include "services/window/main_window.hpp"

#include <boost/url.hpp>

namespace plovin::services::window {

std::expected<std::string, std::string> compose_main_window_url(const MainWindowQuery& q) {
    auto parsed = boost::urls::parse_uri(q.page_host_url);
    if (!parsed) return std::unexpected("invalid page host url: " + q.page_host_url);
    boost::urls::url url(*parsed);
    auto params = url.params();
    params.append({"ver", tools::client_version_text(q.client_version)});
    params.append({"channel", q.channel});
    params.append({"SetupName", q.setup_name});
    params.append({"mac", q.mac});
    params.append({"publishedState", q.published_state});
    params.append({"timestamp", std::to_string(q.timestamp_ms)});
    params.append({"zoom", "1.0"});
    params.append({"webapihost", q.web_host_url});
    params.append({"cmsapihost", q.api_host_url});
    params.append({"msgpipehost", q.msgpipe_host_url});
    params.append({"paysuccesshost", q.paysuccess_host_url});
    return std::string(url.buffer());
}

shell::WindowOptions main_window_options(std::string url, const std::filesystem::path& data_dir) {
    shell::WindowOptions o;
    o.label = "main";
    o.page.url = std::move(url);
    o.title = "Plovin";
    o.data_directory = data_dir.string();
    o.user_agent = main_window_user_agent;
    o.centered = true;
    o.width = 1520;
    o.height = 828;
    o.min_width = 1520;
    o.min_height = 828;
    o.visible = false;
    o.decorations = false;
    return o;
}

}  // namespace plovin::services::window
