/*
 * Hands a path or a link to the program that explorer_program names, as one argv entry and with
 * handle inheritance off. One function returns the started Process to its caller, the other
 * reports only whether the start worked; errors are prefixed with the program's name.
 */
#include "platform/shell_open.hpp"
#include "platform/settings.hpp"

#include "platform/process.hpp"

namespace plovin::platform {

namespace {

std::string explorer_program() { return setting_or("PLOVIN_EXPLORER", "xdg-open"); }

}  // namespace

std::expected<Process, std::string> start_in_explorer(const std::string& path) {
    const std::string program = explorer_program();
    SpawnOptions options;
    options.argv = {program, path};
    options.inherit_handles = false;
    auto started = spawn_process(options);
    if (!started) return std::unexpected(program + ": " + started.error().text);
    return std::move(*started);
}

std::expected<void, std::string> open_link(const std::string& url) {
    const std::string program = explorer_program();
    SpawnOptions options;
    options.argv = {program, url};
    // No Process goes back to the caller here, so the opener gets its own session and null
    // standard streams.
    options.new_session = true;
    options.inherit_handles = false;
    options.null_stdio = true;
    auto started = spawn_process(options);
    if (!started) return std::unexpected(program + ": " + started.error().text);
    return {};
}

}  // namespace plovin::platform
