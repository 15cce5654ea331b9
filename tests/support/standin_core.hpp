// The stand-in trainer core of devkit/plugins/core for tests: copies of the
// program in a test's own folder (its script and record files live beside
// it), and its record.
#pragma once

#include "support/scratch_dir.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace plovin::testing {

inline std::filesystem::path standin_core_path() { return PLOVIN_BUILD_DIR "/devkit/plugins/core/PlovinCore.exe"; }

// The package the build makes from it, as the stand-in service serves it.
inline std::filesystem::path standin_core_package() {
    return PLOVIN_BUILD_DIR "/devkit/service/packages/plugins/xgq/xgq_core.zip";
}

// An image name of this test process alone, so that ending cores by name
// never reaches another test's processes.
inline std::string unique_core_name(const std::string& tag) {
    return "PlovinCore-" + tag + "-" + std::to_string(::getpid()) + ".exe";
}

// Copies the stand-in into `folder` under `name` (executable).
inline std::filesystem::path install_standin_core(const std::filesystem::path& folder, const std::string& name) {
    std::filesystem::create_directories(folder);
    const auto target = folder / name;
    std::filesystem::copy_file(standin_core_path(), target, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(target, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
    return target;
}

inline void write_core_script(const std::filesystem::path& folder, const nlohmann::ordered_json& script) {
    spit(folder / "core_script.json", script.dump());
}

// The events the core in `folder` recorded, oldest first.
inline std::vector<nlohmann::ordered_json> core_record(const std::filesystem::path& folder) {
    std::vector<nlohmann::ordered_json> out;
    std::ifstream in(folder / "core_record.jsonl");
    for (std::string line; std::getline(in, line);) {
        auto j = nlohmann::ordered_json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
}

// Waits (up to `limit`) until `count` recorded events satisfy `match`.
inline bool wait_core_record(const std::filesystem::path& folder,
                             const std::function<bool(const nlohmann::ordered_json&)>& match, std::size_t count = 1,
                             std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::size_t n = 0;
        for (const auto& e : core_record(folder))
            if (match(e)) ++n;
        if (n >= count) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

inline std::function<bool(const nlohmann::ordered_json&)> core_event(std::string name) {
    return [name](const nlohmann::ordered_json& e) { return e.value("event", std::string()) == name; };
}

// Pids of the cores that recorded their start in `folder`.
inline std::vector<int> core_pids(const std::filesystem::path& folder) {
    std::vector<int> out;
    for (const auto& e : core_record(folder))
        if (e.value("event", std::string()) == "start") out.push_back(e.value("pid", 0));
    return out;
}

}  // namespace plovin::testing
