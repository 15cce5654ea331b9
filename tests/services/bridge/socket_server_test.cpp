/*
 * Runs a real bridge server on a local port and drives it with TLS WebSocket clients, checking
 * what they receive, what reaches the incoming channel and which peers are kept out. The
 * connection map is keyed by client address and holds the sender for messages to that client;
 * messages from clients arrive as items with the message and a reply sender. The server works on
 * its own threads, so effects that may lag behind a client call are polled for with a deadline.
 * Stopping comes last and must also succeed on a server that is not running.
 */
#include "services/bridge/socket/server.hpp"

#include "platform/network.hpp"
#include "runtime/retry.hpp"
#include "services/bridge/bridge_client.hpp"
#include "services/bridge/socket/identity.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace plovin::services::bridge {
namespace {

using namespace std::chrono_literals;
using testing::BridgeClient;
namespace fs = std::filesystem;

// Uses the steady clock, so a change of the system time cannot shorten or stretch the wait. The
// condition is tested before the deadline, so one that already holds succeeds even with a limit of
// zero.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A failed search becomes port 0, which SetUp turns into a failed test.
std::uint16_t free_port() { return platform::find_free_port().value_or(0); }

class BridgeServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        socket_ = bridge_socket_new(free_port());
        ASSERT_NE(socket_.port, 0);
        identity_ = scratch_.path() / "app" / "extends" / "cert" / "identity.pfx";
    }
    // Runs after a failed assertion too, so the server is stopped before the members go. Tests
    // that called stop() themselves, or whose start failed, pass through here as well.
    void TearDown() override { stop(); }

    // On success start_bridge leaves a usable receiver in incoming_, so a restart replaces the
    // closed one of the run before. A failed ASSERT in here ends this helper, not the calling
    // test.
    void start(BridgeSocketOptions options = {}) {
        const auto failure = testing::start_bridge(socket_, identity_, incoming_, std::move(options));
        ASSERT_EQ(failure, "");
    }
    void stop() {
        // The timeout turns a stop that hangs into a failed expectation instead of a blocked test
        // run.
        auto stopped = runtime::block_on(runtime::with_timeout(30s, stop_bridge_connections(socket_)));
        EXPECT_TRUE(stopped.has_value()) << stopped.error();
    }
    bool running() { return *socket_.running->lock_blocking(); }
    std::size_t connection_count() { return socket_.connections->lock_blocking()->size(); }
    // Hands back a copy of the sender, so a caller can send after the map's lock is released, and
    // can still reach this connection once a newer one has taken its entry.
    std::optional<runtime::Sender<WsMessage>> connection(const std::string& ip) {
        auto map = socket_.connections->lock_blocking();
        auto it = map->find(ip);
        if (it == map->end()) return std::nullopt;
        return it->second;
    }
    // The next incoming item, waiting up to 20 s.
    std::optional<BridgeIncoming> next() {
        auto got = runtime::block_on(runtime::with_timeout(20s, incoming_.recv()));
        // The outer value is missing after a timeout, the inner one when the channel has closed;
        // callers get the same empty result for both.
        if (!got || !*got) return std::nullopt;
        return std::move(**got);
    }
    static void send(const runtime::Sender<WsMessage>& to, WsMessage m) {
        ASSERT_TRUE(runtime::block_on(to.send(std::move(m))).value_or(false));
    }
    // Opens a client and waits until it is registered under its address.
    std::unique_ptr<BridgeClient> client(const std::string& ip = "127.0.0.1") {
        // The sender registered before the open is kept for comparison. A second client on the
        // same address finds an entry there already, so a different channel is what proves that
        // its own has been put in.
        auto before = connection(ip);
        auto c = std::make_unique<BridgeClient>(ip);
        // Client calls return something that tests true on failure, so EXPECT_FALSE means the open
        // worked. ASSERT cannot be used in a function that returns a value.
        EXPECT_FALSE(c->open(socket_.port));
        EXPECT_TRUE(wait_until([&] {
            auto now = connection(ip);
            return now && (!before || !now->same_channel(*before));
        }));
        return c;
    }

    // Members are destroyed in reverse order, so the receiver and the socket go before the scratch
    // directory that holds the identity file.
    testing::ScratchDir scratch_;
    fs::path identity_;
    BridgeSocket socket_;
    runtime::Receiver<BridgeIncoming> incoming_;
};

TEST_F(BridgeServerTest, BroadcastReachesEveryConnection) {
    start();
    auto first = client("127.0.0.1");
    auto second = client("127.0.0.2");
    ASSERT_EQ(connection_count(), 2u);
    // The senders are gathered first and used after the loop, so no send runs in the middle of the
    // walk over the map.
    std::vector<runtime::Sender<WsMessage>> senders;
    for (auto& [ip, sender] : *socket_.connections->lock_blocking()) senders.push_back(sender);
    for (auto& s : senders) send(s, WsMessage::binary(std::string("\x01\x02login", 7)));
    for (auto* c : {first.get(), second.get()}) {
        auto got = c->read();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, WsMessage::binary(std::string("\x01\x02login", 7)));
    }
}

TEST_F(BridgeServerTest, ItemsCarryTheSenderOfTheirConnection) {
    start();
    auto first = client("127.0.0.1");
    auto second = client("127.0.0.2");
    // MessagePack triples (number, kind, text) as the service sends them.
    ASSERT_FALSE(first->send(WsMessage::binary("\x01\x01\xa7" "connect")));
    // 0xad is the MessagePack header of a 13-byte string, the length of "login success"; 0xa7
    // above announces 7 bytes. That literal is split after \xa7 because the c of "connect" would
    // be read as another hex digit.
    ASSERT_FALSE(second->send(WsMessage::binary("\x02\x01\xadlogin success")));
    // The two items may come in either order. Answering through item->reply makes that irrelevant,
    // and each client must then read the echo of its own text.
    for (int i = 0; i < 2; ++i) {
        auto item = next();
        ASSERT_TRUE(item);
        ASSERT_EQ(item->message.kind, WsMessage::Kind::binary);
        // Number, kind and string header take one byte each here, so skipping 3 leaves the text.
        send(item->reply, WsMessage::text("echo " + item->message.data.substr(3)));
    }
    EXPECT_EQ(first->read(), WsMessage::text("echo connect"));
    EXPECT_EQ(second->read(), WsMessage::text("echo login success"));
}

TEST_F(BridgeServerTest, MessagesGoOutInQueueOrder) {
    start();
    auto c = client();
    auto sender = *connection("127.0.0.1");
    for (int i = 0; i < 50; ++i) send(sender, WsMessage::text(std::to_string(i)));
    for (int i = 0; i < 50; ++i) EXPECT_EQ(c->read(), WsMessage::text(std::to_string(i)));
}

TEST_F(BridgeServerTest, PongsReachOnlyThePingingConnection) {
    start();
    auto pinging = client("127.0.0.1");
    auto other = client("127.0.0.2");
    ASSERT_FALSE(pinging->send(WsMessage::ping("hi")));
    auto item = next();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->message, WsMessage::ping("hi"));
    send(item->reply, WsMessage::pong());
    // Queued behind the pong, so once the client has read this text the pong has arrived too, and
    // the list of pongs can be checked without a wait.
    send(item->reply, WsMessage::text("after pong"));
    EXPECT_EQ(pinging->read(), WsMessage::text("after pong"));
    // The library's own answer and the reply both came back here.
    EXPECT_EQ(pinging->pongs(), (std::vector<std::string>{"hi", ""}));
    // The marker does the same for the other client: after it is read, a pong sent there earlier
    // would already be in the list.
    send(*connection("127.0.0.2"), WsMessage::text("marker"));
    EXPECT_EQ(other->read(), WsMessage::text("marker"));
    EXPECT_TRUE(other->pongs().empty());
}

TEST_F(BridgeServerTest, NewestClientReplacesTheOlder) {
    start();
    auto older = client();
    // Taken before the second client connects, because afterwards the map holds the newer sender
    // under this address.
    auto older_sender = *connection("127.0.0.1");
    auto newer = client();
    EXPECT_EQ(connection_count(), 1u);
    send(*connection("127.0.0.1"), WsMessage::text("to newest"));
    EXPECT_EQ(newer->read(), WsMessage::text("to newest"));
    // Losing the map entry does not close the older connection; its own sender still delivers to
    // it.
    send(older_sender, WsMessage::text("older marker"));
    EXPECT_EQ(older->read(), WsMessage::text("older marker"));
}

TEST_F(BridgeServerTest, ClosedConnectionEndsAndDropsItsEntry) {
    start();
    auto c = client();
    ASSERT_FALSE(c->send(WsMessage::close()));
    auto item = next();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->message.kind, WsMessage::Kind::close);
    // The close item can be read before the entry is gone, so the count is polled.
    EXPECT_TRUE(wait_until([&] { return connection_count() == 0; }));
    EXPECT_FALSE(runtime::block_on(bridge_socket_has_connections(socket_)).value_or(true));
}

// One way to be turned away. The attempt gets a client that has not connected yet and checks at
// which step the refusal shows. The name becomes part of the test's name, so it must be unique and
// keep to letters, digits and underscores.
struct RefusedCase {
    const char* name;
    std::function<void(BridgeClient&, std::uint16_t)> attempt;
};
std::ostream& operator<<(std::ostream& os, const RefusedCase& c) { return os << c.name; }

class BridgeServerRefuses : public BridgeServerTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(BridgeServerRefuses, NeverRegistersAndServesTheNext) {
    start();
    {
        // The inner block destroys the refused client before the count is taken, and the good
        // client afterwards shows that the server still accepts.
        BridgeClient refused;
        GetParam().attempt(refused, socket_.port);
    }
    EXPECT_EQ(connection_count(), 0u);
    auto good = client();
    EXPECT_EQ(connection_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, BridgeServerRefuses,
    ::testing::Values(
        RefusedCase{"bad_certificate",
                    [](BridgeClient& c, std::uint16_t port) {
                        // Here the client is the one that refuses: TCP connects, then the
                        // handshake breaks off over the server's certificate.
                        c.distrust_server();
                        ASSERT_FALSE(c.connect(port));
                        EXPECT_TRUE(c.tls_handshake());
                    }},
        RefusedCase{"bad_upgrade",
                    [](BridgeClient& c, std::uint16_t port) {
                        ASSERT_FALSE(c.connect(port));
                        ASSERT_FALSE(c.tls_handshake());
                        // A plain GET passes TLS but lacks the upgrade headers, so it is answered
                        // with status 400 and the connection is closed.
                        ASSERT_FALSE(c.write_raw("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
                        EXPECT_NE(c.read_raw_until_closed().find("400"), std::string::npos);
                    }},
        RefusedCase{"origin",
                    [](BridgeClient& c, std::uint16_t port) {
                        ASSERT_FALSE(c.connect(port));
                        ASSERT_FALSE(c.tls_handshake());
                        // TLS succeeded just before, so the failure belongs to the upgrade and the
                        // page origin sent with it.
                        EXPECT_TRUE(c.upgrade("https://page.example"));
                    }},
        RefusedCase{"late_tls_hello",
                    [](BridgeClient& c, std::uint16_t port) {
                        ASSERT_FALSE(c.connect(port));
                        std::this_thread::sleep_for(1500ms);
                        // The refusal may show in either step; upgrade() runs only if the
                        // handshake reported no failure. The silence of 1.5 s has to outlast the
                        // server's handshake limit.
                        EXPECT_TRUE(c.tls_handshake() || c.upgrade());
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BridgeServerTest, PeersOfAnotherUserAreRefused) {
    BridgeSocketOptions options;
    // Saying no to whatever peer connects produces the refusal without a second user account.
    options.peer_allowed = [](const platform::TcpPeer&) { return false; };
    start(options);
    BridgeClient c;
    ASSERT_FALSE(c.connect(socket_.port));
    EXPECT_TRUE(c.tls_handshake() || c.upgrade());
    EXPECT_EQ(connection_count(), 0u);
}

// Idle connections beyond the bound are closed, the one idle longest first,
// before the TLS handshake of a real client; upgraded ones have a room of
// their own, where the one quiet longest gives way.
TEST_F(BridgeServerTest, HeldConnectionsStayWithinTheirBound) {
    BridgeSocketOptions options;
    options.limits = {.pending = 3, .established = 2};
    options.tls_timeout = 60s;  // only the bound closes them
    start(options);
    boost::asio::io_context io;
    std::vector<boost::asio::ip::tcp::socket> idle;
    for (int i = 0; i < 20; ++i) {
        idle.emplace_back(io);
        idle.back().connect({boost::asio::ip::make_address("127.0.0.1"), socket_.port});
    }
    // A non-blocking read tells the states apart: would_block means open with nothing to read,
    // while end of file or a reset means the server has closed it. The probe can be repeated on
    // the same socket.
    const auto closed = [](boost::asio::ip::tcp::socket& s) {
        s.non_blocking(true);
        char byte;
        boost::system::error_code ec;
        const auto n = s.read_some(boost::asio::buffer(&byte, 1), ec);
        return n == 0 && ec && ec != boost::asio::error::would_block;
    };
    auto first = client("127.0.0.1");
    // Of 20 idle sockets at most 3 may stay pending, so at least 17 are closed. The real client
    // can push out one more while it is in its own handshake, hence >= and not ==.
    ASSERT_TRUE(wait_until([&] { return std::ranges::count_if(idle, closed) >= 17; }, 30s));
    EXPECT_TRUE(closed(idle.front()));
    EXPECT_FALSE(closed(idle.back()));

    auto second = client("127.0.0.2");
    // This message makes second the more recently active of the two, and next() waits until the
    // server has taken it in. With room for 2, the third client then displaces first.
    ASSERT_FALSE(second->send(WsMessage::text("busy")));
    ASSERT_TRUE(next());
    auto third = client("127.0.0.3");
    // The first, quiet since it connected, was dropped; the others are served.
    EXPECT_FALSE(first->read(5s));
    EXPECT_TRUE(wait_until([&] { return !connection("127.0.0.1"); })) << "a dropped connection leaves the map";
    ASSERT_FALSE(second->send(WsMessage::text("still here")));
    auto item = next();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->message, WsMessage::text("still here"));
    send(*connection("127.0.0.3"), WsMessage::text("to the third"));
    EXPECT_EQ(third->read(), WsMessage::text("to the third"));
}

TEST_F(BridgeServerTest, LateTlsHelloWithinTheLimitIsServed) {
    BridgeSocketOptions options;
    options.tls_timeout = 2000ms;  // room for a loaded machine around the 300 ms delay
    start(options);
    BridgeClient c;
    ASSERT_FALSE(c.connect(socket_.port));
    std::this_thread::sleep_for(300ms);
    ASSERT_FALSE(c.tls_handshake());
    ASSERT_FALSE(c.upgrade());
    // The client can finish its upgrade before the server has added the entry, so the count is
    // polled.
    EXPECT_TRUE(wait_until([&] { return connection_count() == 1; }));
}

TEST_F(BridgeServerTest, FullIncomingChannelStopsReadingAndStopStillCompletes) {
    start();
    auto c = client();
    // The 150 messages must outnumber the channel's capacity, or the server would never have to
    // wait with one in hand.
    for (int i = 0; i < 150; ++i) ASSERT_FALSE(c->send(WsMessage::text(std::to_string(i))));
    // Nobody consumes: the connection waits with its 97th message.
    ASSERT_TRUE(wait_until([&] { return incoming_.queued() == kBridgeChannelCapacity; }));
    stop();
    EXPECT_FALSE(running());
    EXPECT_EQ(connection_count(), 0u);
    std::size_t drained = 0;
    // The stop has closed the channel, so next() comes back empty after the last queued item.
    // drained doubles as the expected text, which checks order as well as number; the message the
    // connection was still holding is not delivered.
    while (auto item = next()) {
        EXPECT_EQ(item->message, WsMessage::text(std::to_string(drained)));
        ++drained;
    }
    EXPECT_EQ(drained, kBridgeChannelCapacity);
}

TEST_F(BridgeServerTest, StopClosesTheListenerAndStartRebinds) {
    start();
    auto first = client();
    stop();
    EXPECT_FALSE(running());
    EXPECT_FALSE(next()) << "the incoming channel closes once every task has ended";
    BridgeClient refused;
    // A true result is a failed connect: nothing listens on the port any more.
    EXPECT_TRUE(refused.connect(socket_.port));

    // The same socket_ is started again, so the port is unchanged and must be free to bind.
    start();
    EXPECT_TRUE(running());
    auto again = client();
    send(*connection("127.0.0.1"), WsMessage::text("again"));
    EXPECT_EQ(again->read(), WsMessage::text("again"));
}

TEST_F(BridgeServerTest, ConcurrentStartsOpenOneListener) {
    runtime::Receiver<BridgeIncoming> other;
    std::string failure_a, failure_b;
    // Each thread writes its own string and receiver, so socket_ and the identity path are what
    // they share. The results are read after both joins.
    std::thread a([&] { failure_a = testing::start_bridge(socket_, identity_, incoming_); });
    std::thread b([&] { failure_b = testing::start_bridge(socket_, identity_, other); });
    a.join();
    b.join();
    EXPECT_NE(failure_a.empty(), failure_b.empty()) << failure_a << " / " << failure_b;
    // Exactly one string is empty, so joining them gives the loser's message whichever thread
    // lost.
    EXPECT_EQ(failure_a + failure_b, "bridge socket already running");
    EXPECT_EQ(socket_.threads->lock_blocking()->size(), 1u);
    // The winner's receiver ends up in incoming_: if b lost, other is still invalid and a's
    // receiver passes through it; if b won, its receiver replaces the unused one.
    if (!other.valid()) other = std::move(incoming_);
    incoming_ = std::move(other);
    auto c = client();
}

TEST_F(BridgeServerTest, TakenPortLeavesItStopped) {
    boost::asio::io_context io;
    // This constructor binds and listens at once, so the port is taken before the server tries it.
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), socket_.port});
    const auto failure = testing::start_bridge(socket_, identity_, incoming_);
    EXPECT_NE(failure.find(std::to_string(socket_.port)), std::string::npos) << failure;
    EXPECT_FALSE(running());
    EXPECT_TRUE(socket_.threads->lock_blocking()->empty());
}

// DER of the certificate in the identity file.
std::string certificate_in(const fs::path& pfx) {
    auto identity = load_pfx_identity(pfx, {.password = ""});
    if (!identity) return {};
    // get0 lends the certificate without adding a reference: it must not be freed here and lives
    // as long as identity does.
    X509* cert = SSL_CTX_get0_certificate(identity->context->native_handle());
    // A null pointer makes i2d_X509 allocate the buffer, which has to go back through OPENSSL_free
    // after the copy. A negative length gives an empty string, as a failed load does.
    unsigned char* out = nullptr;
    const int len = i2d_X509(cert, &out);
    std::string der = len > 0 ? std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(len)) : "";
    OPENSSL_free(out);
    return der;
}

// A server that runs past its certificate's renewal time makes a new one
// at the next connection and serves that; earlier connections keep theirs.
TEST_F(BridgeServerTest, RunningServerRenewsItsCertificateWhenDue) {
    BridgeSocketOptions options;
    // Due two seconds after it was made.
    options.identity = {.password = "", .renew_before = std::chrono::days(825) - 2s};
    start(options);
    const std::string first = certificate_in(identity_);
    ASSERT_FALSE(first.empty());
    BridgeClient early;
    ASSERT_FALSE(early.open(socket_.port));
    EXPECT_EQ(early.server_certificate(), first);

    // The certificate was made before this point, so 3 s from now is past its due time of 2 s.
    // Certificate dates follow the wall clock, hence system_clock.
    const auto due = std::chrono::system_clock::now() + 3s;
    ASSERT_TRUE(wait_until([&] { return std::chrono::system_clock::now() > due; }, 30s));
    BridgeClient late;
    ASSERT_FALSE(late.open(socket_.port));
    const std::string renewed = late.server_certificate();
    EXPECT_NE(renewed, first);
    EXPECT_EQ(renewed, certificate_in(identity_)) << "the server serves the identity now in the file";
    // The renewal must not disturb the connection made under the first certificate.
    ASSERT_FALSE(early.send(WsMessage::text("still here")));
    const auto got = next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->message, WsMessage::text("still here"));
}

TEST_F(BridgeServerTest, IdentityThatCannotBeMadeLeavesItStopped) {
    // The certificate folder's place is taken by a file.
    fs::create_directories(identity_.parent_path().parent_path());
    // identity_ ends in extends/cert/identity.pfx. The folder extends exists by now and a plain
    // file named cert is put inside it, so cert cannot be created as a folder.
    std::ofstream(identity_.parent_path()) << "not a folder";
    const auto failure = testing::start_bridge(socket_, identity_, incoming_);
    EXPECT_NE(failure.find("bridge identity"), std::string::npos) << failure;
    EXPECT_FALSE(running());
}

}  // namespace
}  // namespace plovin::services::bridge
