#include "platform/file_read.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plovin::platform {

namespace {

FileReadError failure(FileReadFailure kind, const std::filesystem::path& path, const std::string& reason) {
    return {kind, path.string() + ": " + reason};
}

FileReadError os_failure(const std::filesystem::path& path, int err) {
    const auto kind = err == ENOENT || err == ENOTDIR ? FileReadFailure::missing : FileReadFailure::unreadable;
    return failure(kind, path, std::strerror(err));
}

const char* kind_name(mode_t mode) {
    if (S_ISDIR(mode)) return "is a folder";
    if (S_ISFIFO(mode)) return "is a FIFO";
    if (S_ISSOCK(mode)) return "is a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device";
    return "is not a regular file";
}

}  // namespace

std::expected<std::string, FileReadError> read_regular_file(const std::filesystem::path& path,
                                                            FileReadOptions options) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        // A link whose target is gone is there, but names no file to read:
        // it must not count as missing (a missing file is made anew).
        struct stat link{};
        if (err == ENOENT && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            return std::unexpected(failure(FileReadFailure::not_regular, path, "is a dangling link"));
        return std::unexpected(os_failure(path, err));
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected(failure(FileReadFailure::not_regular, path, kind_name(st.st_mode)));

    // Non-blocking, so that a FIFO swapped in after the check cannot stall the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::unexpected(os_failure(path, errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, &st) != 0) return std::unexpected(os_failure(path, errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(failure(FileReadFailure::not_regular, path, kind_name(st.st_mode)));
    if (options.shared_lock) {
        int locked = 0;
        do {
            locked = ::flock(fd, LOCK_SH | LOCK_NB);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0 && errno == EWOULDBLOCK)
            return std::unexpected(failure(FileReadFailure::locked, path, "is locked by another process"));
        if (locked != 0) return std::unexpected(os_failure(path, errno));
    }

    std::string bytes;
    if (st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(os_failure(path, errno));
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

}  // namespace plovin::platform
