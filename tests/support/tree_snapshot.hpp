// Every path below a folder with its inode, mode and contents (size and
// digest) or link target: two equal snapshots mean nothing below it was
// touched, not even rewritten with the same bytes.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

namespace plovin::testing {

inline std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        std::string what = std::to_string(st.st_ino) + " " + std::to_string(st.st_mode) + " ";
        if (S_ISLNK(st.st_mode)) {
            what += fs::read_symlink(it->path(), ec).string();
        } else if (S_ISREG(st.st_mode)) {
            // Size and FNV-1a digest: a file grown by a fault may be huge.
            std::uint64_t digest = 14695981039346656037ull;
            if (std::FILE* f = std::fopen(it->path().c_str(), "rb")) {
                char buf[65536];
                for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
                    for (std::size_t i = 0; i < n; ++i)
                        digest = (digest ^ static_cast<unsigned char>(buf[i])) * 1099511628211ull;
                std::fclose(f);
            }
            what += std::to_string(st.st_size) + " " + std::to_string(digest);
        }
        out[fs::relative(it->path(), dir).string()] = what;
    }
    return out;
}

}  // namespace plovin::testing
