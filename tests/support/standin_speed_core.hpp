// The stand-in accelerator library of devkit/plugins/speed_core for tests:
// copies in a test's own folder (script and call record live beside each
// copy, and each copy is a module of its own), its script and its record.
#pragma once

#include "support/scratch_dir.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace plovin::testing {

// "full", or a variant lacking exports: "no_init", "no_speed_callback",
// "no_error_callback", "no_calls".
inline std::filesystem::path standin_speed_core_path(const std::string& variant = "full") {
    return std::filesystem::path(PLOVIN_BUILD_DIR "/devkit/plugins/speed_core") / variant / "SpeedCore.dll";
}

// The package the build makes from the full one, as the stand-in service serves it.
inline std::filesystem::path standin_speed_package() {
    return PLOVIN_BUILD_DIR "/devkit/service/packages/plugins/speed/speed_core.zip";
}

inline std::filesystem::path install_speed_core(const std::filesystem::path& folder, const std::string& variant = "full") {
    std::filesystem::create_directories(folder);
    const auto target = folder / "SpeedCore.dll";
    std::filesystem::copy_file(standin_speed_core_path(variant), target, std::filesystem::copy_options::overwrite_existing);
    return target;
}

inline void write_speed_script(const std::filesystem::path& folder, const nlohmann::ordered_json& script) {
    spit(folder / "standin_script.json", script.dump());
}

// Every call the library in `folder` recorded, oldest first.
inline std::vector<nlohmann::ordered_json> speed_calls(const std::filesystem::path& folder) {
    std::vector<nlohmann::ordered_json> out;
    std::ifstream in(folder / "standin_calls.jsonl");
    for (std::string line; std::getline(in, line);) {
        auto j = nlohmann::ordered_json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
}

// The exports called, in order; for SCAPI_CallService the service name.
inline std::vector<std::string> speed_call_names(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    for (const auto& c : speed_calls(folder)) {
        const std::string name = c.value("export", std::string());
        out.push_back(name == "SCAPI_CallService" ? c["args"][0].get<std::string>() : name);
    }
    return out;
}

// Whether a file of that path is mapped into this process.
inline bool library_mapped(const std::filesystem::path& file) {
    std::ifstream maps("/proc/self/maps");
    const std::string name = std::filesystem::weakly_canonical(file).string();
    for (std::string line; std::getline(maps, line);)
        if (line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0) return true;
    return false;
}

}  // namespace plovin::testing
