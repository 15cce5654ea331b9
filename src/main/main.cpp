// The program's entry: picks the shell, installs it and runs the start.
#include <variant>  // runtime.hpp uses std::monostate
#include "bootstrap/app.hpp"
#include "bootstrap/log.hpp"
#include "platform/process.hpp"
#include "runtime/runtime.hpp"
#include "services/app/exit.hpp"
#include "shell/backend.hpp"
#include "shell/embedded_pages.hpp"

#include <chrono>
#include <filesystem>
#include <iostream>

int main(int argc, char** argv) {
    using namespace plovin;
    platform::use_one_allocator_heap();
    // The task runtime comes first; without it nothing can start.
    if (auto runtime = runtime::start_global_runtime(); !runtime) {
        std::cerr << "Failed building the Runtime\n" << runtime.error() << std::endl;
        return 1;
    }
    auto kind = shell::shell_kind_from_env();
    if (!kind) {
        std::cerr << kind.error() << std::endl;
        return 1;
    }
    auto made = shell::make_shell(*kind);
    if (!made) {
        std::cerr << "error while running the application: " << made.error() << std::endl;
        return 1;
    }
    shell::install_shell(*made);

    std::vector<std::string> args(argv, argv + argc);
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();

    bootstrap::StartupHooks hooks;
    hooks.assets = &shell::find_embedded_asset;
    hooks.log_init = []() -> std::expected<std::shared_ptr<void>, std::string> {
        auto guard = bootstrap::log_init();
        if (!guard) return std::unexpected(guard.error());
        return std::make_shared<bootstrap::LogGuard>(std::move(*guard));
    };
    // Every way out ends the process within this bound, whatever still runs.
    services::app::set_exit_deadline(std::chrono::milliseconds(1500));
    hooks.exit_signals = true;
    hooks.exit_begins = &services::app::begin_exit;
    hooks.wind_down = &services::app::finish_exit;
    const int code = bootstrap::process_main(shell::current_shell(), args, cwd, std::move(hooks));
    runtime::shutdown_global_runtime();
    return code;
}
