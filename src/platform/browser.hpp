// Finding the installed Chrome-family browser that cloud games open in.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace plovin::platform {

// Where find_chrome_path looks, in its order of candidates.
struct ChromeLookup {
    std::vector<std::string> install_paths;        // whole-machine installs
    std::vector<std::string> local_install_paths;  // appended to the local application-data folder
    std::string shortcut_name;                     // file name on the desktops
    std::vector<std::string> process_names;        // executable names of a running browser
};

// Chrome and Chromium installs of a Linux machine: /opt/google/chrome/chrome,
// /usr/bin/chromium, then the per-user Flatpak exports of both.
ChromeLookup default_chrome_lookup();

// The browser executable, tried in this order: PLOVIN_BROWSER when it names
// an existing entry; each install path (printing "browser_path: " and the
// candidate first); the local target of the shortcut on the shared and then
// the user's desktop (not checked for existence); the default value of
// HKEY_CLASSES_ROOT\ChromeHTML\shell\open\command when it names an existing
// entry; the image of a running process with one of the process names
// (ASCII case-insensitive). Nothing when all fail, or when the local
// application-data folder or a desktop folder cannot be had.
std::optional<std::string> find_chrome_path();
std::optional<std::string> find_chrome_path(const ChromeLookup& lookup);

}  // namespace plovin::platform
