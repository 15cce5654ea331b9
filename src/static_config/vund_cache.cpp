/*
 * Keeps a title list and game details as text files in one folder, so that they can be read back
 * later. Readers and writers get their path from cache_file, and the writers all go through
 * replace_file, whose final rename can be swapped by a hook. The title list spans two files that
 * belong together, so its writer holds a lock over both. The hook has a separate lock, taken
 * inside that one during a write.
 */
#include "static_config/vund_cache.hpp"

#include "platform/known_folders.hpp"
#include "static_config/app.hpp"
#include "tools/path.hpp"
#include "tools/record.hpp"

#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <random>
#include <system_error>

namespace plovin::static_config {

namespace fs = std::filesystem;

namespace {

constexpr const char* info_file = "title_list_info.txt";
constexpr const char* value_file = "title_list_value.txt";

// Guards rename_hook(). Both are built on first use, so they are ready even for a call made during
// static initialisation.
std::mutex& rename_mutex() {
    static std::mutex m;
    return m;
}
CacheRename& rename_hook() {
    static CacheRename hook;
    return hook;
}

bool rename_into_place(const fs::path& from, const fs::path& to) {
    // The hook is copied under the lock and called outside it, so a hook may itself call
    // set_cache_rename without deadlock.
    CacheRename hook;
    {
        std::lock_guard lock(rename_mutex());
        hook = rename_hook();
    }
    if (hook) return hook(from, to);
    std::error_code ec;
    fs::rename(from, to, ec);
    return !ec;
}

// Writes `contents` to a temporary file beside `path` and renames it onto
// `path`. Prints "文件写入失败: " and the path when any step fails.
bool replace_file(const std::string& path, std::string_view contents) {
    const fs::path target(path);
    // A bare file name has an empty parent path and needs no folder.
    if (!target.parent_path().empty() && !tools::path_exists(target.parent_path()) &&
        !tools::ensure_dir(target.parent_path().string()))
        return false;
    // Lies in the target's folder so that the rename stays within one file system. The random part
    // keeps two writers of one file apart: 0x1a2b gives "title_list_info.txt.00001a2b.tmp".
    const fs::path tmp(path + fmt::format(".{:08x}.tmp", std::random_device{}()));
    bool ok = false;
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (out) out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
        // Closing flushes what is still buffered, so a full disk may show up only here; the
        // stream's state is read after it, before the rename can replace the good file.
        if (out) out.close();
        ok = static_cast<bool>(out);
    }
    if (ok) ok = rename_into_place(tmp, target);
    if (!ok) {
        std::error_code ec;
        fs::remove(tmp, ec);
        tools::print_tool_line("文件写入失败: ", path);
    }
    return ok;
}

// Empty when the folder lookup fails; its error text is dropped, and callers treat this like a
// file that could not be read or written.
std::optional<std::string> cache_file(const services::app::AppHandle& app, std::string_view name) {
    auto dir = title_list_cache_dir(app);
    if (!dir) return std::nullopt;
    return (fs::path(*dir) / name).string();
}

}  // namespace

std::expected<std::string, std::string> title_list_cache_dir(const services::app::AppHandle&) {
    auto base = platform::get_app_data_local_path();
    if (!base) return std::unexpected(base.error());
    return (fs::path(*base) / app_identifier / "temp_cache" / "xgq").string();
}

std::string game_detail_file_name(std::int32_t game_id) { return fmt::format("game_detail_{}.txt", game_id); }

// An absent file and an unparsable one both give an empty result, but print different lines.
std::optional<tools::TitleListInfo> read_title_list_info_cache(const services::app::AppHandle& app) {
    auto path = cache_file(app, info_file);
    auto text = path ? tools::read_file_to_string(*path) : std::nullopt;
    if (!text) {
        tools::print_tool_line("title_list_info 文件读取失败", "");
        return std::nullopt;
    }
    auto info = tools::read_record_text<tools::TitleListInfo>(*text);
    if (!info) {
        tools::print_tool_line("title_list_info 文件解析失败", "");
        return std::nullopt;
    }
    return *info;
}

std::optional<std::string> read_title_list_value_cache(const services::app::AppHandle& app) {
    auto path = cache_file(app, value_file);
    auto text = path ? tools::read_file_to_string(*path) : std::nullopt;
    if (!text) tools::print_tool_line("title_list_value 文件读取失败", "");
    return text;
}

void set_title_list_info_to_cache(const services::app::AppHandle& app, const tools::TitleListInfo& info,
                                  std::string_view value) {
    // Without this lock two calls A and B could write value A, value B, info B, info A, leaving
    // A's info beside B's text.
    static std::mutex pair_mutex;
    const std::string info_text = tools::title_list_info_text(info);
    auto info_path = cache_file(app, info_file);
    auto value_path = cache_file(app, value_file);
    std::lock_guard lock(pair_mutex);
    // A failure here returns before the info file is touched, so the old info stays. If the info
    // write fails instead, the new value stays beside the old info.
    if (!value_path || !replace_file(*value_path, value)) {
        tools::print_tool_line("set_title_list_info_to_cache 数据写入失败", "");
        return;
    }
    if (!info_path || !replace_file(*info_path, info_text))
        tools::print_tool_line("set_title_list_info_to_cache 数据写入失败", "");
}

std::optional<std::string> get_game_detail_by_cache(const services::app::AppHandle& app, std::int32_t game_id) {
    auto path = cache_file(app, game_detail_file_name(game_id));
    auto text = path ? tools::read_file_to_string(*path) : std::nullopt;
    if (!text) tools::print_tool_line("文件解析失败 get_game_detail_by_cache: ", std::to_string(game_id));
    return text;
}

// Stores the text as given; line feeds must already have been removed by the caller.
bool set_game_detail_by_cache(const services::app::AppHandle& app, std::int32_t game_id, std::string_view detail) {
    auto path = cache_file(app, game_detail_file_name(game_id));
    if (!path || !replace_file(*path, detail)) {
        tools::print_tool_line("数据写入失败 set_game_detail_by_cache: ", std::to_string(game_id) + " ");
        return false;
    }
    return true;
}

// Applies to renames that start afterwards; a write that has already copied the previous hook
// still finishes with it.
void set_cache_rename(CacheRename rename) {
    std::lock_guard lock(rename_mutex());
    rename_hook() = std::move(rename);
}

}  // namespace plovin::static_config
