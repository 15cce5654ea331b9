// Where a stand-in program lies and how it reads its files (header only, so
// every stand-in can use it whatever it links).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace plovin::devkit {

// The running program's own image; empty when it cannot be read.
inline std::filesystem::path own_image() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe;
}

// The folder of the running program (its records and scripts lie beside it);
// the working folder when the image cannot be read.
inline std::filesystem::path own_folder() {
    auto exe = own_image();
    return exe.empty() ? std::filesystem::current_path() : exe.parent_path();
}

// A whole file's bytes; empty when it cannot be read.
inline std::string read_whole_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Strict mode, the default: a stand-in sends its peer only what that peer's
// description promises of the real program (no extra members, no values
// the program may not count on). PLOVIN_STANDIN_MODE=full lets it send the
// richer messages as well, which the program must ignore.
inline bool standin_strict() {
    const char* mode = std::getenv("PLOVIN_STANDIN_MODE");
    return mode == nullptr || std::string(mode) != "full";
}

}  // namespace plovin::devkit
