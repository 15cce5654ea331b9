// The process entry's start-up: log, tray, single-instance guard, the
// share-game bridge state, the command dispatcher, the application context
// and the loading window, then the event loop.
#pragma once

#include "static_config/app.hpp"

#include "shell/shell.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plovin::bootstrap {

using static_config::app_identifier;
inline constexpr std::string_view app_version = "0.0.559";
inline constexpr std::string_view product_name = "Plovin";
// The share-game bridge's port when no free one is found.
inline constexpr std::uint16_t fallback_bridge_port = 54358;

// What the entry takes from outside; empty members fall back to the built-in ones.
struct StartupHooks {
    // Starts the log; the returned guard is held until the event loop ends.
    std::function<std::expected<std::shared_ptr<void>, std::string>()> log_init;
    std::function<std::optional<std::uint16_t>()> find_free_port;
    shell::AssetLookup assets;
    std::filesystem::path runtime_dir;  // single-instance folder
    std::chrono::milliseconds answer_timeout{2000};
    // Told the name of each start-up step as it begins.
    std::function<void(std::string_view step)> on_step;
    // The program's own: SIGTERM, SIGINT and SIGHUP run the exit routine.
    bool exit_signals = false;
    // The program's own end, once the event loop has ended, whatever ended
    // it: `exit_begins` at once; then, after the single-instance socket has
    // stopped serving, `wind_down`, while the log and the single-instance
    // lock are still held (later starts wait for the lock meanwhile).
    std::function<void()> exit_begins;
    std::function<void()> wind_down;
};

// The application context: product, version, identifier, icon, embedded
// assets and the origins whose pages may call commands.
shell::AppContext app_context(shell::AssetLookup assets);

// Opens window "loading" (735 x 420, centred, frameless, transparent).
shell::Result open_loading_window(shell::Shell& shell);

// The whole start: returns the process exit code (0 for a second instance,
// non-zero with a message on stderr when start-up fails).
int process_main(shell::Shell& shell, const std::vector<std::string>& args, const std::string& cwd,
                 StartupHooks hooks);

}  // namespace plovin::bootstrap
