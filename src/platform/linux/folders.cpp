#include "platform/folders.hpp"

#include <filesystem>
#include <system_error>

namespace plovin::platform {

std::string executable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe.parent_path().string();
}

}  // namespace plovin::platform
