// Writing a whole file so that readers see the old or the new contents,
// never a part: a temporary file in the same folder, flushed to disk, then
// renamed over the target. The temporary file is named
// `<name>.tmp-<pid>-<n>`, so a later run can tell whose it is.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace plovin::platform {

// Replaces `path` with `bytes`. The folder must exist. `mode` is the new
// file's permission bits (less the umask). Fails with "<path>: <reason>"
// and leaves no temporary file behind.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                       unsigned mode = 0666);

// Removes the regular files of this user in `folder` whose name `stale`
// accepts; the paths removed.
std::vector<std::filesystem::path> remove_stale_files(const std::filesystem::path& folder,
                                                     const std::function<bool(const std::string& name)>& stale);

// Removes the temporary files that write_file_atomically left beside
// `target` in runs that were killed before the rename (`<name>.tmp-PID-N`,
// regular files only): those whose process is gone or runs another program.
// A live process of this program keeps its own. The paths removed.
std::vector<std::filesystem::path> remove_stale_temporary_files(const std::filesystem::path& target);

}  // namespace plovin::platform
