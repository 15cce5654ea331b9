// The catalogue cache: the last good title list and game details, kept
// still enciphered in temp_cache/xgq under the local application-data
// folder of the application.
//
//   title_list_info.txt    the TitleListInfo of the cached list (compact JSON)
//   title_list_value.txt   the title-list text as downloaded
//   game_detail_<id>.txt   one game's detail text, line feeds removed
//
// Plain blocking functions. Failures are printed (one line on standard
// output) and end in an empty result; they never reach the caller as errors.
// Every file is written to a temporary file beside it and renamed into
// place, so a reader sees the old or the new content, never a part.
#pragma once

#include "services/app/app_handle.hpp"
#include "tools/service_records.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace plovin::static_config {

// The cache folder: the local application-data folder joined with the
// application identifier and "temp_cache/xgq". Not created here. Fails with
// the folder lookup's text when there is no local application-data folder.
std::expected<std::string, std::string> title_list_cache_dir(const services::app::AppHandle& app);

// "game_detail_" + the id in decimal ("-5" for -5) + ".txt".
std::string game_detail_file_name(std::int32_t game_id);

std::optional<tools::TitleListInfo> read_title_list_info_cache(const services::app::AppHandle& app);
std::optional<std::string> read_title_list_value_cache(const services::app::AppHandle& app);

// Stores the pair, the value file first: the info file only ever names a
// version whose text was stored. Overlapping calls are serialised.
void set_title_list_info_to_cache(const services::app::AppHandle& app, const tools::TitleListInfo& info,
                                  std::string_view value);

std::optional<std::string> get_game_detail_by_cache(const services::app::AppHandle& app, std::int32_t game_id);
bool set_game_detail_by_cache(const services::app::AppHandle& app, std::int32_t game_id, std::string_view detail);

// The last step of every cache write: moves the written temporary file onto
// the cache file. Tests replace it (an empty function restores the real
// rename) to stand for a program that ends before the rename.
using CacheRename = std::function<bool(const std::filesystem::path& from, const std::filesystem::path& to)>;
void set_cache_rename(CacheRename rename);

}  // namespace plovin::static_config
