// Starting the built program as a child process in a temporary folder, and
// talking to its test control socket.
#pragma once

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Declared here because the POSIX headers need not declare it.
extern char** environ;

namespace plovin::testing {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Polls `done` until it holds or `timeout` passes.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // The condition is tested before the deadline, so even a zero timeout gives it one chance. A
    // slow condition or the 20 ms pause can carry the call past the timeout.
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Owns the folder: it is made on construction and removed with its contents on destruction. The
// random number keeps runs with the same prefix apart.
struct TempFolder {
    std::filesystem::path path;
    explicit TempFolder(const std::string& prefix) {
        path = std::filesystem::temp_directory_path() / (prefix + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(path);
        ::chmod(path.c_str(), 0700);
    }
    ~TempFolder() {
        // With an error code remove_all reports failure without a filesystem exception, which must
        // not leave a destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// A file that cannot be opened gives an empty text, so callers can poll for one that is not there
// yet.
inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Everything the program printed or logged under `folder`.
inline std::string all_output(const std::filesystem::path& folder) {
    std::string text;
    std::error_code ec;
    // The error code keeps a missing folder from throwing; the loop then ends at once and the text
    // is empty.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // The prefix match also takes log files whose name goes on after tracing.log.
        if (it->is_regular_file() && (it->path().extension() == ".txt" || it->path().filename().string().starts_with("tracing.log")))
            text += read_text(it->path());
    }
    return text;
}

// The program's environment inside `home`: every folder setting points there.
inline std::map<std::string, std::string> program_env(const std::filesystem::path& home, const std::string& shell) {
    std::map<std::string, std::string> env;
    // The caller's environment is copied first, so the settings below replace inherited values.
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        // Split at the first equals sign, so A=b=c gives the name A and the value b=c.
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    const auto xdg = home / "xdg-runtime";
    // Made here and closed to other users before the program starts; the other folders are merely
    // named.
    std::filesystem::create_directories(xdg);
    ::chmod(xdg.c_str(), 0700);
    env["HOME"] = home.string();
    env["XDG_RUNTIME_DIR"] = xdg.string();
    env["XDG_DATA_HOME"] = (home / "data").string();
    env["XDG_CACHE_HOME"] = (home / "cache").string();
    env["XDG_CONFIG_HOME"] = (home / "config").string();
    env["TMPDIR"] = home.string();
    env["PLOVIN_RUNTIME_DIR"] = (home / "run").string();
    env["PLOVIN_LOG_DIR"] = (home / "logs").string();
    env["PLOVIN_SHELL"] = shell;
    // No session bus: nothing may start one outside the folder.
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home / "no-bus").string();
    env["NO_AT_BRIDGE"] = "1";
    return env;
}

// Owns one child process from spawn to reaping. status_ stays empty until the child has been
// reaped, and the other methods use it to tell whether pid_ still belongs to the child.
class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, const std::filesystem::path& cwd,
          const std::filesystem::path& output) {
        // The strings are complete before pointers into them are taken, since a growing vector
        // could move them, and they must live until posix_spawn returns. Both pointer lists end in
        // a null.
        std::vector<std::string> argv_s{program};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_s;
        for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // File actions run in the order they are added: the folder changes first, so a relative
        // output path resolves inside cwd.
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Copies descriptor 1 after it was opened, so both streams share one file offset and do
        // not overwrite each other.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        // A reaped pid may already belong to another process, so it is killed only while no status
        // is stored. The wait afterwards leaves no zombie.
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The exit code once the child has ended, within `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        wait_until(
            [this] {
                // A child can be reaped once only, so a later call answers from the stored status.
                if (status_) return true;
                int st = 0;
                // Death by a signal is told as 128 plus its number, as shells do: SIGTERM, 15,
                // gives 143.
                if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status_.has_value();
            },
            timeout);
        // Empty when the time ran out; the child then goes on running.
        return status_;
    }
    void terminate() {
        // Only asks the child to end; wait still has to collect its status.
        if (pid_ > 0 && !status_) ::kill(pid_, SIGTERM);
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The gtk shell's test control socket (PLOVIN_TEST_CONTROL).
class Control {
public:
    bool connect(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
        return wait_until(
            [&] {
                boost::system::error_code ec;
                // A new socket for each try, replacing the one whose connect failed, as the
                // program may not be listening yet.
                socket_ = boost::asio::local::stream_protocol::socket(io_);
                socket_.connect(boost::asio::local::stream_protocol::endpoint(path.string()), ec);
                return !ec;
            },
            timeout);
    }
    // Sends one line and blocks for one line in return, so requests and answers pair up by order
    // alone.
    Json request(const Json& req) {
        boost::system::error_code ec;
        const std::string line = req.dump() + "\n";
        boost::asio::write(socket_, boost::asio::buffer(line), ec);
        // A transport error takes the form of a refused request, so callers need to check just
        // "ok".
        if (ec) return {{"ok", false}, {"error", ec.message()}};
        // May read beyond the newline; what follows stays in buffer_ for the next request.
        boost::asio::read_until(socket_, buffer_, '\n', ec);
        if (ec) return {{"ok", false}, {"error", ec.message()}};
        std::istream in(&buffer_);
        std::string answer;
        std::getline(in, answer);
        // With exceptions off, a malformed answer becomes a discarded value instead of a throw.
        return Json::parse(answer, nullptr, false);
    }
    Json eval(const std::string& window, const std::string& script) {
        return request({{"op", "eval"}, {"window", window}, {"script", script}});
    }
    // The value of `expression` as the page's JSON.stringify writes it, so
    // its objects keep their key order (the web view's own transfer of a
    // value to the program does not); null when there is no such text.
    Json eval_json(const std::string& window, const std::string& expression) {
        const Json answer = eval(window, "JSON.stringify(" + expression + ")");
        // The object check comes first because value() throws on anything else. An expression that
        // is undefined has no JSON text and ends here too.
        if (!answer.is_object() || answer.value("ok", false) != true || !answer["value"].is_string()) return nullptr;
        // The value is itself JSON text, so it is parsed a second time: the string "[1]" becomes
        // an array.
        return Json::parse(answer["value"].get<std::string>(), nullptr, false);
    }

private:
    // Declared before socket_, which is built on it and must be destroyed first.
    boost::asio::io_context io_;
    boost::asio::local::stream_protocol::socket socket_{io_};
    boost::asio::streambuf buffer_;
};

inline std::string plovin_binary() { return std::string(PLOVIN_BUILD_DIR) + "/plovin"; }

}  // namespace plovin::testing
