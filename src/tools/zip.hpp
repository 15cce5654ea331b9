// Zip extraction for plugin packages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plovin::tools {

// An entry name as a path relative to the target folder: "/" and "\" both
// separate; root, drive prefix, "." and ".." steps are dropped, so the
// result never leads outside. Components are joined with "/".
std::string zip_entry_output_name(std::string_view stored_name);

// What one extraction may write. The defaults lie far above the largest
// plugin package.
struct UnzipLimits {
    std::uint64_t max_total_bytes = std::uint64_t{2} << 30;  // over all entries
    std::size_t max_entries = 100000;                        // folders included
};

// Extracts every entry of the archive into `target_dir` (default: the
// archive's own folder), in archive order, stopping at the first failing
// entry. An entry over `limits.max_entries`, or one that is neither a file
// nor a folder (a symlink), fails as unreadable; an entry that yields more
// bytes than it declares, or more than is left of `limits.max_total_bytes`,
// fails as unwritable (its partly written file stays). Stored, deflate, bzip2 and Zstandard entries are read, each checked
// against its CRC-32; entries that need a password fail. Names are UTF-8
// when the entry says so, code page 437 otherwise. Existing files are
// replaced; a symlink in the way is replaced, never written through, and a
// symlinked folder below the target stops the extraction. Files whose entry
// carries an execute bit stay executable. Failures print one of
// "zip文件解析失败: ", "zip文件读取失败: " (with the archive path),
// "获取输出路径失败: ", "创建路径失败: ", "创建文件失败: ", "写入文件失败: "
// (with the output path) and yield false.
bool unzip_to_dir(const std::string& archive_path, const std::optional<std::string>& target_dir = std::nullopt,
                  const UnzipLimits& limits = {});

}  // namespace plovin::tools
