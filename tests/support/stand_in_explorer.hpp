// A stand-in for the desktop's default handler (PLOVIN_EXPLORER): a script
// that appends one line per start, "<argument count> <first argument>", to
// a file, so tests see every link that was handed over and how.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace plovin::testing {

class StandInExplorer {
public:
    // Writes the script into `folder` (which must exist).
    explicit StandInExplorer(const std::filesystem::path& folder)
        : program_(folder / "stand-in explorer"), record_(folder / "opened.txt") {
        std::ofstream(program_) << "#!/bin/sh\nprintf '%s %s\\n' \"$#\" \"$1\" >> '" << record_.string() << "'\n";
        std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
    }

    const std::filesystem::path& program() const { return program_; }

    // Every start so far, in the order the starts wrote them.
    std::vector<std::string> opened() const {
        std::vector<std::string> out;
        std::ifstream in(record_);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    // Waits until `count` starts are recorded; false at the deadline.
    bool wait_for(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(60)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (opened().size() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    std::filesystem::path program_;
    std::filesystem::path record_;
};

}  // namespace plovin::testing
