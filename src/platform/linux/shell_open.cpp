#include "platform/shell_open.hpp"
#include "platform/settings.hpp"

#include "platform/process.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace plovin::platform {

namespace {

std::string explorer_program() { return setting_or("PLOVIN_EXPLORER", "xdg-open"); }

}  // namespace

std::expected<void, std::string> open_in_explorer(const std::string& path) {
    const std::string program = explorer_program();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    const int err = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    if (err != 0) return std::unexpected(program + ": " + std::strerror(err));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(std::string("waitpid: ") + std::strerror(errno));
    }
    return {};
}

std::expected<void, std::string> open_link(const std::string& url) {
    const std::string program = explorer_program();
    SpawnOptions options;
    options.argv = {program, url};
    options.new_session = true;
    options.inherit_handles = false;
    options.null_stdio = true;
    auto started = spawn_process(options);
    if (!started) return std::unexpected(program + ": " + started.error().text);
    return {};
}

}  // namespace plovin::platform
