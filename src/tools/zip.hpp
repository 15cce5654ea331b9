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
// entry. An entry over `limits.max_entries` fails as unreadable; an entry
// that yields more bytes than it declares, or more than is left of
// `limits.max_total_bytes`, fails as unwritable. Stored, deflate, bzip2 and
// Zstandard entries are read, each checked against its CRC-32; entries that
// need a password fail. Names are UTF-8
// when the entry says so, code page 437 otherwise. Only files and folders
// are written: any other kind of entry (a symlink, a FIFO, a device) fails
// as unreadable. A file is written under a new name beside its output and
// renamed over it once complete, so whatever stood there (a file, a hard
// link to a file elsewhere, a symlink, a FIFO) is replaced, never written
// through, and an entry that fails leaves it as it was; a symlinked folder
// below the target stops the extraction. Files whose entry carries an
// execute bit stay executable. Failures print one of
// "zip文件解析失败: ", "zip文件读取失败: " (with the archive path),
// "获取输出路径失败: ", "创建路径失败: ", "创建文件失败: ", "写入文件失败: "
// (with the output path) and yield false.
bool unzip_to_dir(const std::string& archive_path, const std::optional<std::string>& target_dir = std::nullopt,
                  const UnzipLimits& limits = {});

}  // namespace plovin::tools
