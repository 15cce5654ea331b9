// Runs the real `plovin` program for end-to-end tests and benchmarks, inside
// a temporary folder that holds every folder it writes to (application data
// with a config.ini, logs, pipes, registry, runtime, XDG folders).
//
//   PlovinRunOptions o; o.hosts = service->host(); o.ca_file = service->ca_file();
//   plovin::testing::PlovinRun run(o);
//   run.start();
//   run.wait_for_log("main window open success");
//   run.terminate();
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace plovin::testing {

inline constexpr const char* kAppIdentifier = "com.plovin.client";

struct PlovinRunOptions {
    // Written as all five [static] hosts of config.ini; empty = no config.ini.
    std::string hosts;
    // [static] keys written after (and over) `hosts`, in key order; an empty
    // value is written as an empty key. Without `hosts` only these are written.
    std::map<std::string, std::string> static_keys;
    // The application-data root (PLOVIN_APPDATA), relative to dir().
    std::filesystem::path appdata = "appdata";
    std::filesystem::path ca_file;
    std::string shell = "gtk";
    std::map<std::string, std::string> extra_env;
    // The program's working folder; empty: dir(); a relative path lies in dir().
    std::filesystem::path working_dir;
    // Where the log files are looked for, relative to dir(); empty: "logs" (PLOVIN_LOG_DIR).
    std::filesystem::path log_dir;
    // The program's descriptor limit (soft and hard), set as it starts; 0: inherited.
    rlim_t descriptor_limit = 0;
    // A program that starts plovin by exec, with its arguments (setpriv …).
    std::vector<std::string> launcher;
    // The folder the run's own folder is made in; empty: the temporary folder.
    std::filesystem::path parent;
};

class PlovinRun {
public:
    static std::string program() { return PLOVIN_BUILD_DIR "/plovin"; }

    explicit PlovinRun(PlovinRunOptions options) : options_(std::move(options)) {
        const auto parent = options_.parent.empty() ? std::filesystem::temp_directory_path() : options_.parent;
        std::string pattern = (parent / "plovin-run-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
        for (const char* sub : {"localappdata", "logs", "run", "pipe", "registry", "xdg-config", "xdg-data"})
            std::filesystem::create_directories(dir_ / sub);
        std::filesystem::create_directories(dir_ / options_.appdata);
        std::map<std::string, std::string> keys;
        if (!options_.hosts.empty())
            for (const char* key : {"web_host", "api_host", "page_host", "msgpipe_host", "paysuccess_host"})
                keys[key] = options_.hosts;
        for (const auto& [key, value] : options_.static_keys) keys[key] = value;
        if (!keys.empty()) {
            const auto config = config_dir();
            std::filesystem::create_directories(config);
            std::ofstream ini(config / "config.ini", std::ios::binary);
            ini << "[static]\r\n";
            for (const auto& [key, value] : keys) ini << key << "=" << value << "\r\n";
        }
    }
    ~PlovinRun() {
        terminate();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    PlovinRun(const PlovinRun&) = delete;
    PlovinRun& operator=(const PlovinRun&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path app_data_dir() const { return dir_ / options_.appdata / kAppIdentifier; }
    std::filesystem::path config_dir() const { return app_data_dir() / "config"; }
    pid_t pid() const { return pid_; }

    // The program's environment: this process's, every folder setting
    // inside dir(), then the options' own.
    std::map<std::string, std::string> environment() const {
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string kv = *e;
            const auto eq = kv.find('=');
            if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        env["PLOVIN_APPDATA"] = (dir_ / options_.appdata).string();
        env["PLOVIN_LOCALAPPDATA"] = (dir_ / "localappdata").string();
        env["PLOVIN_LOG_DIR"] = (dir_ / "logs").string();
        env["PLOVIN_RUNTIME_DIR"] = (dir_ / "run").string();
        env["PLOVIN_PIPE_DIR"] = (dir_ / "pipe").string();
        env["PLOVIN_REGISTRY_DIR"] = (dir_ / "registry").string();
        env["PLOVIN_REBOOT_COMMAND"] = "true";
        env["XDG_CONFIG_HOME"] = (dir_ / "xdg-config").string();
        env["XDG_DATA_HOME"] = (dir_ / "xdg-data").string();
        // The web view's disk cache too: runs at once must not share it.
        env["XDG_CACHE_HOME"] = (dir_ / "xdg-cache").string();
        // No session bus unless a test gives one: the bus the toolkit would
        // start on the display (with its accessibility bus) is shared by every
        // run on that display.
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir_ / "no-bus").string();
        env["PLOVIN_SHELL"] = options_.shell;
        if (!options_.ca_file.empty()) env["PLOVIN_CA_FILE"] = options_.ca_file.string();
        for (const auto& [k, v] : options_.extra_env) env[k] = v;
        return env;
    }

    // Starts plovin with its working folder and every folder setting inside dir().
    bool start() {
        pid_ = spawn(dir_ / "plovin.out");
        return pid_ > 0;
    }

    // Starts the program once more with the same folders and environment
    // (a second start); its output goes to `output`. Its pid, or -1. The
    // caller waits for it.
    pid_t start_again(const std::filesystem::path& output) { return spawn(output); }

    // Everything the program logged so far (all daily files, in name order).
    std::string log_text() const {
        std::vector<std::filesystem::path> files;
        std::error_code ec;
        const auto folder = dir_ / (options_.log_dir.empty() ? "logs" : options_.log_dir);
        for (const auto& e : std::filesystem::directory_iterator(folder, ec))
            if (e.path().filename().string().rfind("tracing.log", 0) == 0) files.push_back(e.path());
        std::sort(files.begin(), files.end());
        std::string text;
        for (const auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            std::stringstream s;
            s << in.rdbuf();
            text += s.str();
        }
        return text;
    }
    std::string output() const {
        std::ifstream in(dir_ / "plovin.out", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Waits for `text` in the log; false at the deadline or when the program ended first.
    bool wait_for_log(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (log_text().find(text) != std::string::npos) return true;
            if (!running()) return log_text().find(text) != std::string::npos;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exit_status_ = status;
            pid_ = -1;
            return false;
        }
        return true;
    }

    // Waits for the exit; the exit code, or nullopt at the deadline or after a signal.
    std::optional<int> wait_exit(std::chrono::seconds timeout = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (running()) {
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (exit_status_ && WIFEXITED(*exit_status_)) return WEXITSTATUS(*exit_status_);
        return std::nullopt;
    }

    // Ends the program: SIGTERM, then SIGKILL after 10 s.
    void terminate() {
        if (!running()) return;
        ::kill(pid_, SIGTERM);
        if (wait_exit(std::chrono::seconds(10))) return;
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            exit_status_ = status;
            pid_ = -1;
        }
    }

private:
    // Starts the program with environment() (and the options' launcher and
    // descriptor limit), its output going to `out`. Its pid, or -1.
    pid_t spawn(const std::filesystem::path& out) {
        std::vector<std::string> env_text;
        for (const auto& [k, v] : environment()) env_text.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : env_text) envp.push_back(s.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::filesystem::path cwd = dir_ / options_.working_dir;
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> args = options_.launcher;
        args.push_back(program());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return -1;
        if (options_.descriptor_limit != 0) {
            const rlimit limit{options_.descriptor_limit, options_.descriptor_limit};
            if (::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) != 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                return -1;
            }
        }
        return pid;
    }

    PlovinRunOptions options_;
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::optional<int> exit_status_;
};

}  // namespace plovin::testing
