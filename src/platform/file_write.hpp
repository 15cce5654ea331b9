// Writing a whole file so that readers see the old or the new contents,
// never a part: a temporary file in the same folder, flushed to disk, then
// renamed over the target.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace plovin::platform {

// Replaces `path` with `bytes`. The folder must exist. `mode` is the new
// file's permission bits (less the umask). Fails with "<path>: <reason>"
// and leaves no temporary file behind.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                       unsigned mode = 0666);

}  // namespace plovin::platform
