// The stand-in plugin process of devkit/plugins/fake_process and its report.
#pragma once

#include "support/scratch_dir.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace plovin::testing {

// Built as "PlovinCore.exe". Only the test that ends processes by that name
// starts it, so that it cannot end another test's helper.
inline std::string fake_process_path() { return PLOVIN_BUILD_DIR "/devkit/plugins/fake_process/PlovinCore.exe"; }

// The same program under a name of its own, for every other test.
inline std::string fake_helper_path() { return PLOVIN_BUILD_DIR "/devkit/plugins/fake_process/fake_helper"; }

// What the stand-in wrote with --report=FILE.
struct FakeReport {
    std::multimap<std::string, std::string> facts;

    std::string one(const std::string& key) const {
        auto it = facts.find(key);
        return it == facts.end() ? std::string() : it->second;
    }
    std::vector<std::string> all(const std::string& key) const {
        std::vector<std::string> out;
        auto [a, b] = facts.equal_range(key);
        for (auto it = a; it != b; ++it) out.push_back(it->second);
        return out;
    }
};

// Waits (up to 30 s) for the report file to appear, then reads it.
inline std::optional<FakeReport> await_report(const std::filesystem::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(file)) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FakeReport report;
    std::istringstream in(slurp(file));
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) report.facts.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return report;
}

}  // namespace plovin::testing
