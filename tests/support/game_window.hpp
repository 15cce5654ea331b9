// The stand-in game window (devkit/game_window) run by a test on a display.
//
//   GameWindow game(":5", "My Game");
//   ASSERT_TRUE(game.ready()) << game.failure();
//   game.command("move 300 200");
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace plovin::testing {

class GameWindow {
public:
    static std::string program() { return PLOVIN_BUILD_DIR "/devkit/game_window/plovin_game_window"; }

    GameWindow(const std::string& display, const std::string& title, const std::string& size = "900x600",
               const std::string& at = "100,80") {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        // The display is set only in the child's environment; an inherited DISPLAY is dropped so
        // that just one entry remains.
        std::vector<std::string> env_s;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("DISPLAY=", 0) != 0) env_s.push_back(*e);
        env_s.push_back("DISPLAY=" + display);
        // envp points into the strings of env_s, so env_s must not grow from here on; args and
        // argv follow the same rule.
        std::vector<char*> envp;
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> args{program(), "--title", title, "--size", size, "--at", at};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The pipe ends are close-on-exec, but a dup2 copy is not, so the child keeps only these
        // two.
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        if (pid_ <= 0) return;
        // "READY 4194311" gives xid 4194311; on a timeout, end of output or another line it stays
        // 0 and ready() is false.
        if (auto line = read_line(std::chrono::seconds(60)); line && line->rfind("READY ", 0) == 0)
            xid_ = std::stoull(line->substr(6));
    }
    ~GameWindow() {
        if (to_ >= 0) ::close(to_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (from_ >= 0) ::close(from_);
    }
    GameWindow(const GameWindow&) = delete;
    GameWindow& operator=(const GameWindow&) = delete;

    bool ready() const { return xid_ != 0; }
    std::uint64_t xid() const { return xid_; }
    pid_t pid() const { return pid_; }

    // Sends one command and waits for its "OK".
    bool command(const std::string& line) {
        const std::string text = line + "\n";
        if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
        // For "move 300 200" this is "move", so the expected answer is "OK move"; a line without a
        // space is used whole.
        const auto op = line.substr(0, line.find(' '));
        auto answer = read_line(std::chrono::seconds(30));
        // An acknowledged destroy is followed by the program's exit, so it is reaped here, and
        // pid_ becomes -1 to keep the destructor from signalling a reaped pid.
        if (answer == "OK " + op && op == "destroy") {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        return answer == "OK " + op;
    }

private:
    std::optional<std::string> read_line(std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // One read may bring several lines or part of one; the rest stays in pending_ for the
            // next call.
            if (auto nl = pending_.find('\n'); nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{from_, POLLIN, 0};
            // A timeout or an interrupted poll goes round again, where the fixed deadline decides.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[256];
            const ssize_t n = ::read(from_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::uint64_t xid_ = 0;
    std::string pending_;
};

}  // namespace plovin::testing
