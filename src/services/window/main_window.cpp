/*
 * Opens the main window on an address composed from values in the configuration store.
 * open_main_window reads them with read_query, has compose_main_window_url append them as query
 * parameters, and passes the finished options to the builder. The page watch is armed before the
 * build and started only after it succeeds, so reports made in between are kept. An unreadable
 * store value or a bad host address is logged and returned just like a failed build.
 */
#include "services/window/main_window.hpp"

#include "runtime/log.hpp"
#include "services/window/main_page_watch.hpp"
#include "static_config/app.hpp"
#include "store/config_store.hpp"
#include "tools/path.hpp"

#include <boost/url.hpp>

#include <chrono>

namespace plovin::services::window {

std::expected<std::string, std::string> compose_main_window_url(const MainWindowQuery& q) {
    auto parsed = boost::urls::parse_uri(q.page_host_url);
    if (!parsed) return std::unexpected("invalid page host url: " + q.page_host_url);
    // The parse result is only a view into `q.page_host_url`, so an owning copy is made for
    // editing.
    boost::urls::url url(*parsed);
    // A live view: each append edits `url` itself and percent-encodes the value, so a channel of
    // "a&b" goes out as "a%26b". Parameters already in the address stay in front, as in
    // "?a=1&ver=...".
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
    o.set_centered_size(1520, 828);
    o.visible = false;
    o.decorations = false;
    return o;
}


namespace {

constexpr const char* target = "Plovin::services::window";

// The store's values for the address, read in their order (the caller
// holds the store's lock).
std::expected<MainWindowQuery, std::string> read_query(const store::Json& store) {
    MainWindowQuery q;
    auto page = store::store_page_host_url(store);
    auto version = store::store_get_client_version(store);
    auto channel = store::store_get_channel(store);
    auto setup = store::store_get_setup_name(store);
    auto mac = store::store_get_mac(store);
    auto published = store::store_get_published_state(store);
    // The system clock counts from the Unix epoch, so the number has a meaning for the page; a
    // steady clock's count would not.
    q.timestamp_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    auto web = store::store_web_host_url(store);
    auto api = store::store_api_host_url(store);
    auto msgpipe = store::store_msgpipe_host_url(store);
    auto pay = store::store_paysuccess_host_url(store);
    // The first failure in this list's order is the one reported. `version`, though read second,
    // is tested last, so its error shows only when all the others succeeded.
    for (const auto* r : {&page, &channel, &setup, &mac, &published, &web, &api, &msgpipe, &pay})
        if (!*r) return std::unexpected(r->error());
    if (!version) return std::unexpected(version.error());
    q.page_host_url = *page;
    q.client_version = *version;
    q.channel = *channel;
    q.setup_name = *setup;
    q.mac = *mac;
    q.published_state = *published;
    q.web_host_url = *web;
    q.api_host_url = *api;
    q.msgpipe_host_url = *msgpipe;
    q.paysuccess_host_url = *pay;
    return q;
}

}  // namespace

runtime::Async<std::expected<void, std::string>> open_main_window(MainWindowBuilder build) {
    // An empty builder falls back to the current shell. A supplied one replaces this step alone;
    // reading, arming and logging stay the same.
    if (!build) build = [](const shell::WindowOptions& o) { return shell::current_shell().open_window(o); };
    const std::filesystem::path data_dir = std::filesystem::path(tools::temp_dir(static_config::app_paths())) / "chrome_user_dir";
    tools::ensure_dir(data_dir.string());
    std::string url;
    shell::Result built;
    {
        // Held until the build has been answered: every other user of the
        // store waits for it. Nothing in the build takes it.
        auto store = co_await store::config_store().lock();
        auto query = read_query(*store);
        // `composed` carries either the address or the first error, so a failed read and a failed
        // composition share one branch below.
        auto composed = query ? compose_main_window_url(*query)
                              : std::expected<std::string, std::string>(std::unexpect, query.error());
        if (composed) {
            url = std::move(*composed);
            auto options = main_window_options(url, data_dir);
            // The callback captures nothing, so it stays valid for loads that fail after this
            // coroutine has ended.
            options.load_failed = [](const std::string& why) { main_page_load_failed(why); };
            // Arming also clears the record of calls, so doing it after the build could wipe out a
            // call the new page had already made.
            arm_main_page_watch();
            built = build(options);
        } else {
            built = shell::Result(std::unexpect, composed.error());
        }
        if (built) {
            LOG_INFO_F(target, (log::Fields{{"msg", "open_main_window success"}}), "");
        } else {
            LOG_INFO_F(target, (log::Fields{{"msg", "open_main_window err: " + built.error()}}), "");
        }
    }
    if (!built) co_return built;
    // Started after the store's lock is released. The address moves into the watch, which needs it
    // for later reloads.
    start_main_page_watch(std::move(url), main_page_watch_options());
    co_return std::expected<void, std::string>();
}

}  // namespace plovin::services::window
