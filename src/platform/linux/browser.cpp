#include "platform/browser.hpp"
#include "platform/settings.hpp"

#include "platform/registry.hpp"
#include "platform/shortcut.hpp"
#include "platform/known_folders.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace plovin::platform {

namespace fs = std::filesystem;

namespace {

bool path_exists(const std::string& path) {
    std::error_code ec;
    (void)fs::status(path, ec);
    return !ec;
}

std::string ascii_lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The image path of the first running process (in pid order) whose
// executable file name is one of `names`.
std::optional<std::string> running_image(const std::vector<std::string>& names) {
    std::vector<std::string> wanted;
    for (const auto& n : names) wanted.push_back(ascii_lower(n));
    std::vector<unsigned long> pids;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        pids.push_back(std::stoul(name));
    }
    std::sort(pids.begin(), pids.end());
    for (auto pid : pids) {
        std::error_code link_ec;
        const auto image = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", link_ec);
        if (link_ec) continue;
        const auto file = ascii_lower(image.filename().string());
        if (std::find(wanted.begin(), wanted.end(), file) != wanted.end()) return image.string();
    }
    return std::nullopt;
}

}  // namespace

ChromeLookup default_chrome_lookup() {
    return ChromeLookup{
        {"/opt/google/chrome/chrome", "/usr/bin/chromium"},
        {"/flatpak/exports/bin/com.google.Chrome", "/flatpak/exports/bin/org.chromium.Chromium"},
        "Google Chrome.lnk",
        {"chrome", "chromium"},
    };
}

std::optional<std::string> find_chrome_path() { return find_chrome_path(default_chrome_lookup()); }

std::optional<std::string> find_chrome_path(const ChromeLookup& lookup) {
    if (auto configured = setting("PLOVIN_BROWSER"); !configured.empty() && path_exists(configured)) return configured;

    auto local = get_app_data_local_path();
    if (!local) return std::nullopt;
    std::vector<std::string> candidates = lookup.install_paths;
    for (const auto& suffix : lookup.local_install_paths) candidates.push_back(*local + suffix);
    for (const auto& candidate : candidates) {
        std::printf("browser_path: %s\n", candidate.c_str());
        std::fflush(stdout);
        if (path_exists(candidate)) return candidate;
    }

    auto common_desktop = get_special_folder_path(CSIDL_COMMON_DESKTOPDIRECTORY);
    auto user_desktop = get_special_folder_path(CSIDL_DESKTOPDIRECTORY);
    if (!common_desktop || !user_desktop) return std::nullopt;
    for (const auto& desktop : {*common_desktop, *user_desktop}) {
        const auto shortcut = desktop + "/" + lookup.shortcut_name;
        if (!path_exists(shortcut)) continue;
        auto target = shortcut_local_path(shortcut);
        if (target && !target->empty()) return *target;
    }

    auto command = registry_get_string(RegistryRoot::classes_root, "ChromeHTML\\shell\\open\\command", "");
    if (command && path_exists(*command)) return *command;

    return running_image(lookup.process_names);
}

}  // namespace plovin::platform
