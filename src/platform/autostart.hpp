// Start with the desktop session: an XDG autostart entry
// (<config folder>/autostart/<name>.desktop) that runs an executable.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace plovin::platform {

// Where the entry named `name` lies; empty without a configuration folder.
std::filesystem::path autostart_entry_path(std::string_view name);

// The entry's text for the executable at `exe_path` (quoted in Exec; its
// folder is the working folder, Path).
std::string autostart_entry_text(std::string_view name, const std::string& exe_path);

// Writes the entry (atomically); false when it cannot be written.
bool set_autostart_entry(std::string_view name, const std::string& exe_path);
// False when there is no entry to delete.
bool delete_autostart_entry(std::string_view name);
bool has_autostart_entry(std::string_view name);

}  // namespace plovin::platform
