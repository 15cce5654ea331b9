// A private D-Bus session bus with the stand-in notification server on it.
//
//   plovin::testing::NotifyBus bus(folder);          // dbus-daemon
//   auto notifyd = bus.start_notifyd({"--no-markup"}, script);
//   ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
//   ... raise notifications ...
//   notifyd->wait_for_lines(n);                       // its JSON lines
#pragma once

#include "main/child_process.hpp"

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plovin::testing {

// The stand-in server: every JSON line it wrote so far.
class StandInNotifyd {
public:
    // Starts the server at once, with its log, script and output files all in the folder; ready()
    // tells when it can be used.
    StandInNotifyd(const std::string& address, const std::filesystem::path& folder, std::vector<std::string> flags,
                   const std::optional<Json>& script)
        : log_(folder / ("notifyd-" + std::to_string(next_number()) + ".jsonl")) {
        std::vector<std::string> args{"--address", address, "--log", log_.string()};
        if (script) {
            // The script is handed over as a file named after the log, such as
            // notifyd-1.jsonl.script.json, so servers sharing a folder keep separate scripts.
            const auto file = log_.string() + ".script.json";
            std::ofstream(file) << script->dump();
            args.insert(args.end(), {"--script", file});
        }
        args.insert(args.end(), flags.begin(), flags.end());
        child_ = std::make_unique<Child>(PLOVIN_BUILD_DIR "/devkit/notifyd/plovin_notifyd", args, program_env(folder),
                                         folder, log_.string() + ".out");
    }
    // Asks the server to end with SIGTERM and gives it up to ten seconds.
    ~StandInNotifyd() {
        if (child_ && child_->started()) ::kill(child_->pid(), SIGTERM);
        if (child_) child_->wait(std::chrono::seconds(10));
    }

    // Reads the whole log anew on each call, and gives an empty list while the file does not exist
    // yet.
    std::vector<Json> lines() const {
        std::vector<Json> out;
        std::ifstream in(log_);
        std::string line;
        while (std::getline(in, line)) {
            // Parsing without exceptions lets a line the server is still writing be skipped; a
            // later call picks it up once it is complete.
            auto j = Json::parse(line, nullptr, false);
            if (!j.is_discarded()) out.push_back(std::move(j));
        }
        return out;
    }
    // The lines of one event kind ("Notify", "ActionInvoked", ...).
    std::vector<Json> events(const std::string& kind) const {
        std::vector<Json> out;
        for (auto& l : lines())
            if (l.value("event", "") == kind) out.push_back(l);
        return out;
    }
    // Counts events since the server started, not since this call: to wait for one more after two
    // Notify events, pass 3.
    bool wait_for_events(const std::string& kind, std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        return wait_until([&] { return events(kind).size() >= n; }, timeout);
    }
    // Blocks for up to 30 seconds until the log holds a "ready" event, and returns at once when it
    // is already there.
    bool ready() const { return wait_for_events("ready", 1); }

private:
    // Each server writes a log of its own, so that one's lines never count for another.
    static int next_number() {
        // Shared by all servers in the test process, so the first log is notifyd-1.jsonl and the
        // next notifyd-2.jsonl, even on different buses.
        static std::atomic<int> n = 0;
        return ++n;
    }

    static std::map<std::string, std::string> program_env(const std::filesystem::path& folder) {
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string kv(*e);
            // Splits at the first '=' only, so "A=b=c" becomes A with the value "b=c".
            auto eq = kv.find('=');
            if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        // HOME is replaced after the copy, so that the server's home is the test folder and not
        // the user's.
        env["HOME"] = folder.string();
        return env;
    }

    // Set before the constructor body runs, which builds the server's arguments and output path
    // from it.
    std::filesystem::path log_;
    std::unique_ptr<Child> child_;
};

// dbus-daemon with a session bus of its own on a socket in `folder`; no
// service is started on demand.
class NotifyBus {
public:
    // Writes a bus configuration, starts the daemon with it and waits until its socket accepts
    // connections. A failure is not thrown but shows as ready() being false.
    explicit NotifyBus(const std::filesystem::path& folder) : folder_(folder), socket_(folder / "bus") {
        const auto config = folder / "bus.conf";
        // The policy lets any client own any name, which the notification server needs to claim
        // its own; without a rule for it the daemon refuses name requests.
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig>\n  <type>session</type>\n  <listen>unix:path="
                              << socket_.string()
                              << "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
                                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                 "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n"
                                 "</busconfig>\n";
        // The daemon gets a small fixed environment rather than the test's own, so settings of the
        // user's session do not reach it.
        std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}, {"HOME", folder.string()}};
        // With --nofork the daemon stays the process that was started, so the pid signalled in
        // stop() is the daemon's.
        daemon_ = std::make_unique<Child>("/usr/bin/dbus-daemon",
                                          std::vector<std::string>{"--config-file=" + config.string(), "--nofork",
                                                                   "--nopidfile", "--nosyslog"},
                                          env, folder, folder / "dbus-daemon.out");
        // A started process is not enough, as the socket appears only after the daemon has read
        // its configuration; hence the repeated connection attempts, for up to 30 seconds.
        ready_ = daemon_->started() && wait_until([&] { return connectable(); }, std::chrono::seconds(30));
    }
    ~NotifyBus() { stop(); }

    bool ready() const { return ready_; }
    std::string address() const { return "unix:path=" + socket_.string(); }

    // Starts plovin_notifyd on this bus and waits until it owns its name.
    std::unique_ptr<StandInNotifyd> start_notifyd(std::vector<std::string> flags = {},
                                                  const std::optional<Json>& script = std::nullopt) {
        auto d = std::make_unique<StandInNotifyd>(address(), folder_, std::move(flags), script);
        // On null the server object goes out of scope here, which ends its process too.
        if (!d->ready()) return nullptr;
        return d;
    }

    // May be called early by a test that needs the bus gone; the reset below turns later calls,
    // including the destructor's, into no-ops.
    void stop() {
        if (!daemon_) return;
        if (daemon_->started()) ::kill(daemon_->pid(), SIGTERM);
        daemon_->wait(std::chrono::seconds(10));
        daemon_.reset();
    }

private:
    // Each probe uses a new socket and closes it again, so no connection to the bus is left
    // behind.
    bool connectable() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        // The zeroed address together with the copy limit of one less than the field keeps the
        // path null-terminated.
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, socket_.c_str(), sizeof(sa.sun_path) - 1);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
        ::close(fd);
        return ok;
    }

    std::filesystem::path folder_;
    std::filesystem::path socket_;
    std::unique_ptr<Child> daemon_;
    bool ready_ = false;
};

}  // namespace plovin::testing
