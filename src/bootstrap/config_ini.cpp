/*
 * Turns the [static] section of config.ini into start-up settings for the rest of the program. The
 * loading coroutine reads and parses the file into one IniDocument, which the getters then query,
 * falling back to built-in values. Two getters also write their result into that document, so they
 * have to run before it is saved. Host selection is awaited before the store is locked, and its
 * failure ends the load with both the store and the file untouched.
 */
#include "bootstrap/config_ini.hpp"

#include "platform/file_read.hpp"
#include "platform/network.hpp"
#include "runtime/log.hpp"
#include "static_config/app.hpp"
#include "store/config_store.hpp"
#include "tools/path.hpp"
#include "tools/text_encoding.hpp"

#include <charconv>

namespace plovin::bootstrap {

namespace {

constexpr std::string_view log_target = "Plovin::bootstarp::config_ini";
constexpr std::string_view section = "static";

// The value of [static] `key`; empty when missing.
std::string static_value(const tools::IniDocument& doc, std::string_view key) {
    // Missing keys and keys with an empty value look the same to callers, which is why they test
    // for emptiness alone.
    const std::string* v = doc.get(section, key);
    return v ? *v : std::string();
}

std::string value_or(const tools::IniDocument& doc, std::string_view key, std::string_view fallback) {
    std::string v = static_value(doc, key);
    // An empty value takes the fallback too: with "channel=" in the file, get_channel returns
    // "qztdefault".
    return v.empty() ? std::string(fallback) : v;
}

}  // namespace

TextFile read_text_file(const std::filesystem::path& path) {
    auto bytes = platform::read_regular_file(path);
    // The lossless flag stays true because nothing was decoded; readable being false is enough to
    // stop config_ini_load from rewriting an existing file.
    if (!bytes) return {"", false, true, std::move(bytes.error().text)};
    auto decoded = tools::decode_with_bom(*bytes);
    return {std::move(decoded.text), true, decoded.lossless, {}};
}

std::string get_channel(tools::IniDocument& doc) {
    std::string v = value_or(doc, "channel", "qztdefault");
    // Storing the effective value means a default that was used here also appears in the saved
    // file.
    tools::set_ini_value(doc, section, "channel", v);
    return v;
}

std::string get_setup_name(const tools::IniDocument& doc) {
    return value_or(doc, "setup_name", "Plovin_qztdefault_1.0.0.400@13rzk@.exe");
}

std::string get_published_state(const tools::IniDocument& doc) { return value_or(doc, "published_state", "1"); }

std::string get_update_product_name(tools::IniDocument& doc) {
    std::string v = value_or(doc, "update_product_name", "Plovin");
    tools::set_ini_value(doc, section, "update_product_name", v);
    return v;
}

tools::ClientVersion get_client_version(const tools::IniDocument& doc) {
    std::string text = static_value(doc, "client_version");
    // Both an absent version and one that does not parse end in app_version, 0.0.559, so a bad
    // entry never fails the load.
    if (text.empty()) return app_version;
    auto parsed = tools::parse_client_version(text);
    return parsed ? *parsed : app_version;
}

// The document is taken by reference and read inside a coroutine, so it must outlive the await;
// config_ini_load keeps it in its own frame.
runtime::Async<std::expected<tools::ServerHostMap, std::string>> read_server_host_map(
    const tools::IniDocument& doc, services::host::HostSelectionConfig hosts) {
    tools::ServerHostMap map{static_value(doc, "web_host"), static_value(doc, "api_host"),
                             static_value(doc, "page_host"), static_value(doc, "msgpipe_host"),
                             static_value(doc, "paysuccess_host")};
    if (!map.web_host.empty() && !map.api_host.empty() && !map.page_host.empty() && !map.msgpipe_host.empty() &&
        !map.paysuccess_host.empty())
        co_return map;
    // The partly filled map goes along, so host selection sees which hosts were configured. One
    // empty host out of five is enough to get here.
    auto selected = co_await services::host::get_final_host_map(map, hosts);
    co_return selected;
}

namespace {

// Gives a one-line form for the log. A section "static" holding a and b comes out as "[static] {
// a: ..., b: ... }", and a section without a name is shown as "[]".
std::string render_document(const tools::IniDocument& doc) {
    std::string out = "IniDocument { ";
    bool first_section = true;
    for (const auto& s : doc.sections) {
        if (!first_section) out += ", ";
        first_section = false;
        out += s.name ? "[" + *s.name + "]" : std::string("[]");
        out += " {";
        for (std::size_t i = 0; i < s.pairs.size(); ++i) {
            out += i ? ", " : " ";
            out += s.pairs[i].first + ": ";
            tools::record_detail::debug_text(out, s.pairs[i].second);
        }
        out += " }";
    }
    return out + " }";
}

}  // namespace

runtime::Async<std::expected<void, std::string>> config_ini_load(services::host::HostSelectionConfig hosts) {
    const std::filesystem::path path = std::filesystem::path(tools::config_dir(static_config::app_paths())) / "config.ini";
    // Anything at the path counts, a dangling link too: only a missing
    // config.ini is written anew.
    std::error_code ec;
    // If the status query itself fails, the type is not not_found, so the file counts as existing.
    // An unreadable one is then kept instead of being overwritten with defaults.
    const bool exists = std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
    TextFile file = read_text_file(path);

    tools::IniDocument doc;
    // The rewrite must never destroy what could not be read as it was.
    bool may_rewrite = !exists || (file.readable && file.lossless);
    if (exists && !file.readable) LOG_WARN(log_target, "config.ini unreadable, defaults used: {}", file.failure);
    if (exists) {
        auto parsed = tools::ini_parse(file.text);
        if (parsed) {
            doc = std::move(*parsed);
        } else {
            LOG_WARN(log_target, "config.ini ignored: {}", parsed.error());
            // Saving now would replace text the parser rejected with a document holding little
            // more than defaults.
            may_rewrite = false;
        }
    }
    // Logged before the getters run, so the line shows what was parsed, without the defaults they
    // add.
    LOG_INFO_F(log_target, (log::Fields{{"config_ini", "config_ini_instance: " + render_document(doc)}}), "");

    std::string channel = get_channel(doc);
    std::string setup_name = get_setup_name(doc);
    std::string published_state = get_published_state(doc);
    std::string product = get_update_product_name(doc);
    std::string mac = platform::get_mac_address();

    auto host_map = co_await read_server_host_map(doc, hosts);
    if (!host_map) co_return std::unexpected(host_map.error());
    tools::ClientVersion version = get_client_version(doc);

    {
        // The lock is held for all seven values, so another holder of it cannot see a half-updated
        // set, and it is released before the file is saved.
        auto store = co_await store::config_store().lock();
        store::store_set(*store, "channel", channel);
        store::store_set(*store, "setup_name", setup_name);
        store::store_set(*store, "published_state", published_state);
        store::store_set(*store, "update_product_name", product);
        store::store_set(*store, "mac", mac);
        store::store_set(*store, "host_map", tools::write_record(*host_map));
        store::store_set(*store, "client_version", tools::write_record(version));
    }
    std::string shown_path;
    tools::record_detail::debug_text(shown_path, path.string());
    LOG_INFO_F(log_target, (log::Fields{{"config_ini_path", log::Debug{shown_path}}}), "");
    // The result is dropped on purpose: a failed save does not fail the start, since the store is
    // already filled.
    if (may_rewrite) (void)tools::ini_save_file(doc, path);
    co_return std::expected<void, std::string>();
}

}  // namespace plovin::bootstrap
