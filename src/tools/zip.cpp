#include "tools/zip.hpp"

#include "platform/locale.hpp"
#include "tools/path.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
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

// What the central directory says of an entry that the reader does not
// pass on: whether it is anything but a file or a folder (the reader makes
// a FIFO a file), and its name to check that both speak of one entry.
struct DirectoryEntry {
    std::uint64_t offset = 0;  // of its local header
    std::string name;          // as stored
    bool plain_name = false;   // flagged UTF-8, or ASCII: the reader gives it as stored
    bool other_kind = false;   // a Unix mode of another kind than a file or a folder
};

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const unsigned char* p) { return le16(p) | static_cast<std::uint32_t>(le16(p + 2)) << 16; }
std::uint64_t le64(const unsigned char* p) { return le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32; }

bool read_at(std::ifstream& in, std::uint64_t at, std::size_t n, std::string& out) {
    out.assign(n, '\0');
    in.clear();
    in.seekg(static_cast<std::streamoff>(at));
    return in && in.read(out.data(), static_cast<std::streamsize>(n)) && in.gcount() == static_cast<std::streamsize>(n);
}

// The entries of the archive's central directory (zip64 included) in the
// order the reader hands them out: by local header offset, one per offset
// (one of another kind makes its offset so). At most `max_entries` + 1.
std::optional<std::vector<DirectoryEntry>> read_directory(const std::string& path, std::size_t max_entries) {
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (!in || ec || size < 22) return std::nullopt;
    // The end record, searched from the end (a comment may follow it).
    const std::uint64_t tail_size = std::min<std::uint64_t>(size, 22 + 0xFFFF);
    std::string tail;
    if (!read_at(in, size - tail_size, tail_size, tail)) return std::nullopt;
    const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
    std::optional<std::size_t> end;
    for (std::size_t i = tail_size - 22 + 1; i-- > 0;) {
        if (le32(t + i) == 0x06054b50) {
            end = i;
            break;
        }
    }
    if (!end) return std::nullopt;
    std::uint64_t count = le16(t + *end + 10);
    std::uint64_t dir_size = le32(t + *end + 12);
    std::uint64_t dir_offset = le32(t + *end + 16);
    if (count == 0xFFFF || dir_size == 0xFFFFFFFF || dir_offset == 0xFFFFFFFF) {
        const std::uint64_t end_at = size - tail_size + *end;
        std::string locator, record;
        if (end_at < 20 || !read_at(in, end_at - 20, 20, locator)) return std::nullopt;
        const auto* l = reinterpret_cast<const unsigned char*>(locator.data());
        if (le32(l) != 0x07064b50 || !read_at(in, le64(l + 8), 56, record)) return std::nullopt;
        const auto* r = reinterpret_cast<const unsigned char*>(record.data());
        if (le32(r) != 0x06064b50) return std::nullopt;
        count = le64(r + 32);
        dir_size = le64(r + 40);
        dir_offset = le64(r + 48);
    }
    if (dir_offset > size || dir_size > size - dir_offset) return std::nullopt;

    std::vector<DirectoryEntry> entries;
    std::string head, rest;
    std::uint64_t at = dir_offset;
    for (std::uint64_t n = 0; n < count && entries.size() <= max_entries; ++n) {
        if (at + 46 > dir_offset + dir_size || !read_at(in, at, 46, head)) return std::nullopt;
        const auto* h = reinterpret_cast<const unsigned char*>(head.data());
        if (le32(h) != 0x02014b50) return std::nullopt;
        const std::size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
        if (at + 46 + name_len + extra_len > dir_offset + dir_size || !read_at(in, at + 46, name_len + extra_len, rest))
            return std::nullopt;
        DirectoryEntry e;
        e.name = rest.substr(0, name_len);
        e.plain_name = (le16(h + 8) & 0x0800) != 0 ||
                       std::ranges::all_of(e.name, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        const std::uint32_t kind = le32(h + 38) >> 16 & 0170000;
        e.other_kind = h[5] == 3 && kind != 0 && kind != 0100000 && kind != 0040000;  // made on Unix
        e.offset = le32(h + 42);
        if (e.offset == 0xFFFFFFFF) {
            // The zip64 field: the sizes first where they are too large for their places.
            const auto* x = reinterpret_cast<const unsigned char*>(rest.data()) + name_len;
            for (std::size_t i = 0; i + 4 <= extra_len;) {
                const std::size_t len = le16(x + i + 2);
                if (i + 4 + len > extra_len) break;
                if (le16(x + i) == 0x0001) {
                    std::size_t skip = (le32(h + 24) == 0xFFFFFFFF ? 8 : 0) + (le32(h + 20) == 0xFFFFFFFF ? 8 : 0);
                    if (skip + 8 <= len) e.offset = le64(x + i + 4 + skip);
                    break;
                }
                i += 4 + len;
            }
        }
        entries.push_back(std::move(e));
        at += 46 + name_len + extra_len + comment_len;
    }
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
    std::vector<DirectoryEntry> unique;
    for (auto& e : entries) {
        if (!unique.empty() && unique.back().offset == e.offset) {
            unique.back().other_kind = unique.back().other_kind || e.other_kind;
        } else {
            unique.push_back(std::move(e));
        }
    }
    return unique;
}

// An entry's file, written under a fresh name beside its output and
// renamed over it once complete; removed when it is not.
struct NewFile {
    fs::path target;
    fs::path path;
    std::ofstream stream;

    // None when `out` is empty.
    explicit NewFile(fs::path out) : target(std::move(out)) {
        if (target.empty()) return;
        static std::atomic<std::uint64_t> counter{std::random_device{}()};
        // Made exclusively: a name taken (by anything, a symlink too) is passed over.
        for (int tries = 0; tries < 16 && path.empty(); ++tries) {
            fs::path candidate = target.parent_path() /
                                 fmt::format(".{}.{:x}.unzip", target.filename().string(), counter.fetch_add(1));
            std::FILE* f = std::fopen(candidate.c_str(), "wbx");
            if (!f) {
                if (errno != EEXIST) break;
                continue;
            }
            std::fclose(f);
            path = std::move(candidate);
        }
        if (!path.empty()) stream.open(path, std::ios::binary | std::ios::trunc);
    }
    ~NewFile() {
        if (path.empty()) return;
        stream.close();
        std::error_code ec;
        fs::remove(path, ec);
    }

    bool finish(bool executable) {
        stream.close();
        if (!stream) return false;
        std::error_code ec;
        if (executable)
            fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                            fs::perm_options::add, ec);
        fs::rename(path, target, ec);
        if (ec) return false;
        path.clear();
        return true;
    }
};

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
    const auto directory = read_directory(archive_path, limits.max_entries);
    if (!directory) {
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
        // Only files and folders: the directory knows what the reader passes over.
        const DirectoryEntry* listed = entries < directory->size() ? &(*directory)[entries] : nullptr;
        const bool other_kind =
            !listed || listed->other_kind ||
            (listed->plain_name && name && zip_entry_output_name(listed->name) != zip_entry_output_name(name));
        if (!name || archive_entry_is_encrypted(entry) || entries >= limits.max_entries ||
            (type != AE_IFREG && type != AE_IFDIR) || other_kind) {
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

        // A new file renamed over the old one: whatever stands at the output
        // (a hard link, a symlink, a FIFO) is replaced, never written through.
        std::error_code ec;
        const bool folder_in_the_way = fs::is_directory(fs::symlink_status(out, ec));
        NewFile file(folder_in_the_way ? fs::path() : out);
        if (folder_in_the_way || !file.stream.is_open()) {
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
                file.stream.write(static_cast<const char*>(block), static_cast<std::streamsize>(size));
                entry_bytes += size;
            }
            if (d != ARCHIVE_OK || !within || !file.stream) {
                print_tool_line("写入文件失败: ", out.string());
                return false;
            }
        }
        written += entry_bytes;
        // Unpacked programs must stay startable.
        if (!file.finish(archive_entry_perm(entry) & 0111)) {
            print_tool_line("写入文件失败: ", out.string());
            return false;
        }
    }
}

}  // namespace plovin::tools
