/*
 * Pushes WebSocket messages through bridge_socket_push_incoming into the channel that
 * share_game_socket_loop reads, and checks the events, replies and log records that result. SetUp
 * starts the loop and makes two reply channels, standing for two connections. Status texts are
 * handled in tasks of their own, so tests poll for events, or call settle() to know the loop has
 * got past what they pushed. Dropping the incoming sender is what lets the loop finish.
 */
#include "services/share_game/socket_loop.hpp"

#include "runtime/log.hpp"
#include "runtime/retry.hpp"
#include "services/share_game/messages.hpp"
#include "services/share_game/share_game_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

namespace plovin::services::share_game {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using tools::WsMessage;
using plovin::testing::eventually;

// Packs three MessagePack values back to back, with no array around them. status(1, "quit") gives
// the bytes 01 01 a4 71 75 69 74, where a4 announces a string of four bytes.
std::string status(std::uint64_t kind, const std::string& text) {
    std::string out;
    for (const auto& v : {Json(1u), Json(kind), Json(text)}) {
        auto b = Json::to_msgpack(v);
        out.append(b.begin(), b.end());
    }
    return out;
}

class SocketLoopTest : public plovin::testing::ShareGameShellTest {
protected:
    // The base SetUp comes first, because the loop emits to the shell it installs.
    void SetUp() override {
        ShareGameShellTest::SetUp();
        options_.waits = plovin::testing::scaled_waits();
        auto [tx, rx] = runtime::make_channel<bridge::BridgeIncoming>(bridge::kBridgeChannelCapacity);
        incoming_ = std::move(tx);
        loop_ = runtime::spawn(share_game_socket_loop(app::AppHandle{"main"}, std::move(rx), options_));
        auto [out_tx, out_rx] = runtime::make_channel<WsMessage>(bridge::kBridgeChannelCapacity);
        reply_ = std::move(out_tx);
        outgoing_ = std::move(out_rx);
        // A second connection lets a test see that an answer went to the sender of the message and
        // not to the other one.
        auto [other_tx, other_rx] = runtime::make_channel<WsMessage>(bridge::kBridgeChannelCapacity);
        other_reply_ = std::move(other_tx);
        other_outgoing_ = std::move(other_rx);
    }
    // The sender must go before the join: while it is alive the loop keeps waiting for items and
    // the join would hang. The handle is invalid if the test has already joined the loop.
    void TearDown() override {
        incoming_ = {};
        if (loop_.valid()) (void)loop_.join_blocking();
        ShareGameShellTest::TearDown();
    }
    // Without a reply argument the message comes from the first connection.
    void push(WsMessage m, const runtime::Sender<WsMessage>* reply = nullptr) {
        ASSERT_TRUE(runtime::block_on(bridge::bridge_socket_push_incoming(std::move(m), incoming_, reply ? *reply : reply_)));
    }
    // Pushes a marker status and waits until its event is out: every item
    // before it has been taken by then.
    void settle() {
        // The counter makes each marker unique, so the event of an earlier settle() cannot satisfy
        // a later one.
        const std::string marker = "marker " + std::to_string(++markers_);
        push(WsMessage::binary(status(1, marker)));
        ASSERT_TRUE(eventually([&] {
            for (const auto& p : payloads(kStatusMsgEvent))
                if (p["msg"] == marker) return true;
            return false;
        }));
    }
    // Leaves out the markers of settle(), so tests see just their own texts.
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const auto& p : payloads(kStatusMsgEvent))
            if (!p["msg"].get<std::string>().starts_with("marker ")) out.push_back(p["msg"]);
        return out;
    }

    RunStepOptions options_;
    runtime::Sender<bridge::BridgeIncoming> incoming_;
    runtime::JoinHandle<void> loop_;
    runtime::Sender<WsMessage> reply_, other_reply_;
    runtime::Receiver<WsMessage> outgoing_, other_outgoing_;
    int markers_ = 0;
};

// Decoding and handing on are separate hurdles. Kinds 0 and 3, a text containing "gameclosed" and
// the exact text "quit" are logged but cause no event, while "Quit" passes because case counts.
TEST_F(SocketLoopTest, StatusMessagesByKindAndText) {
    log::Capture capture;
    struct Case {
        std::string payload;
        bool logged;  // "receive by share game: " line
        bool handed_on;
    };
    std::string too_long(257, 'x');
    // The first value is -1 (ff) where status() writes 1, and a7 announces the seven bytes of
    // "connect". The literal is split because the c would otherwise be read as another hex digit
    // of the escape.
    std::string negative = "\xff\x01\xa7" "connect";
    const std::vector<Case> cases{
        {status(1, "kind one"), true, true},
        {status(2, "kind two"), true, true},
        {status(0, "kind zero"), true, false},
        {status(3, "kind three"), true, false},
        {status(1, "now gameclosed here"), true, false},
        {status(1, "quit"), true, false},
        {status(1, "Quit"), true, true},
        {status(1, too_long), false, false},
        {negative, false, false},
        {status(1, "trailing") + "\xc0\xc0", true, true},
    };
    for (const auto& c : cases) push(WsMessage::binary(c.payload));
    push(WsMessage::text("connect"));
    push(WsMessage::pong("p"));
    settle();
    // Each text has a task of its own: their events come in any order.
    ASSERT_TRUE(eventually([&] { return texts().size() >= 4; }));
    // The wait above accepts more than four, so a surplus text shows up in this comparison instead
    // of as a timeout.
    auto handed = texts();
    std::ranges::sort(handed);
    EXPECT_EQ(handed, (std::vector<std::string>{"Quit", "kind one", "kind two", "trailing"}));
    for (const auto& c : cases) {
        // Decoded again to learn the text to look for in the log. Bytes after the third value,
        // like the two nils behind "trailing", do not make a payload invalid.
        auto decoded = share_game_read_status(c.payload);
        const std::string text = decoded ? decoded->text : "";
        SCOPED_TRACE(text.substr(0, 20));
        EXPECT_EQ(decoded.has_value(), c.logged);
        if (decoded) {
            EXPECT_TRUE(capture.contains(log::Level::info, "Plovin::services::share_game", "receive by share game: " + text));
        }
    }
    EXPECT_TRUE(payloads(kRunStepsEvent).empty());  // the Text "connect" did nothing
}

// The pong is empty although the ping carried a payload.
TEST_F(SocketLoopTest, PingGetsAnEmptyPongOnItsOwnConnection) {
    push(WsMessage::ping("payload"), &other_reply_);
    auto pong = runtime::block_on(runtime::with_timeout(30s, other_outgoing_.recv()));
    // The outer value is empty on timeout, the inner one if the channel gave no item.
    ASSERT_TRUE(pong && *pong);
    EXPECT_EQ(**pong, WsMessage::pong());
    // try_recv does not wait, so the loop has to be past the ping before the first connection is
    // found empty.
    settle();
    EXPECT_FALSE(outgoing_.try_recv().has_value());
}

// A close message is just traced, and the binary message pushed after it is still handled. A close
// without a frame is logged as "None".
TEST_F(SocketLoopTest, CloseIsLoggedWithCodeAndReasonAndTheLoopGoesOn) {
    log::Capture capture;
    push(WsMessage::close_frame(1000, "bye"), &other_reply_);
    push(WsMessage::close_frame(4001, ""), &other_reply_);
    push(WsMessage::close(), &other_reply_);
    push(WsMessage::binary(status(1, "after close")));
    ASSERT_TRUE(eventually([&] { return texts().size() == 1; }));
    EXPECT_EQ(texts(), std::vector<std::string>{"after close"});
    std::vector<std::string> closes;
    // The one loop writes these records, so they stand in push order. A missing field turns into
    // "?" and fails the comparison visibly.
    for (const auto& r : capture.records("Plovin::services::share_game"))
        if (r.level == log::Level::trace && r.field("msg_type") == "Close") closes.push_back(r.field("msg").value_or("?"));
    EXPECT_EQ(closes, (std::vector<std::string>{R"(CloseFrame { code: 1000, reason: "bye" })",
                                                R"(CloseFrame { code: 4001, reason: "" })", "None"}));
}

// Closing the channel does not discard what is queued: the loop first takes the five items and
// then returns.
TEST_F(SocketLoopTest, QueuedItemsAreHandledAfterTheLastSenderIsGone) {
    for (int i = 0; i < 5; ++i) push(WsMessage::binary(status(1, "queued " + std::to_string(i))));
    incoming_ = {};
    // Leaves loop_ invalid, so TearDown does not join it a second time.
    ASSERT_TRUE(std::exchange(loop_, {}).join_blocking());
    // Polls because the tasks of the texts may outlive the loop. Their order is open, so the count
    // alone is checked.
    ASSERT_TRUE(eventually([&] { return texts().size() == 5; }));
}

}  // namespace
}  // namespace plovin::services::share_game
