// The plugin preparer's shared steps: a plugin's record from the service,
// the full paths of its package and executable, the digest comparison of
// the package on disk, and the checked download of a new package.
//
// Every feature that keeps a plugin (trainer core, accelerator, cloud-save
// plugin, share-game service) calls these with its own record key and
// descriptor.
#pragma once

#include "runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plovin::services::plugins {

inline constexpr const char* record_request_failed = "接口请求失败";
inline constexpr const char* record_unreadable = "数据解析失败";
inline constexpr const char* record_fields_empty = "md5 或 md5 为空";
inline constexpr const char* download_succeeded = "下载成功";
inline constexpr const char* download_failed = "下载失败";
inline constexpr const char* zip_path_missing = "zip_path 不存在";
inline constexpr const char* exec_path_missing = "exec_path 不存在";

// A plugin's current package as the service describes it.
struct CoreInfo {
    std::vector<std::string> download_url_list;  // tried in this order
    std::string md5;                              // as the service gives it
    bool operator==(const CoreInfo&) const = default;
};

// `CoreInfo { download_url_list: ["a", "b"], md5: "…" }`
std::string debug_form(const CoreInfo& info);

struct PluginFetchOptions {
    std::chrono::milliseconds record_timeout{3000};    // one record request, whole exchange
    std::chrono::milliseconds package_timeout{30000};  // one package request, whole exchange
    std::size_t retries = 5;                           // after the first try
    std::chrono::milliseconds retry_pause{100};
};

// Seconds since the Unix epoch: the clock the plugins' check times are kept in.
std::int64_t unix_seconds_now();

// The URL text split at every ";", empty pieces kept.
std::vector<std::string> split_download_urls(std::string_view url);

// True when both are the same digest text, ASCII letter case aside.
bool md5_equal(std::string_view a, std::string_view b);

// The record `result.datas[0].properties` of `mod_id` from the web host of
// the configuration store: its `url` (split at ";") and `md5`. Fails with
// "接口请求失败", "数据解析失败" or "md5 或 md5 为空" after the last retry.
runtime::Async<std::expected<CoreInfo, std::string>> get_cur_core_info_by_url(std::string mod_id,
                                                                              PluginFetchOptions options = {});

// Downloads the package from the record's addresses in turn into
// `file_path`. An address counts only when it answers 2xx with bytes whose
// MD5 equals the record's (letter case aside); the bytes go to a temporary
// file beside the target, renamed over it, so a failed download leaves an
// earlier package as it was. Returns "下载成功", or fails with "下载失败".
runtime::Async<std::expected<std::string, std::string>> download_plugins(std::string file_path, CoreInfo cur_core_info,
                                                                         PluginFetchOptions options = {});

// True when the file's digest cannot be computed (missing, unreadable or
// empty) or differs from `expected`, letter case aside.
bool file_md5_differs(const std::string& path, std::string_view expected);

// A preparer's blocking steps (digests, ending processes, unpacking and its
// clean-up), run on
// the blocking pool, so that a preparation holds its state lock without
// holding a runtime worker. Each job owns copies of what it uses: it may
// outlive an aborted preparation.
using DigestStep = std::function<bool(const std::string& path, const std::string& md5)>;
using EndProcessesStep =
    std::function<std::expected<void, std::string>(std::string_view name, std::chrono::milliseconds wait)>;
using UnpackStep = std::function<bool(const std::string& zip_path)>;
runtime::Async<bool> package_differs_off_workers(DigestStep differs, std::string path, std::string md5);
runtime::Async<std::expected<void, std::string>> end_processes_off_workers(EndProcessesStep end, std::string name,
                                                                           std::chrono::milliseconds wait);
runtime::Async<bool> unpack_off_workers(UnpackStep unpack, std::string zip_path);
// remove_unpack_leftovers (unpack.hpp): a folder scan and its removals.
using LeftoversStep = std::function<void(const std::string& package_path)>;
runtime::Async<void> remove_leftovers_off_workers(LeftoversStep remove, std::string package_path);

// Downloads the record's package with `download`, then checks its digest
// with `differs` (on the blocking pool): true once a package with the
// record's digest is in place.
using DownloadStep =
    std::function<runtime::Async<std::expected<std::string, std::string>>(std::string path, CoreInfo info)>;
runtime::Async<bool> download_verified(DownloadStep download, DigestStep differs, std::string path, CoreInfo record);

// `relative` (a descriptor path; "\" separates like "/") under `base`. An
// absolute path stands for itself.
std::string plugin_full_path(const std::string& base, std::string_view relative);

// The full package path of a descriptor with an optional `zip_path`.
template <class Descriptor>
std::expected<std::string, std::string> plugin_zip_path(const Descriptor& descriptor, const std::string& base) {
    if (!descriptor.zip_path) return std::unexpected(std::string(zip_path_missing));
    return plugin_full_path(base, *descriptor.zip_path);
}

// The full package and executable paths, package first.
template <class Descriptor>
std::expected<std::pair<std::string, std::string>, std::string> plugin_zip_and_exec_path(const Descriptor& descriptor,
                                                                                         const std::string& base) {
    auto zip = plugin_zip_path(descriptor, base);
    if (!zip) return std::unexpected(zip.error());
    if (!descriptor.exec_path) return std::unexpected(std::string(exec_path_missing));
    return std::pair{std::move(*zip), plugin_full_path(base, *descriptor.exec_path)};
}

}  // namespace plovin::services::plugins
