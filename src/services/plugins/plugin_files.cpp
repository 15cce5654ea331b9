/*
 * Updates a plugin's two INI files by loading each document, setting keys in it and saving it
 * back. Both write coroutines first copy what they need from the configuration store under its
 * lock, then pass the copies to a job on the blocking pool and wait for it. plugin_config_apply
 * changes only the document in memory, and the job around it does the file work. Load and save
 * failures end in the log, so a caller cannot learn from the return whether a file changed.
 */
#include "services/plugins/plugin_files.hpp"

#include "runtime/log.hpp"
#include "static_config/app.hpp"
#include "store/config_store.hpp"
#include "tools/path.hpp"

#include <fmt/format.h>

#include <filesystem>

namespace plovin::services::plugins {

namespace {

constexpr std::string_view target = "Plovin::services::plugins::plugin_files";

// The file's document, an empty one when there is no file, nothing when a
// file is there but does not load.
std::optional<tools::IniDocument> load_or_empty(const std::string& path) {
    if (!tools::path_exists(path)) return tools::IniDocument{};
    auto doc = tools::ini_load_file(path);
    // Returning an empty document here would make the caller save over a file whose content could
    // not be read.
    if (!doc) {
        LOG_WARN_F(target, (log::Fields{{"path", path}, {"reason", doc.error()}}), "plugin file left unchanged");
        return std::nullopt;
    }
    return std::move(*doc);
}

void save(const tools::IniDocument& doc, const std::string& path) {
    tools::ensure_parent_dir(path);
    if (!tools::ini_save_file(doc, path)) LOG_WARN_F(target, (log::Fields{{"path", path}}), "plugin file not written");
}

}  // namespace

std::string plugin_version_text(const tools::ClientVersion& version) {
    return fmt::format("1.{}.{}.{}", version.major, version.minor, version.patch);
}

void plugin_config_apply(tools::IniDocument& doc, const PluginConfigValues& values) {
    // All keys go into [app] except type, which goes into [game].
    const std::pair<const char*, const char*> constants_before[] = {
        {"test", "0"}, {"prd", "0"}, {"LogLevel", "0"}, {"box", "1"}};
    tools::set_ini_value(doc, "app", "CHANNEL", values.channel);
    for (const auto& [key, value] : constants_before) tools::set_ini_value(doc, "app", key, value);
    tools::set_ini_value(doc, "game", "type", "PL");
    tools::set_ini_value(doc, "app", "product", values.product);
    for (const char* key : {"disk_min_size", "error_code", "cloudgame_autosave", "apply_mod_error_code",
                            "use_local_app", "use_local_gametools"})
        tools::set_ini_value(doc, "app", key, "0");
    tools::set_ini_value(doc, "app", "ProcessName", values.process_name);
    tools::set_ini_value(doc, "app", "PublishedState", values.published_state);
    // These are set to empty text rather than skipped, so a value left from earlier does not stay
    // in force.
    for (const char* key : {"proxyUrl", "DomainProxyUrl", "orderid", "CountryCode", "dumpfile"})
        tools::set_ini_value(doc, "app", key, "");
}

// The files are read and written on the blocking pool: the preparations
// call these while holding their state's lock.
runtime::Async<void> plugin_version_write(std::string path) {
    std::expected<tools::ClientVersion, std::string> version;
    {
        // The scope ends the store lock before the file job starts, so disk work does not hold up
        // other users of the store.
        auto store = co_await store::config_store().lock();
        version = store::store_get_client_version(*store);
    }
    auto write = runtime::spawn_blocking([path, version] {
        auto doc = load_or_empty(path);
        if (!doc) return;
        // Returning before the save also means that no ver.ini is created when there was none.
        if (!version) {
            LOG_WARN_F(target, (log::Fields{{"path", path}, {"reason", version.error()}}),
                       "no client version: ver.ini not written");
            return;
        }
        tools::set_ini_value(*doc, "basic", "ver", plugin_version_text(*version));
        save(*doc, path);
    });
    co_await std::move(write);
}

runtime::Async<void> plugin_config_write(std::string path, app::AppHandle) {
    PluginConfigValues values;
    {
        auto store = co_await store::config_store().lock();
        // Unlike a missing client version, a missing channel or state does not stop the write; it
        // goes in as empty text.
        values.channel = store::store_get_channel(*store).value_or("");
        values.published_state = store::store_get_published_state(*store).value_or("");
    }
    // The job owns its copy of the values and is mutable because it fills in the remaining two,
    // which need a file read.
    auto write = runtime::spawn_blocking([path, values]() mutable {
        auto doc = load_or_empty(path);
        if (!doc) return;
        // This is the application's own config.ini, read only here; the plugin's file is the one
        // at path.
        const std::string app_ini =
            (std::filesystem::path(tools::config_dir(static_config::app_paths())) / "config.ini").string();
        values.process_name = tools::read_ini_value("static", "processName", app_ini);
        values.product = tools::read_ini_value("static", "product", app_ini);
        plugin_config_apply(*doc, values);
        save(*doc, path);
    });
    co_await std::move(write);
}

}  // namespace plovin::services::plugins
