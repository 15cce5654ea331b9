// The stand-in cloud-save installer and plugin of devkit/plugins/cloud_save
// for tests: where the build puts them, names of a test's own, their knobs
// and records.
#pragma once

#include "platform/pipe.hpp"
#include "services/bridge/pipe.hpp"
#include "support/scratch_dir.hpp"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace plovin::testing {

inline std::filesystem::path standin_cloud_save_setup() {
    return PLOVIN_BUILD_DIR "/devkit/plugins/cloud_save/cloud_save_setup.exe";
}
inline std::filesystem::path standin_cloud_save_package() {
    return PLOVIN_BUILD_DIR "/devkit/service/packages/plugins/cloud_save/cloud_save_setup.exe";
}

// A plugin image name of this test process alone, so that ending plugins by
// name never reaches another test's processes.
inline std::string unique_cloud_save_name(const std::string& tag) {
    return "PL_cloudSaveEx-" + tag + "-" + std::to_string(::getpid()) + ".exe";
}

inline void write_cloud_save_knobs(const std::filesystem::path& folder, const nlohmann::ordered_json& knobs) {
    spit(folder / "standin.json", knobs.dump());
}

inline std::vector<nlohmann::ordered_json> jsonl(const std::filesystem::path& file) {
    std::vector<nlohmann::ordered_json> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        auto j = nlohmann::ordered_json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
}

// Events of the stand-ins working in `folder`, oldest first.
inline std::vector<nlohmann::ordered_json> cloud_save_record(const std::filesystem::path& folder) {
    return jsonl(folder / "standin_record.jsonl");
}
inline std::vector<nlohmann::ordered_json> cloud_save_events(const std::filesystem::path& folder, const std::string& event) {
    std::vector<nlohmann::ordered_json> out;
    for (auto& e : cloud_save_record(folder))
        if (e.value("event", std::string()) == event) out.push_back(std::move(e));
    return out;
}
// The request texts the plugin in `folder` received, in order.
inline std::vector<std::string> cloud_save_requests(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    for (const auto& r : jsonl(folder / "standin_requests.jsonl")) out.push_back(r.value("text", std::string()));
    return out;
}

inline bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Ends every plugin that recorded its start in `folder` and waits until
// none serves the request pipe any more.
inline void end_cloud_save_plugins(const std::filesystem::path& folder) {
    for (const auto& e : cloud_save_events(folder, "start")) {
        const int pid = e.value("pid", 0);
        if (pid > 0) ::kill(pid, SIGKILL);
    }
    wait_for([] { return !platform::pipe_is_served(services::bridge::cloud_save_request_pipe_name); });
}

}  // namespace plovin::testing
