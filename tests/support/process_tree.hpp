// The processes below one process, read from /proc: names, parents and
// memory sizes, for end-to-end tests and benchmarks.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace plovin::testing {

// The sum of the smaps_rollup fields `keys` ("Pss:", ...) of one process in
// kB, 0 when it is gone.
inline long smaps_rollup_kb(pid_t pid, const std::vector<std::string>& keys) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long sum = 0;
    while (in >> key) {
        if (std::ranges::find(keys, key) != keys.end()) {
            long value = 0;
            in >> value;
            sum += value;
        }
        std::string rest;
        std::getline(in, rest);
    }
    return sum;
}

// Proportional set size of one process in kB.
inline long pss_kb(pid_t pid) { return smaps_rollup_kb(pid, {"Pss:"}); }

// Memory of one process that no other process maps, in kB.
inline long private_kb(pid_t pid) { return smaps_rollup_kb(pid, {"Private_Clean:", "Private_Dirty:"}); }

inline std::string process_name(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Names are cut to 15 characters: "WebKitWebProces", "WebKitNetworkPr".
inline bool is_web_process(const std::string& name) { return name.starts_with("WebKitWebProc"); }
inline bool is_network_process(const std::string& name) { return name.starts_with("WebKitNetwork"); }

inline pid_t parent_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    char state = 0;
    int ppid = -1;
    std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid);
    return ppid;
}

// Every process below `root`, at any depth.
inline std::vector<pid_t> descendants(pid_t root) {
    std::map<pid_t, pid_t> parents;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
        const pid_t pid = std::stoi(name);
        parents[pid] = parent_of(pid);
    }
    std::vector<pid_t> out;
    std::vector<pid_t> frontier{root};
    while (!frontier.empty()) {
        const pid_t p = frontier.back();
        frontier.pop_back();
        for (const auto& [pid, parent] : parents) {
            if (parent == p) {
                out.push_back(pid);
                frontier.push_back(pid);
            }
        }
    }
    return out;
}

// How many of the processes below `root` carry a name `is` accepts.
template <class Is>
int count_below(pid_t root, Is is) {
    int n = 0;
    for (pid_t p : descendants(root))
        if (is(process_name(p))) ++n;
    return n;
}

// Makes this process the one that inherits the orphans of the processes it
// starts, so that it can wait for them: the web engine's processes of a
// program that ended go on for a while, tearing down.
inline void adopt_orphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

// Waits up to `timeout` for the web engine's processes this process adopted
// (see adopt_orphans) to end, and ends those still there, so that the next
// measurement meets none of them.
inline void reap_adopted_web_processes(std::chrono::milliseconds timeout) {
    const pid_t self = ::getpid();
    auto adopted = [self] {
        std::vector<pid_t> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string name = e.path().filename().string();
            if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
            const pid_t pid = std::stoi(name);
            if (parent_of(pid) == self && process_name(pid).starts_with("WebKit")) out.push_back(pid);
        }
        return out;
    };
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::vector<pid_t> left;
        for (pid_t pid : adopted())
            if (::waitpid(pid, nullptr, WNOHANG) != pid) left.push_back(pid);
        if (left.empty()) return;
        if (std::chrono::steady_clock::now() >= deadline) {
            for (pid_t pid : left) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace plovin::testing
