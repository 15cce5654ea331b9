// The cloud-game server's answer to a client's close, read off the wire:
// always one close frame without a status code, whatever the close held and
// whatever the server was writing at the time. The build also runs these
// with Boost's assertions on (plovin_assert_tests).
#include "services/cloud_game/close_answer.hpp"

#include "main/child_process.hpp"
#include "services/cloud_game/server.hpp"
#include "shell/headless.hpp"

#include <boost/asio.hpp>
#include <boost/assert.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#if defined(PLOVIN_WITH_BOOST_ASSERTIONS) && defined(NDEBUG)
#error "this build must have Boost's assertions on"
#endif

namespace plovin::services::cloud_game {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using plovin::testing::wait_until;

// One frame as a server writes it: unmasked, FIN set.
std::string server_frame(unsigned char opcode, const std::string& payload) {
    std::string out(1, static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
        out.push_back(static_cast<char>(payload.size()));
    } else if (payload.size() <= 0xffff) {
        out.push_back(126);
        for (int i = 1; i >= 0; --i) out.push_back(static_cast<char>(payload.size() >> (8 * i)));
    } else {
        out.push_back(127);
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(static_cast<std::uint64_t>(payload.size()) >> (8 * i)));
    }
    return out + payload;
}

// Every split of a stream of frames gives the same boundaries: exactly the
// frame ends, whatever the piece sizes.
TEST(FrameBoundaries, FrameEndsWhateverThePieces) {
    const std::string stream = server_frame(0x1, "hello") + server_frame(0x8, std::string("\x03\xe8", 2)) +
                               server_frame(0x2, std::string(300, 'b')) + server_frame(0x9, "") +
                               server_frame(0x2, std::string(70000, 'c')) +
                               // A masked frame (as a client writes it).
                               std::string("\x81\x83\x01\x02\x03\x04xyz", 9);
    std::vector<std::size_t> ends;
    {
        std::size_t at = 0;
        for (std::size_t size : {7u, 4u, 304u, 2u, 70010u, 9u}) ends.push_back(at += size);
    }
    ASSERT_EQ(ends.back(), stream.size());
    const auto bytes = std::span(reinterpret_cast<const unsigned char*>(stream.data()), stream.size());
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{13},
                              std::size_t{4096}, stream.size()}) {
        SCOPED_TRACE(piece);
        FrameBoundaries frames;
        std::vector<std::size_t> seen;
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            const auto part = bytes.subspan(at, std::min(piece, bytes.size() - at));
            // Byte by byte inside the piece only where a boundary could fall in it.
            if (piece <= 13) {
                for (std::size_t i = 0; i < part.size(); ++i) {
                    frames.take(part.subspan(i, 1));
                    if (frames.at_frame_start()) seen.push_back(at + i + 1);
                }
            } else {
                frames.take(part);
                if (frames.at_frame_start()) seen.push_back(at + part.size());
            }
        }
        if (piece <= 13) {
            EXPECT_EQ(seen, ends);
        } else {
            EXPECT_TRUE(frames.at_frame_start());
            for (std::size_t s : seen) EXPECT_NE(std::find(ends.begin(), ends.end(), s), ends.end()) << s;
        }
    }
}

TEST(FrameBoundaries, BufferSequencesAreTakenUpToTheCount) {
    const std::string a = server_frame(0x1, "abc"), b = server_frame(0x1, "de");
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(a), asio::buffer(b)};
    FrameBoundaries frames;
    frames.take(buffers, a.size() + 1);
    EXPECT_FALSE(frames.at_frame_start());
    frames.take(asio::buffer(b.data() + 1, b.size() - 1), b.size() - 1);
    EXPECT_TRUE(frames.at_frame_start());
}

#ifdef PLOVIN_WITH_BOOST_ASSERTIONS
TEST(BoostAssertions, AreOnInThisBuild) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(BOOST_ASSERT(false), "");
}
#endif

constexpr const char* kOrigin = "https://cloud.example.test";

// A frame as a client writes it: masked, FIN set, a short payload.
std::string client_frame(unsigned char opcode, const std::string& payload) {
    const unsigned char mask[4] = {0x11, 0x22, 0x33, 0x44};
    std::string out{static_cast<char>(0x80 | opcode), static_cast<char>(0x80 | payload.size())};
    out.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return out;
}

std::string close_payload(std::optional<std::uint16_t> code, const std::string& reason = "") {
    if (!code) return {};
    return std::string{static_cast<char>(*code >> 8), static_cast<char>(*code & 0xff)} + reason;
}

struct Frame {
    unsigned char opcode;  // 0x0 continuation, 0x1 text, 0x2 binary, 0x8 close, 0x9 ping, 0xA pong
    std::string payload;
};

// Parses what a server wrote; false when the bytes end inside a frame.
bool parse_server_frames(const std::string& bytes, std::vector<Frame>& out) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 2) return false;
        const auto b0 = static_cast<unsigned char>(bytes[at]), b1 = static_cast<unsigned char>(bytes[at + 1]);
        std::uint64_t length = b1 & 0x7f;
        std::size_t header = 2;
        const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (bytes.size() - at < header + extended) return false;
        if (extended > 0) {
            length = 0;
            for (std::size_t i = 0; i < extended; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[at + 2 + i]);
        }
        header += extended;
        if ((b1 & 0x80) != 0 || bytes.size() - at - header < length) return false;
        out.push_back({static_cast<unsigned char>(b0 & 0x0f), bytes.substr(at + header, length)});
        at += header + length;
    }
    return true;
}

class CloseAnswer : public ::testing::Test {
protected:
    void SetUp() override {
        auto shell = std::make_shared<shell::HeadlessShell>();
        shell::install_shell(shell);
        state_ = cloud_game_plugin_descriptor(0);
        state_->lock_blocking()->page_origins.push_back(kOrigin);
        auto signal = runtime::make_channel<bool>(1);
        first_ = std::move(signal.second);
        auto started =
            runtime::block_on(cloud_game_server_start(state_, "127.0.0.1", 0, app::AppHandle{"main"}, std::move(signal.first)));
        ASSERT_TRUE(started && *started) << (started ? started->error() : started.error());
        port_ = **started;
    }

    // A client through its upgrade, and the server's sender to it.
    std::optional<runtime::Sender<tools::WsMessage>> connect(websocket::stream<tcp::socket>& ws) {
        const auto before = state_->lock_blocking()->client_sender;
        ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port_});
        ws.set_option(websocket::stream_base::decorator([](websocket::request_type& r) { r.set("Origin", kOrigin); }));
        ws.handshake("127.0.0.1", "/");
        std::optional<runtime::Sender<tools::WsMessage>> sender;
        EXPECT_TRUE(wait_until([&] {
            sender = state_->lock_blocking()->client_sender;
            return sender && (!before || !sender->same_channel(*before));
        }, 60s));
        return sender;
    }

    // Everything the server writes until it ends the connection.
    static std::string read_to_end(tcp::socket& socket) {
        std::string out;
        char chunk[65536];
        for (;;) {
            beast::error_code ec;
            const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
            out.append(chunk, n);
            if (ec) return out;
        }
    }

    shell::Managed<CloudGamePluginsState> state_;
    runtime::Receiver<bool> first_;
    std::uint16_t port_ = 0;
};

TEST_F(CloseAnswer, EveryCloseIsAnsweredWithOneCloseWithoutAStatusCode) {
    const std::string big(32u << 20, 'x');
    struct Case {
        const char* name;
        std::string before;  // written with the close, in one piece
        std::optional<std::uint16_t> code;
        std::string reason;
        bool while_writing;  // the server is mid-way through a large message
        std::vector<Frame> answer_before;  // control frames ahead of the close answer
    };
    const std::vector<Case> cases{
        {"code and reason", "", 4000, "bye", false, {}},
        {"normal", "", 1000, "", false, {}},
        {"no code", "", std::nullopt, "", false, {}},
        {"after a ping", client_frame(0x9, "p1"), 1001, "", false, {{0xA, "p1"}}},
        {"during a large message", "", 4001, "late", true, {}},
    };
    for (int round = 0; round < 3; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            asio::io_context io;
            websocket::stream<tcp::socket> ws(io);
            const auto sender = connect(ws);
            ASSERT_TRUE(sender);
            auto& socket = ws.next_layer();
            if (c.while_writing) {
                ASSERT_TRUE(runtime::block_on(sender->send(tools::WsMessage::text(big))).value_or(false));
                ASSERT_TRUE(wait_until([&] { return socket.available() > 0; }, 60s));
            }
            asio::write(socket, asio::buffer(c.before + client_frame(0x8, close_payload(c.code, c.reason))));
            const std::string written = read_to_end(socket);
            std::vector<Frame> frames;
            ASSERT_TRUE(parse_server_frames(written, frames)) << "a frame cut short: " << written.size() << " bytes";
            // Whole frames only: the large message's fragments (as far as
            // it got), the control answers, then the one close, last.
            std::string data;
            std::vector<Frame> controls;
            for (const auto& f : frames) {
                if (f.opcode <= 0x2) data += f.payload;
                else controls.push_back(f);
            }
            EXPECT_TRUE(big.starts_with(data)) << data.size() << " bytes of data";
            if (!c.while_writing) {
                EXPECT_EQ(data, "");
            }
            ASSERT_EQ(controls.size(), c.answer_before.size() + 1);
            for (std::size_t i = 0; i < c.answer_before.size(); ++i) {
                EXPECT_EQ(controls[i].opcode, c.answer_before[i].opcode);
                EXPECT_EQ(controls[i].payload, c.answer_before[i].payload) << "control " << i;
            }
            EXPECT_EQ(frames.back().opcode, 0x8);
            EXPECT_EQ(frames.back().payload, "") << "a close without a status code";
        }
    }
}

// A close the server starts itself (an oversized message) keeps its code.
TEST_F(CloseAnswer, ItsOwnCloseKeepsItsCode) {
    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ASSERT_TRUE(connect(ws));
    auto& socket = ws.next_layer();
    // A frame header announcing more than the 200 MiB a message may hold.
    std::string header{static_cast<char>(0x82), static_cast<char>(0xff)};
    for (int i = 7; i >= 0; --i) header.push_back(static_cast<char>((std::uint64_t{300} << 20) >> (8 * i)));
    header.append("\x01\x02\x03\x04", 4);
    asio::write(socket, asio::buffer(header));
    std::vector<Frame> frames;
    ASSERT_TRUE(parse_server_frames(read_to_end(socket), frames));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].opcode, 0x8);
    EXPECT_EQ(frames[0].payload, close_payload(1009)) << "message too big";
}

}  // namespace
}  // namespace plovin::services::cloud_game
