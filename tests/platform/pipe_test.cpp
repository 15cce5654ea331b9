/*
 * Tests named pipes that are Unix domain sockets in a private folder, with PipeServer at one end
 * and PipeClient at the other. Most tests create a server, send bytes from a queued client or a
 * writer thread, and read them back through accept_and_read on the test's own thread. Sockets and
 * locks made by hand put the folder into states such as a dead, unlocked, not yet listening or
 * full server. Failures are told apart by PipeErrorKind, and the two tests that involve another
 * user run only as root.
 */
#include "platform/pipe.hpp"

#include "support/pipe_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace plovin::platform {
namespace {

using plovin::testing::raw_connect;
using plovin::testing::raw_listen;
namespace devkit = plovin::devkit;
using plovin::testing::raw_message;

class PipeTest : public plovin::testing::PipeFolderTest {
protected:
    // Accepts one client on `server` and reads it to its end.
    std::expected<std::string, std::string> accept_and_read(PipeServer& server) {
        // The server goes in as a parameter and not as a capture, so the pointer is copied into
        // the coroutine frame and does not depend on the lambda object.
        auto r = runtime::block_on([](PipeServer* s) -> Async<std::expected<std::string, std::string>> {
            auto connection = co_await s->accept();
            if (!connection) co_return std::unexpected(connection.error().message);
            std::string out;
            // Smaller than the messages, so they must be put together from several reads: the 8
            // bytes of {"id":1} need at least three.
            char buf[3];
            for (;;) {
                auto n = co_await connection->read_some(buf);
                if (!n) co_return std::unexpected(n.error().message);
                // Zero bytes mean end of stream, so this returns only after the client has closed
                // its end.
                if (*n == 0) break;
                out.append(buf, *n);
            }
            co_return out;
        }(&server));
        // Two layers of failure: r itself fails when block_on does, and the value inside it
        // carries errors of accept or read.
        if (!r) return std::unexpected(r.error());
        return *r;
    }
};

TEST_F(PipeTest, ServesClientsOfThisUserInAPrivateFolder) {
    auto server = PipeServer::create(R"(\\.\pipe\reply)");
    ASSERT_TRUE(server) << server.error().message;
    EXPECT_EQ(server->path(), path_of("reply"));

    struct stat st {};
    ASSERT_EQ(::stat(platform::pipe_dir().c_str(), &st), 0);
    // The mask covers the set-id and sticky bits too, so the folder's mode must be exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(server->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Our own client, written in several pieces.
    auto client = PipeClient::open("reply");
    ASSERT_TRUE(client) << client.error().message;
    // No thread is needed: the connection waits in the listen queue and the few bytes in the
    // socket buffer until accept_and_read runs. Both writes share one absolute deadline.
    auto written = runtime::block_on([](PipeClient* c) -> Async<std::expected<void, PipeError>> {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        auto a = co_await c->write_all("{\"id\":", deadline);
        if (!a) co_return a;
        auto b = co_await c->write_all("1}", deadline);
        // Closing gives the server its end of stream; without it accept_and_read would keep
        // waiting.
        c->close();
        co_return b;
    }(&*client));
    ASSERT_TRUE(written && *written);
    EXPECT_EQ(accept_and_read(*server), "{\"id\":1}");
}

TEST_F(PipeTest, SocketIsRemovedWhenTheServerStops) {
    // Kept outside the block because the server, and its path, are gone when the check runs.
    std::string path;
    {
        auto server = PipeServer::create("gone");
        ASSERT_TRUE(server);
        path = server->path();
        EXPECT_TRUE(std::filesystem::exists(path));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    auto client = PipeClient::open("gone");
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind, PipeErrorKind::not_found);
}

TEST_F(PipeTest, SecondServerFailsWhileTheFirstKeepsWorking) {
    auto first = PipeServer::create("one");
    ASSERT_TRUE(first);
    // The prefix is matched without regard to case, so this is the same name as "one".
    auto second = PipeServer::create(R"(\\.\PIPE\one)");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, PipeErrorKind::already_served);

    // A live server that does not take the lock is detected on its socket.
    int foreign = raw_listen(path_of("foreign"), 4);
    ASSERT_GE(foreign, 0);
    auto third = PipeServer::create("foreign");
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().kind, PipeErrorKind::already_served);
    ::close(foreign);

    // The failed attempts must not have removed or replaced the first server's socket file. The
    // write runs in a thread because accept_and_read blocks until the sender is done.
    std::thread writer([this] { raw_message(path_of("one"), "still here"); });
    EXPECT_EQ(accept_and_read(*first), "still here");
    writer.join();
}

TEST_F(PipeTest, IsServedOnlyWhileALiveServerHoldsTheName) {
    EXPECT_FALSE(pipe_is_served("watched"));
    // A name that is not valid counts as not served; there is no error to handle.
    EXPECT_FALSE(pipe_is_served("bad/name"));
    {
        auto server = PipeServer::create("watched");
        ASSERT_TRUE(server);
        EXPECT_TRUE(pipe_is_served("watched"));
        EXPECT_TRUE(pipe_is_served(R"(\\.\pipe\watched)"));
        // The probe made no connection: the first one the server takes is the writer's.
        std::thread writer([this] { raw_message(path_of("watched"), "first"); });
        EXPECT_EQ(accept_and_read(*server), "first");
        writer.join();
        // A second server that failed leaves the name served.
        EXPECT_FALSE(PipeServer::create("watched"));
        EXPECT_TRUE(pipe_is_served("watched"));
    }
    EXPECT_FALSE(pipe_is_served("watched"));

    // A socket nobody holds the lock for.
    int listener = raw_listen(path_of("unlocked"), 4);
    ASSERT_GE(listener, 0);
    // Listening is not enough here, the lock is needed as well. PipeServer::create is stricter and
    // reports already_served for such a socket.
    EXPECT_FALSE(pipe_is_served("unlocked"));
    ::close(listener);

    // A server that holds its lock and has bound its socket but does not
    // listen yet takes no connection: not served until it listens.
    const int lock = ::open((root_ / "pipe" / ".starting.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    const int starting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = devkit::unix_address(path_of("starting"));
    // Binding already creates the socket file, so from here on the file exists while connections
    // are still refused.
    ASSERT_EQ(::bind(starting, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_FALSE(pipe_is_served("starting"));
    ASSERT_EQ(::listen(starting, 4), 0);
    EXPECT_TRUE(pipe_is_served("starting"));
    ::close(starting);
    ::close(lock);
}

TEST_F(PipeTest, StaleSocketOfADeadServerIsReplaced) {
    int dead = raw_listen(path_of("stale"), 4);
    ASSERT_GE(dead, 0);
    ::close(dead);  // the file stays behind, nobody listens
    ASSERT_TRUE(std::filesystem::exists(path_of("stale")));

    // A leftover file without a listener looks to the client the same as no file at all.
    auto absent = PipeClient::open("stale");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().kind, PipeErrorKind::not_found);

    // Binding to an existing path fails, so the server has to remove the old file before it can
    // take the name.
    auto server = PipeServer::create("stale");
    ASSERT_TRUE(server) << server.error().message;
    std::thread writer([this] { raw_message(path_of("stale"), "fresh"); });
    EXPECT_EQ(accept_and_read(*server), "fresh");
    writer.join();
}

TEST_F(PipeTest, ClientReportsAbsentAndBusyServers) {
    auto absent = PipeClient::open(R"(\\.\pipe\nobody)");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().kind, PipeErrorKind::not_found);

    // A server that takes no more clients: backlog 0 and one waiting client.
    int busy = raw_listen(path_of("busy"), 0);
    ASSERT_GE(busy, 0);
    // On Linux a backlog of 0 still lets one connection wait, since a connect is held off only
    // when the queue is longer than the backlog. This one fills it.
    int filler = raw_connect(path_of("busy"));
    ASSERT_GE(filler, 0);
    auto refused = PipeClient::open("busy");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, PipeErrorKind::busy);

    // Once the server takes the waiting client there is room again.
    int accepted = ::accept(busy, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    auto admitted = PipeClient::open("busy");
    EXPECT_TRUE(admitted) << admitted.error().message;
    ::close(accepted);
    ::close(filler);
    ::close(busy);
}

TEST_F(PipeTest, RejectsNamesThatLeaveThePipeFolder) {
    struct Case {
        const char* name;
    };
    // Server and client must refuse the same names. A slash is refused with or without the prefix,
    // and the dot names although they hold no slash.
    for (const Case c : {Case{""}, Case{R"(\\.\pipe\)"}, Case{".."}, Case{"."}, Case{"../escape"},
                         Case{R"(\\.\pipe\a/b)"}, Case{"/abs"}}) {
        auto server = PipeServer::create(c.name);
        ASSERT_FALSE(server) << c.name;
        EXPECT_EQ(server.error().kind, PipeErrorKind::invalid_name) << c.name;
        auto client = PipeClient::open(c.name);
        ASSERT_FALSE(client) << c.name;
        EXPECT_EQ(client.error().kind, PipeErrorKind::invalid_name) << c.name;
    }
    // Too long for a Unix socket address, whose path field has 108 bytes on Linux, whatever the
    // folder is.
    EXPECT_FALSE(PipeServer::create(std::string(200, 'n')));
}

TEST_F(PipeTest, RefusesAFolderOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
    auto dir = root_ / "pipe";
    // The folder has to exist before the server starts, so that create meets one it does not own.
    std::filesystem::create_directories(dir);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    auto server = PipeServer::create("reply");
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().kind, PipeErrorKind::access_denied);
}

TEST_F(PipeTest, RefusesAPeerOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    auto server = PipeServer::create("reply");
    ASSERT_TRUE(server);
    // Open the folder and the socket to everyone, so only the peer check
    // stands between another user and the server.
    ASSERT_EQ(::chmod(root_.c_str(), 0711), 0);
    // Connecting takes search permission on the folders, which 0711 gives, and write permission on
    // the socket, which 0666 gives.
    ASSERT_EQ(::chmod(platform::pipe_dir().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(server->path().c_str(), 0666), 0);

    const std::string path = server->path();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, because after setuid the process may no longer change it. The exit
        // codes 2, 3 and 4 tell which step failed. _exit skips destructors, so the child's copy of
        // the server cannot remove the socket file.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        int fd = raw_connect(path);
        if (fd < 0) ::_exit(3);
        bool ok = plovin::testing::write_fd(fd, "from another user");
        ::close(fd);
        ::_exit(ok ? 0 : 4);
    }
    // Waiting here puts the other user's connection in the queue ahead of the writer's. Status 0
    // also shows that it could connect and write, so the refusal comes from accept.
    ASSERT_EQ(plovin::testing::wait_exit(child), 0);

    // The other user's client came first; accept skips it.
    std::thread writer([path] { raw_message(path, "from this user"); });
    EXPECT_EQ(accept_and_read(*server), "from this user");
    writer.join();
}

}  // namespace
}  // namespace plovin::platform
