// Reading a whole file that must be a regular file. The kind is checked
// before the file is opened and again on the open file, and the open never
// blocks: a folder, FIFO, socket or device in its place is refused at once.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace plovin::platform {

enum class FileReadFailure {
    missing,      // nothing at the path (a dangling link included)
    not_regular,  // a folder, FIFO, socket or device
    unreadable,   // the system refused the open or a read
    locked,       // another process holds the file locked for writing
};

struct FileReadError {
    FileReadFailure failure;
    std::string text;  // the path and the reason
};

struct FileReadOptions {
    // Read under a shared lock (flock), taken without waiting: a file that
    // another process holds locked for writing is `locked`.
    bool shared_lock = false;
};

// The bytes of the regular file at `path` (links are followed).
std::expected<std::string, FileReadError> read_regular_file(const std::filesystem::path& path,
                                                            FileReadOptions options = {});

}  // namespace plovin::platform
