#include "tools/zip.hpp"

#include "platform/locale.hpp"
#include "tools/path.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

namespace plovin::tools {
namespace fs = std::filesystem;
namespace {

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

bool is_drive(std::string_view part) {
    return part.size() >= 2 && part[1] == ':' &&
           ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

// A zip holding no entry is only its end record; the reader refuses those.
bool is_empty_zip(const std::string& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec || size < 22 || size > 22 + 0xFFFF) return false;
    std::ifstream in(path, std::ios::binary);
    std::string head(22, '\0');
    if (!in.read(head.data(), 22)) return false;
    auto u16 = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(head[at])) |
               static_cast<unsigned>(static_cast<unsigned char>(head[at + 1])) << 8;
    };
    return head.starts_with("PK\x05\x06") && u16(8) == 0 && u16(10) == 0 && size == 22 + u16(20);
}

// True when a folder between `root` and `path` (`path` included when
// `with_last`) is a symlink.
bool symlink_below(const fs::path& root, const fs::path& rel, bool with_last) {
    fs::path at = root;
    std::vector<fs::path> parts(rel.begin(), rel.end());
    if (!with_last && !parts.empty()) parts.pop_back();
    for (const auto& part : parts) {
        at /= part;
        std::error_code ec;
        const auto st = fs::symlink_status(at, ec);
        if (ec || !fs::exists(st)) return false;
        if (fs::is_symlink(st)) return true;
    }
    return false;
}

bool make_folder(const fs::path& root, const fs::path& rel, bool with_last) {
    const fs::path folder = with_last ? root / rel : (root / rel).parent_path();
    if (symlink_below(root, rel, with_last)) {
        print_tool_line("创建路径失败: ", folder.string());
        return false;
    }
    if (path_exists(folder)) return true;
    if (!ensure_dir(folder.string())) {
        print_tool_line("创建路径失败: ", folder.string());
        return false;
    }
    return true;
}

}  // namespace

std::string zip_entry_output_name(std::string_view stored_name) {
    stored_name = stored_name.substr(0, stored_name.find('\0'));
    std::string out;
    std::size_t start = 0;
    bool first = true;
    for (std::size_t i = 0; i <= stored_name.size(); ++i) {
        if (i < stored_name.size() && stored_name[i] != '/' && stored_name[i] != '\\') continue;
        std::string_view part = stored_name.substr(start, i - start);
        start = i + 1;
        if (first && is_drive(part)) part.remove_prefix(2);
        first = false;
        if (part.empty() || part == "." || part == "..") continue;
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

bool unzip_to_dir(const std::string& archive_path, const std::optional<std::string>& target_dir,
                  const UnzipLimits& limits) {
    fs::path target = target_dir ? fs::path(*target_dir) : fs::path(archive_path).parent_path();
    if (target.empty()) target = ".";

    // Entry names reach us through the locale; make it UTF-8 for this thread.
    platform::ScopedUtf8Locale utf8;
    ArchivePtr a(archive_read_new());
    archive_read_support_format_zip_seekable(a.get());
    archive_read_set_format_option(a.get(), "zip", "hdrcharset", "CP437");
    if (archive_read_open_filename(a.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
        if (is_empty_zip(archive_path)) return true;
        print_tool_line("zip文件解析失败: ", archive_path);
        return false;
    }

    std::uint64_t written = 0;
    for (std::size_t entries = 0;; ++entries) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) return true;
        const char* name = r >= ARCHIVE_WARN ? archive_entry_pathname_utf8(entry) : nullptr;
        const auto type = name ? archive_entry_filetype(entry) : 0;
        if (!name || archive_entry_is_encrypted(entry) || entries >= limits.max_entries ||
            (type != AE_IFREG && type != AE_IFDIR)) {
            print_tool_line("zip文件读取失败: ", archive_path);
            return false;
        }
        const std::string_view stored = name;
        const fs::path rel = zip_entry_output_name(stored);
        const fs::path out = rel.empty() ? target : target / rel;

        if (stored.ends_with('/')) {
            if (!make_folder(target, rel, true)) return false;
            continue;
        }
        if (!make_folder(target, rel, false)) return false;

        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(out, ec))) fs::remove(out, ec);
        std::ofstream file(out, std::ios::binary | std::ios::trunc);
        if (!file) {
            print_tool_line("创建文件失败: ", out.string());
            return false;
        }
        // The reader hands out whatever the compressed data expands to: the
        // entry's declared size and what is left of the total bound it.
        std::uint64_t allowed = limits.max_total_bytes - written;
        if (archive_entry_size_is_set(entry))
            allowed = std::min(allowed, static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0)));
        std::uint64_t entry_bytes = 0;
        for (;;) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            const int d = archive_read_data_block(a.get(), &block, &size, &offset);
            if (d == ARCHIVE_EOF) break;
            const bool within = size <= allowed - entry_bytes;
            if ((d == ARCHIVE_OK || d == ARCHIVE_WARN) && within) {
                file.write(static_cast<const char*>(block), static_cast<std::streamsize>(size));
                entry_bytes += size;
            }
            if (d != ARCHIVE_OK || !within || !file) {
                print_tool_line("写入文件失败: ", out.string());
                return false;
            }
        }
        written += entry_bytes;
        file.close();
        if (!file) {
            print_tool_line("写入文件失败: ", out.string());
            return false;
        }
        // Unpacked programs must stay startable.
        if (archive_entry_perm(entry) & 0111)
            fs::permissions(out, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                            fs::perm_options::add, ec);
    }
}

}  // namespace plovin::tools
