/*
 * Tests how a line of the Linux /proc/net/tcp tables is parsed and how the user behind a loopback
 * connection is found. The parser is driven by a table of sample lines, each with the entry it
 * must give or none. The lookup is run against a real connection opened inside the test, described
 * from the server's side.
 */
#include "platform/network.hpp"
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <ostream>

namespace plovin::platform {
namespace {

// One sample line; an entry of nullopt means the parser must refuse it. The name becomes part of
// the test's name, so it must be unique and made of letters, digits and underscores.
struct LineCase {
    const char* name;
    const char* line;
    std::optional<TcpSocketEntry> entry;
};
// GoogleTest prints a parameter through this operator; without it a failure would show raw bytes.
std::ostream& operator<<(std::ostream& os, const LineCase& c) { return os << c.name; }

class ProcNetTcpLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(ProcNetTcpLines, Parse) {
    auto got = parse_proc_net_tcp_line(GetParam().line);
    // Must be an ASSERT: past this point both sides hold a value or neither does, which makes the
    // dereferences below valid.
    ASSERT_EQ(got.has_value(), GetParam().entry.has_value());
    if (!got) return;
    const auto& want = *GetParam().entry;
    EXPECT_EQ(got->local_ip, want.local_ip);
    EXPECT_EQ(got->local_port, want.local_port);
    EXPECT_EQ(got->remote_ip, want.remote_ip);
    EXPECT_EQ(got->remote_port, want.remote_port);
    EXPECT_EQ(got->uid, want.uid);
    EXPECT_EQ(got->inode, want.inode);
}

// Addresses are hex words of 32 bits in the byte order of a little-endian machine, so 0100007F
// reads backwards as 7F 00 00 01, which is 127.0.0.1. IPv6 has four such words, each reversed by
// itself: a last word of 01000000 gives ::1. An IPv4-mapped address is expected in its plain IPv4
// form. Ports are ordinary hex, 0050 being 80, while uid and inode are decimal.
INSTANTIATE_TEST_SUITE_P(
    Lines, ProcNetTcpLines,
    ::testing::Values(
        LineCase{"header",
                 "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
                 std::nullopt},
        LineCase{"ipv4",
                 "   3: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 "
                 "123456 1 0000000000000000 20 4 30 10 -1",
                 TcpSocketEntry{"127.0.0.1", 0xD431, "127.0.0.1", 0x1F90, 1000, 123456}},
        LineCase{"ipv6_loopback",
                 "   0: 00000000000000000000000001000000:0050 00000000000000000000000001000000:E2A4 01 "
                 "00000000:00000000 00:00000000 00000000     0        0 99 1 0000000000000000 20 4 0 10 -1",
                 TcpSocketEntry{"::1", 80, "::1", 0xE2A4, 0, 99}},
        LineCase{"ipv4_mapped",
                 "   1: 0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000100007F:1F90 01 "
                 "00000000:00000000 00:00000000 00000000  4242        0 7 1 0000000000000000 20 4 0 10 -1",
                 TcpSocketEntry{"127.0.0.1", 0x9C40, "127.0.0.1", 0x1F90, 4242, 7}},
        LineCase{"short_address", "   3: 0100007:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000",
                 std::nullopt},
        LineCase{"bad_hex", "   3: 0100007G:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000",
                 std::nullopt},
        LineCase{"bad_uid", "   3: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  x1",
                 std::nullopt},
        LineCase{"bad_inode",
                 "   3: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 "
                 "12x 1 0000000000000000 20 4 30 10 -1",
                 std::nullopt},
        LineCase{"truncated", "   3: 0100007F:D431 0100007F:1F90 01", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A real loopback connection: its client end belongs to this user while it
// is open, and to nobody once the client closed it.
TEST(LoopbackPeerUid, FindsTheClientOfALocalConnection) {
    namespace asio = boost::asio;
    asio::io_context io;
    // Port 0 lets the system choose a free port, which is read back through local_endpoint.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(io);
    // Connecting before accepting works on one thread, because the kernel completes the handshake
    // for a listening socket.
    client.connect(acceptor.local_endpoint());
    auto server_side = acceptor.accept();
    const auto peer = server_side.remote_endpoint();
    // The client's address and port come first, then the server's, as the server sees them.
    const TcpPeer ends{peer.address().to_string(), peer.port(), "127.0.0.1", acceptor.local_endpoint().port()};
    auto uid = loopback_peer_uid(ends);
    ASSERT_TRUE(uid.has_value());
    EXPECT_EQ(*uid, current_uid());
    EXPECT_TRUE(loopback_peer_is_this_user(ends));
    TcpPeer other_port = ends;
    // The client's end is unchanged here, so a lookup that compared only that end would wrongly
    // find it.
    ++other_port.local_port;
    EXPECT_FALSE(loopback_peer_uid(other_port).has_value());
    TcpPeer other_address = ends;
    other_address.ip = "127.0.0.2";
    EXPECT_FALSE(loopback_peer_uid(other_address).has_value());

    // server_side stays open, so the client's end goes through TCP's closing states and must
    // already count as ownerless there.
    client.close();
    EXPECT_FALSE(loopback_peer_uid(ends).has_value()) << "a closed socket has no owner";
}

}  // namespace
}  // namespace plovin::platform
