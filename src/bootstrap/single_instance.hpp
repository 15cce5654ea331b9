// Keeps the program to one instance per user: the first instance holds a
// lock file and listens on a socket; a later one hands over its working
// folder and arguments and ends.
#pragma once

#include "platform/instance_lock.hpp"
#include "shell/shell.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plovin::bootstrap {

// Tag of the hand-over message.
inline constexpr std::uint32_t single_instance_tag = 1542;

// Run in the first instance (on the UI thread) when another one starts.
void single_instance_callback(shell::Shell& shell, const std::vector<std::string>& args, const std::string& cwd);

// "cwd|arg0|arg1…"
std::string single_instance_message(const std::string& cwd, const std::vector<std::string>& args);

enum class InstanceRole { first, handed_over, unanswered };

class SingleInstanceGuard {
public:
    using Callback = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

    // Names are derived from `identifier` inside `dir`.
    SingleInstanceGuard(std::filesystem::path dir, std::string identifier, Callback callback);
    ~SingleInstanceGuard();

    // Becomes the first instance, or hands `args` and `cwd` to the running
    // one (waiting up to `answer_timeout` for it to handle them). A lock
    // held by an instance that does not serve its socket (it is starting or
    // ending) is tried again until then.
    std::expected<InstanceRole, std::string> check(const std::vector<std::string>& args, const std::string& cwd,
                                                   std::chrono::milliseconds answer_timeout);

    // The first instance's wind-down: later starts are no longer handed
    // over, and the lock is kept until the guard goes, so they wait for it.
    void stop_serving();

private:
    std::filesystem::path dir_;
    std::string identifier_;
    Callback callback_;
    std::unique_ptr<platform::InstanceLock> lock_;
    std::unique_ptr<platform::InstanceServer> server_;
};

}  // namespace plovin::bootstrap
