// Starts the stand-in product service (devkit/service's plovin_service) for
// a test: a free port, its own authority file and request log in a
// temporary folder, stopped (SIGTERM) and cleaned up by the destructor.
//
//   auto service = plovin::testing::StandInService::start();
//   ASSERT_TRUE(service) << service.error();
//   (*service)->host();        // "localhost:<port>"
//   (*service)->ca_file();     // point PLOVIN_CA_FILE here
//   (*service)->requests();    // the request log, one JSON object per request
//
//   // The default fixtures with a test's own files in front of them:
//   auto service = StandInService::start(StandInService::default_fixtures(), 0, overlay_dir);
#pragma once

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace plovin::testing {

class StandInService {
public:
    using Json = nlohmann::ordered_json;

    static std::string program() { return PLOVIN_BUILD_DIR "/devkit/service/plovin_service"; }
    static std::filesystem::path default_fixtures() { return PLOVIN_SOURCE_DIR "/devkit/service/fixtures"; }

    // Starts the service on a free port (or `port`) with `fixtures`, and
    // `overlay` (when given) looked in before them. Its certificate also
    // carries `names` (for clients that reach it through a proxy);
    // `extra_args` go to the service as they are (--page-host MODE).
    static std::expected<std::unique_ptr<StandInService>, std::string> start(
        const std::filesystem::path& fixtures = default_fixtures(), std::uint16_t port = 0,
        const std::filesystem::path& overlay = {}, const std::vector<std::string>& names = {},
        const std::vector<std::string>& extra_args = {}) {
        std::unique_ptr<StandInService> s(new StandInService());
        std::string pattern = (std::filesystem::temp_directory_path() / "plovin-service-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected("no temporary folder");
        s->dir_ = pattern;

        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected("no pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> args{program(),
                                      "--port", std::to_string(port),
                                      "--fixtures", fixtures.string(),
                                      "--ca-out", s->ca_file().string(),
                                      "--request-log", s->request_log().string()};
        if (!overlay.empty()) {
            args.push_back("--overlay");
            args.push_back(overlay.string());
        }
        for (const auto& name : names) {
            args.push_back("--name");
            args.push_back(name);
        }
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&s->pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        s->stdout_fd_ = out[0];
        if (rc != 0) {
            s->pid_ = -1;
            return std::unexpected("cannot start " + program());
        }

        // Wait (up to 30 s) for the "PORT <n>" line.
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (line.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::unexpected("service did not report its port");
            pollfd p{s->stdout_fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[64];
            const ssize_t n = ::read(s->stdout_fd_, buf, sizeof buf);
            if (n <= 0) return std::unexpected("service ended before listening");
            line.append(buf, static_cast<std::size_t>(n));
        }
        if (line.rfind("PORT ", 0) != 0) return std::unexpected("unexpected service output: " + line);
        s->port_ = static_cast<std::uint16_t>(std::stoul(line.substr(5)));
        return s;
    }

    ~StandInService() {
        stop();
        if (stdout_fd_ >= 0) ::close(stdout_fd_);
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    StandInService(const StandInService&) = delete;
    StandInService& operator=(const StandInService&) = delete;

    std::uint16_t port() const { return port_; }
    std::string host() const { return "localhost:" + std::to_string(port_); }
    std::string url(const std::string& target) const { return "https://" + host() + target; }
    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
    std::filesystem::path request_log() const { return dir_ / "requests.log"; }

    std::vector<Json> requests() const {
        std::vector<Json> out;
        std::ifstream in(request_log());
        for (std::string line; std::getline(in, line);) {
            auto j = Json::parse(line, nullptr, false);
            if (!j.is_discarded()) out.push_back(std::move(j));
        }
        return out;
    }

    // Waits (up to `timeout`) for a logged request that `match` accepts.
    std::optional<Json> wait_for_request(const std::function<bool(const Json&)>& match,
                                         std::chrono::seconds timeout = std::chrono::seconds(30)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (auto& r : requests())
                if (match(r)) return r;
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Sends SIGTERM and waits for the exit; returns the exit status (-1 when
    // it did not end normally or was already stopped).
    int stop() {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    StandInService() = default;
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    std::uint16_t port_ = 0;
};

// Makes a service started over `overlay` offer its `plugins/speed/<package>`
// (with its digest) as the accelerator's package.
inline void offer_speed_package(const std::filesystem::path& overlay, const std::string& package) {
    using Json = StandInService::Json;
    const auto record = overlay / "anon/cms/getModDataByModId/plovin_speed_plugins_detail.json";
    std::filesystem::create_directories(record.parent_path());
    const std::string path = "plugins/speed/" + package;
    std::ofstream(record, std::ios::binary)
        << Json{{"success", true},
                {"code", 0},
                {"result",
                 {{"datas", Json::array({Json{{"properties",
                                               {{"url", "https://localhost:{{PORT}}/" + path},
                                                {"md5", "{{MD5:" + path + "}}"}}}}})}}}}
               .dump();
}

}  // namespace plovin::testing
