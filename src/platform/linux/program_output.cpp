/*
 * Runs a program, found through PATH if its name has no slash, and returns its standard output as
 * one string together with its exit status. Standard input is /dev/null and standard error stays
 * the caller's. The output is read to its end before the child is waited for, because a child
 * blocked on a full pipe would never exit.
 */
#include "platform/program_output.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace plovin::platform {

std::expected<ProgramOutput, std::string> run_program_output(const std::vector<std::string>& argv) {
    if (argv.empty() || argv.front().empty()) return std::unexpected(std::string("no program"));
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copy on descriptor 1 survives the exec, while both original pipe ends are close-on-exec.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int err = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (err != 0) {
        ::close(out[0]);
        return std::unexpected(argv.front() + ": " + std::strerror(err));
    }
    ProgramOutput result;
    char buffer[4096];
    // End of file comes only once no write end is open, which is why the parent closed its own
    // above.
    for (;;) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n > 0) {
            result.output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(std::string("waitpid: ") + std::strerror(errno));
    }
    // Death by signal 15 gives 143.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace plovin::platform
