/*
 * Builds one filesystem object at a time in a fresh scratch directory, passes its path to
 * `read_regular_file`, and checks either the exact bytes or the kind of failure. The table-driven
 * test covers what counts as a regular file, including objects on which a careless open or read
 * would hang. The other tests need state outside a table row: a file without permissions, and a
 * second descriptor that holds a lock.
 */
#include "platform/file_read.hpp"

#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>

namespace plovin::platform {
namespace {

namespace fs = std::filesystem;
using plovin::testing::ScratchDir;
using plovin::testing::spit;

TEST(ReadRegularFile, OnlyRegularFilesAreReadAndNothingBlocks) {
    struct Case {
        const char* name;
        std::function<fs::path(const ScratchDir&)> make;
        std::optional<std::string> bytes;  // nullopt: refused
        // Compared only when `bytes` is nullopt, so rows that succeed leave it at its default.
        FileReadFailure failure = FileReadFailure::unreadable;
    };
    // The explicit length keeps the embedded zero byte: a, NUL, b, CR, LF and 0xFF make 6. Built
    // from the bare literal, the string would end after "a", and neither truncation nor newline
    // translation would be noticed.
    const std::string binary("a\0b\r\n\xFF", 6);
    const Case cases[] = {
        {"regular file", [&](const ScratchDir& d) { spit(d.path() / "f", binary); return d.path() / "f"; }, binary},
        {"empty file", [](const ScratchDir& d) { spit(d.path() / "f", ""); return d.path() / "f"; }, ""},
        {"link to a regular file",
         [&](const ScratchDir& d) {
             spit(d.path() / "f", binary);
             // The target is relative, so it resolves against the folder that holds the link and
             // not against the working directory of the test.
             fs::create_symlink("f", d.path() / "l");
             return d.path() / "l";
         },
         binary},
        {"missing", [](const ScratchDir& d) { return d.path() / "none"; }, std::nullopt, FileReadFailure::missing},
        {"dangling link",
         [](const ScratchDir& d) {
             // The link itself exists, so the expected failure is `not_regular`; `missing` is kept
             // for a path with nothing at it.
             fs::create_symlink("none", d.path() / "l");
             return d.path() / "l";
         },
         std::nullopt, FileReadFailure::not_regular},
        {"folder",
         [](const ScratchDir& d) {
             fs::create_directory(d.path() / "dir");
             return d.path() / "dir";
         },
         std::nullopt, FileReadFailure::not_regular},
        {"fifo without a writer",
         [](const ScratchDir& d) {
             // A blocking open of a fifo for reading waits until some writer opens it. None ever
             // does here, so such an open would hang the test instead of failing it.
             EXPECT_EQ(::mkfifo((d.path() / "p").c_str(), 0600), 0);
             return d.path() / "p";
         },
         std::nullopt, FileReadFailure::not_regular},
        {"link to a fifo",
         [](const ScratchDir& d) {
             EXPECT_EQ(::mkfifo((d.path() / "p").c_str(), 0600), 0);
             fs::create_symlink("p", d.path() / "l");
             return d.path() / "l";
         },
         std::nullopt, FileReadFailure::not_regular},
        {"device", [](const ScratchDir&) { return fs::path("/dev/zero"); }, std::nullopt,
         FileReadFailure::not_regular},
        {"socket",
         [](const ScratchDir& d) {
             const auto p = d.path() / "s";
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             std::strncpy(addr.sun_path, p.c_str(), sizeof(addr.sun_path) - 1);
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             // Binding creates the socket's entry in the folder, and closing the descriptor does
             // not remove it, so the path still names a socket when it is read.
             EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
             ::close(fd);
             return p;
         },
         std::nullopt, FileReadFailure::not_regular},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder per case, because the rows reuse the names f, l and p, and making a link or
        // fifo over an existing name fails.
        ScratchDir dir;
        const auto path = c.make(dir);
        const auto read = read_regular_file(path);
        // Tests whether a value is present, not its length: the empty file holds "" and so still
        // takes the success branch.
        if (c.bytes) {
            ASSERT_TRUE(read) << read.error().text;
            EXPECT_EQ(*read, *c.bytes);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().failure, c.failure);
            EXPECT_NE(read.error().text.find(path.string()), std::string::npos) << read.error().text;
        }
    }
}

TEST(ReadRegularFile, UnreadableFileIsReportedAsSuch) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    ScratchDir dir;
    spit(dir.path() / "f", "x");
    fs::permissions(dir.path() / "f", fs::perms::none);
    const auto read = read_regular_file(dir.path() / "f");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().failure, FileReadFailure::unreadable);
}

TEST(ReadRegularFile, SharedLockIsRefusedWhileAnotherHoldsTheFileForWriting) {
    ScratchDir dir;
    const auto path = dir.path() / "f";
    spit(path, "x");
    const int writer = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // A flock lock belongs to the open file description, so this one conflicts with a lock
    // requested through a separate open of the file, even within one process.
    ASSERT_EQ(::flock(writer, LOCK_EX), 0);
    const auto locked = read_regular_file(path, {.shared_lock = true});
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().failure, FileReadFailure::locked);
    EXPECT_EQ(read_regular_file(path).value_or(""), "x") << "a plain read takes no lock";
    // Another reader's shared lock does not keep it out.
    ASSERT_EQ(::flock(writer, LOCK_SH), 0);
    EXPECT_EQ(read_regular_file(path, {.shared_lock = true}).value_or(""), "x");
    ::close(writer);
}

}  // namespace
}  // namespace plovin::platform
