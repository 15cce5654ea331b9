// The user's special folders, by their CSIDL numbers.
//
// Linux forms (each without a trailing slash):
//   CSIDL_APPDATA                  PLOVIN_APPDATA, else $XDG_CONFIG_HOME (~/.config)
//   CSIDL_LOCAL_APPDATA            PLOVIN_LOCALAPPDATA, else $XDG_DATA_HOME (~/.local/share)
//   CSIDL_DESKTOPDIRECTORY         $XDG_DESKTOP_DIR, else XDG_DESKTOP_DIR of
//                                  $XDG_CONFIG_HOME/user-dirs.dirs, else ~/Desktop
//   CSIDL_COMMON_DESKTOPDIRECTORY  PLOVIN_COMMON_DESKTOP, else /etc/skel/Desktop
//   CSIDL_PROGRAMS (start menu)    $XDG_DATA_HOME/applications
//   CSIDL_COMMON_APPDATA           PLOVIN_PROGRAMDATA, else /var/lib/plovin/ProgramData
//                                  (the machine-wide C:\ProgramData)
// A folder is named whether or not it exists; nothing is created.
#pragma once

#include <expected>
#include <string>

namespace plovin::platform {

inline constexpr int CSIDL_PROGRAMS = 0x02;
inline constexpr int CSIDL_DESKTOPDIRECTORY = 0x10;
inline constexpr int CSIDL_COMMON_DESKTOPDIRECTORY = 0x19;
inline constexpr int CSIDL_APPDATA = 0x1A;
inline constexpr int CSIDL_LOCAL_APPDATA = 0x1C;
inline constexpr int CSIDL_COMMON_APPDATA = 0x23;

// The folder's path, or an error: an unknown CSIDL, no home folder, or
// "无法将OsString转为str" when the path is not UTF-8.
std::expected<std::string, std::string> get_special_folder_path(int csidl);

// The local application-data folder (CSIDL_LOCAL_APPDATA); "无法将path转为str"
// when the path is not UTF-8.
std::expected<std::string, std::string> get_app_data_local_path();

// The user's configuration folder: $XDG_CONFIG_HOME when absolute, else
// ~/.config; an error without a home folder.
std::expected<std::string, std::string> config_home();

// The roaming application-data root (CSIDL_APPDATA) for callers that need a
// path whatever happens: unchecked text, "/.config" without a home folder.
std::string roaming_app_data_dir();

}  // namespace plovin::platform
