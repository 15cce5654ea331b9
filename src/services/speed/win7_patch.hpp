// The system update that 64-bit Windows 7 needs before the accelerator
// works: found missing in the system report, downloaded, checked, installed
// quietly, and the restart flag set in config.ini.
#pragma once

#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "tools/process.hpp"

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace plovin::services::speed {

inline constexpr const char* win7_patch_download_failed = "download_win7x64_patch 失败";
inline constexpr const char* win7_patch_install_failed = "quiet_install_patch 失败";
inline constexpr const char* win7_patch_name = "Windows6.1-KB3033929-x64.msu";
inline constexpr const char* win7_patch_update_id = "KB3033929";
inline constexpr const char* win7_patch_first_path =
    "/download/C/8/7/C87AE67E-A228-48FB-8F02-B2A9A1238099/Windows6.1-KB3033929-x64.msu";
inline constexpr const char* win7_patch_second_path = "/patch/Windows6.1-KB3033929-x64.msu";
inline constexpr const char* win7_patch_default_host = "download.microsoft.com";
inline constexpr const char* win7_patch_default_mirror_host = "patch-mirror.example.com";

// What the update work runs on. On this platform the probe says no and
// there are no tools; tests hand in their own.
struct Win7PatchTools {
    tools::Win7Probe probe = tools::default_win7_probe();
    // Writes the system report on its standard output; empty: none.
    std::vector<std::string> report_program;
    // Started with the package path, "/quiet" and "/norestart"; empty: none.
    std::vector<std::string> installer_program;
    // The old driver file removed before the installer starts; empty: none.
    std::string driver_file;
    // Download sources: "http://" + PLOVIN_WIN7_PATCH_HOST and "https://" +
    // PLOVIN_WIN7_PATCH_MIRROR_HOST with their paths.
    std::string first_source;
    std::string second_source;
    std::chrono::milliseconds retry_pause{100};
    std::chrono::milliseconds download_timeout{300000};  // one try
    std::chrono::milliseconds report_read_pause{100};
};
Win7PatchTools default_win7_patch_tools();

// Success, or "download_win7x64_patch 失败" / "quiet_install_patch 失败".
runtime::Async<std::expected<void, std::string>> prepare_win7x64_patch(app::AppHandle app, Win7PatchTools tools);

// True when the system report names no KB3033929; false when the probe says
// no or the report cannot be made or read.
runtime::Async<bool> need_win7x64_patch(const Win7PatchTools& tools);

// Six tries (two on the first source, four on the second), the bytes written
// to `package_path` and found to carry the expected digest.
runtime::Async<bool> download_win7x64_patch(const std::string& package_path, const Win7PatchTools& tools);

// The old driver file gone and the installer started (not awaited).
bool quiet_install_patch(const std::string& package_path, const Win7PatchTools& tools);

// The package and report paths in the configuration folder.
std::string win7_patch_package_path();
std::string win7_patch_report_path();

}  // namespace plovin::services::speed
