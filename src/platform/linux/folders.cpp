#include "platform/folders.hpp"

#include <filesystem>
#include <system_error>

namespace plovin::platform {

std::expected<std::string, std::string> executable_path() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::unexpected(ec ? ec.message() : std::string("empty path"));
    return exe.string();
}

std::string executable_dir() {
    auto exe = executable_path();
    if (!exe) return {};
    return std::filesystem::path(*exe).parent_path().string();
}

}  // namespace plovin::platform
