/*
 * Tests a BridgePipe from the far end of its pipes. Bytes put into the reply pipe should come out
 * parsed: a listener gets whole messages, while a waiter registered under a message's id gets its
 * params once and its entry is removed. In the other direction a test serves the request pipe, by
 * a helper process or a raw socket, and checks what the writers send and when they give up.
 * reply() returns once its message is routed, so channels can be checked with try_recv right after
 * it; messages from a helper process need recv_within.
 */
#include "services/bridge/pipe.hpp"

#include "runtime/log.hpp"
#include "services/bridge/core_request.hpp"
#include "support/pipe_fixture.hpp"
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

namespace plovin::services::bridge {
namespace {

using namespace std::chrono_literals;
using plovin::testing::raw_message;
using plovin::testing::recv_within;

// The bridge starts after the base fixture is set up and ends before it is torn down, so it never
// outlives what the base provides. A bridge whose pipe cannot be served is still built, merely not
// running, hence the check in SetUp.
class BridgePipeTest : public plovin::testing::PipeFolderTest {
protected:
    void SetUp() override {
        PipeFolderTest::SetUp();
        bridge_ = std::make_unique<BridgePipe>(bridge_pipe_new(R"(\\.\pipe\reply)", R"(\\.\pipe\request)"));
        ASSERT_TRUE(bridge_->server.running());
    }
    void TearDown() override {
        bridge_.reset();
        PipeFolderTest::TearDown();
    }

    JsonReceiver listen(std::uint32_t key, std::size_t capacity = 24) {
        // A key in use is taken over: the sender registered before is replaced and its receiver
        // sees the channel close. The capacity is the number of messages that may queue while the
        // test is not reading.
        auto [tx, rx] = runtime::make_channel<Json>(capacity);
        auto task = bridge_pipe_add_listener(*bridge_, key, std::move(tx));
        EXPECT_TRUE(runtime::block_on(std::move(task)));
        // A structured binding is not moved implicitly on return, so the move has to be written
        // out.
        return std::move(rx);
    }
    JsonReceiver wait_for(std::uint32_t id) {
        auto [tx, rx] = runtime::make_channel<Json>(1);
        auto task = bridge_pipe_add_waiter(*bridge_, id, std::move(tx));
        EXPECT_TRUE(runtime::block_on(std::move(task)));
        return std::move(rx);
    }
    std::size_t waiter_count() {
        auto guard = bridge_->reply_waiters->lock_blocking();
        return guard->size();
    }
    // Writes one message to the reply pipe and returns once it is routed.
    void reply(std::string_view text) { ASSERT_TRUE(raw_message(path_of("reply"), text)); }

    std::unique_ptr<BridgePipe> bridge_;
};

TEST_F(BridgePipeTest, ReassemblesALongMessageFromThePeer) {
    auto listener = listen(1);
    auto waiter = wait_for(9);
    // The last character takes three bytes, 10042 to 10044 of the dumped message counted from 0.
    // One of the 3-byte pieces ends at byte 10043, so the character arrives split over two of them
    // and must not be decoded piece by piece.
    Json params = {{"text", std::string(10000, 'x') + "尾"}, {"n", 12345}};
    Json message = {{"id", 9}, {"method", "long"}, {"params", params}};
    // Pieces of 3 bytes never line up with the 4-byte reads.
    pid_t peer = plovin::testing::start_process(
        {plovin::testing::pipe_peer_path(), "write", R"(\\.\pipe\reply)", "--text", message.dump(), "--chunk", "3"});
    ASSERT_GT(peer, 0);
    ASSERT_EQ(plovin::testing::wait_exit(peer), 0);

    EXPECT_EQ(recv_within(waiter), params);
    EXPECT_EQ(recv_within(listener), message);
    EXPECT_EQ(waiter_count(), 0u);
}

// Short replies, long ones and ones that come in pieces reach their waiter
// alike, whether or not a listener takes every message as well.
TEST_F(BridgePipeTest, RepliesReachTheirWaitersWithOrWithoutListeners) {
    struct Case {
        const char* name;
        std::size_t size;   // of the params text
        std::size_t chunk;  // 0: written at once
    };
    const std::vector<Case> cases = {
        {"short", 10, 0}, {"just_below_a_read", 4000, 0}, {"long", 20000, 0}, {"in_pieces", 5000, 7}};
    std::optional<JsonReceiver> listener;
    // Counted up before use: the two passes over four cases take ids 101 to 108, so a late reply
    // to one case could not reach another's waiter.
    std::uint32_t id = 100;
    for (const bool with_listener : {false, true}) {
        if (with_listener) listener = listen(1);
        for (const auto& c : cases) {
            ++id;
            Json params = {{"text", std::string(c.size, 'x')}};
            Json message = {{"id", id}, {"method", "m"}, {"params", params}};
            auto waiter = wait_for(id);
            if (c.chunk == 0) {
                reply(message.dump());
            } else {
                pid_t peer = plovin::testing::start_process({plovin::testing::pipe_peer_path(), "write",
                                                             R"(\\.\pipe\reply)", "--text", message.dump(), "--chunk",
                                                             std::to_string(c.chunk)});
                ASSERT_GT(peer, 0);
                ASSERT_EQ(plovin::testing::wait_exit(peer), 0);
            }
            EXPECT_EQ(recv_within(waiter), params) << c.name << " listener " << with_listener;
            if (listener) {
                EXPECT_EQ(recv_within(*listener), message) << c.name;
            }
            EXPECT_EQ(waiter_count(), 0u) << c.name;
        }
    }
}

TEST_F(BridgePipeTest, RoutesRepliesByIdWhateverTheirOrder) {
    auto listener = listen(1);
    std::vector<JsonReceiver> waiters;
    for (std::uint32_t id : {1u, 2u, 3u}) waiters.push_back(wait_for(id));
    for (std::uint32_t id : {3u, 1u, 2u}) {
        // fmt needs doubled braces for literal ones: for id 3 the text is
        // {"id":3,"method":"m","params":{"for":3}}.
        reply(fmt::format(R"({{"id":{},"method":"m","params":{{"for":{}}}}})", id, id));
    }
    for (std::uint32_t id : {1u, 2u, 3u}) {
        EXPECT_EQ(recv_within(waiters[id - 1]), Json({{"for", id}})) << id;
        EXPECT_EQ(waiters[id - 1].try_recv(), std::nullopt) << "one value per waiter";
    }
    EXPECT_EQ(waiter_count(), 0u);

    // A second reply with the same id finds no waiter and is only broadcast.
    reply(R"({"id":2,"method":"m","params":"again"})");
    // Collected without regard to order: ids 3, 1 and 2 from the loop and the second 2, which went
    // to no waiter.
    std::multiset<std::uint32_t> seen;
    for (int i = 0; i < 4; ++i) seen.insert(recv_within(listener).value()["id"].get<std::uint32_t>());
    EXPECT_EQ(seen, (std::multiset<std::uint32_t>{1, 2, 2, 3}));
}

TEST_F(BridgePipeTest, EveryJsonMessageReachesEveryListener) {
    auto first = listen(1);
    auto second = listen(2);
    // None of these has a waiter, and the last three are not replies at all; being valid JSON is
    // enough for listeners. They are written compactly so that dump() of the parsed value gives
    // the same text back.
    const std::vector<std::string> messages = {R"({"id":5,"method":"m","params":null})", R"({"b":1,"a":[true,null]})",
                                               R"("just text")", R"([1,2])"};
    for (const auto& m : messages) reply(m);
    for (auto* rx : {&first, &second}) {
        std::vector<std::string> got;
        for (std::size_t i = 0; i < messages.size(); ++i) got.push_back(recv_within(*rx).value().dump());
        std::sort(got.begin(), got.end());
        auto want = messages;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }

    // A new sender under key 1 replaces the old one, whose channel closes.
    auto replacement = listen(1);
    EXPECT_EQ(recv_within(first), std::nullopt);
    reply(R"({"k":"v"})");
    EXPECT_EQ(recv_within(replacement), Json({{"k", "v"}}));
    EXPECT_EQ(recv_within(second), Json({{"k", "v"}}));
}

TEST_F(BridgePipeTest, ListenerThatIsGoneDoesNotStopTheOthers) {
    { auto dropped = listen(1); }
    // The first receiver dies at the end of its braces, and nothing here takes key 1 out again, so
    // the bridge meets a sender with no one to receive.
    auto alive = listen(2);
    reply("[1]");
    EXPECT_EQ(recv_within(alive), Json::array({1}));
}

TEST_F(BridgePipeTest, LateReplyAfterTheWaiterGaveUpFreesItsEntry) {
    auto listener = listen(1);
    { auto gave_up = wait_for(7); }
    // Dropping the receiver does not touch the map. The entry goes when a reply with its id
    // arrives or when reply_waiter_forget is called.
    EXPECT_EQ(waiter_count(), 1u);
    reply(R"({"id":7,"method":"m","params":1})");
    EXPECT_EQ(waiter_count(), 0u);
    EXPECT_EQ(recv_within(listener), Json::parse(R"({"id":7,"method":"m","params":1})"));

    // A timed-out waiter can also be forgotten at once; a live one stays.
    { auto timed_out = wait_for(8); }
    auto live = wait_for(9);
    for (std::uint32_t id : {8u, 9u}) {
        auto forget = reply_waiter_forget(bridge_->reply_waiters, id);
        ASSERT_TRUE(runtime::block_on(std::move(forget)));
    }
    auto guard = bridge_->reply_waiters->lock_blocking();
    EXPECT_FALSE(guard->contains(8));
    EXPECT_TRUE(guard->contains(9));
}

TEST_F(BridgePipeTest, TextThatIsNotJsonOrNotUtf8) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<Json> broadcast;  // what listeners get, if anything
        std::optional<Json> delivered;  // what waiter 5 gets, if anything
    };
    // Bad bytes inside a JSON string become U+FFFD and the message is routed; outside one they
    // spoil the whole text. Anything after the first value, even a NUL, does the same, so waiter 5
    // gets nothing although a good reply stands in front. An id given as text matches no waiter,
    // and the message is just broadcast.
    const std::vector<Case> cases = {
        {"empty", "", std::nullopt, std::nullopt},
        {"digits_then_letters", "12abc", std::nullopt, std::nullopt},
        {"two_values", R"({"id":5,"method":"m","params":1} {})", std::nullopt, std::nullopt},
        {"pipe_result_with_bad_bytes", "{\"id\":5,\"method\":\"m\xff\",\"params\":\"x\xc3\"}",
         Json({{"id", 5}, {"method", "m\uFFFD"}, {"params", "x\uFFFD"}}), Json("x\uFFFD")},
        {"not_a_pipe_result", R"({"id":"5","method":"m","params":1})",
         Json({{"id", "5"}, {"method", "m"}, {"params", 1}}), std::nullopt},
        {"bad_bytes_outside_json", "\xfe\xff", std::nullopt, std::nullopt},
        {"reply_then_nul", std::string(R"({"id":5,"method":"m","params":1})") + '\0' + "{}", std::nullopt, std::nullopt},
    };
    auto listener = listen(1);
    for (const auto& c : cases) {
        // Registered anew each round under the same id, which also takes the place of a waiter
        // left over from a case that delivered nothing.
        auto waiter = wait_for(5);
        reply(c.text);
        EXPECT_EQ(listener.try_recv(), c.broadcast) << c.name;
        EXPECT_EQ(waiter.try_recv(), c.delivered) << c.name;
    }
}

TEST_F(BridgePipeTest, NestingPastTheBoundIsRefusedAndLogged) {
    // nested(2) is [[]]: the depth equals the number of opening brackets, and the text is twice as
    // long.
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    struct Case {
        const char* name;
        std::string text;
        bool routed;
    };
    const std::vector<Case> cases = {
        {"at_the_bound", nested(json::max_json_depth), true},
        {"one_past_the_bound", nested(json::max_json_depth + 1), false},
        {"a_million_levels", nested(1'000'000), false},
        {"reply_with_deep_params", R"({"id":5,"method":"m","params":)" + nested(100'000) + "}", false},
        {"brackets_inside_text_do_not_count", R"({"id":5,"method":"m","params":")" + std::string(5000, '[') + R"("})",
         true},
    };
    auto listener = listen(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture capture;
        auto waiter = wait_for(5);
        reply(c.text);
        // The limit stands in the text as a number, so a change of json::max_json_depth must be
        // made here as well. One past the bound is 513 opening and 513 closing brackets, reported
        // as 1026 bytes.
        const std::string refusal =
            fmt::format("JSON from reply pipe refused: nested deeper than 512 levels ({} bytes)", c.text.size());
        const auto is_refusal = [&](const log::Record& r) {
            return r.level == log::Level::warn && r.target == "Plovin::json" && r.message == refusal;
        };
        if (c.routed) {
            EXPECT_EQ(recv_within(listener).value(), Json::parse(c.text));
            EXPECT_FALSE(capture.wait_for(is_refusal, 0ms));
        } else {
            // A million levels arrive in 4-byte reads: give them time on a loaded machine.
            ASSERT_TRUE(capture.wait_for(is_refusal, 120s));
            EXPECT_EQ(listener.try_recv(), std::nullopt);
            EXPECT_EQ(waiter.try_recv(), std::nullopt);
        }
        // The bridge still serves the next message.
        reply(R"({"after":true})");
        EXPECT_EQ(recv_within(listener), Json({{"after", true}}));
    }
}

TEST_F(BridgePipeTest, MessageAboveTheLimitIsDropped) {
    // The read loop on a server of our own, with a small limit.
    auto server = platform::PipeServer::create("limited");
    ASSERT_TRUE(server);
    auto waiters = std::make_shared<runtime::AsyncMutex<ChannelMap>>();
    auto listeners = std::make_shared<runtime::AsyncMutex<ChannelMap>>();
    auto [tx, rx] = runtime::make_channel<Json>(4);
    // The guard is a temporary and is released at the end of this statement; held longer, it would
    // block the read loop that routes through the same map.
    listeners->lock_blocking()->emplace(1, std::move(tx));

    struct Case {
        std::size_t size;
        bool routed;
    };
    // The limit of 64 counts the bytes of the text with its two quotes: 62 letters make 64 bytes
    // and are routed, 63 make 65 and are dropped.
    for (const Case c : {Case{64, true}, Case{65, false}, Case{4096, false}}) {
        std::string text = "\"" + std::string(c.size - 2, 'a') + "\"";
        // The writer needs its own thread, because this one is busy in block_on accepting the
        // connection and reading from it.
        std::thread writer([&] { raw_message(path_of("limited"), text); });
        // The coroutine takes what it needs as parameters, which are copied into its frame;
        // captures would stay in the lambda object, which would then have to outlive the
        // coroutine.
        auto read = runtime::block_on(
            [](platform::PipeServer* s, SharedChannelMap w, SharedChannelMap l) -> Async<bool> {
                auto connection = co_await s->accept();
                if (!connection) co_return false;
                co_await pipe_read_loop(std::move(*connection), w, l, 64);
                co_return true;
            }(&*server, waiters, listeners));
        writer.join();  // the connection was closed, however it ended
        ASSERT_TRUE(read && *read);
        auto got = rx.try_recv();
        EXPECT_EQ(got.has_value(), c.routed) << c.size;
        if (got) {
            EXPECT_EQ(got->get<std::string>().size(), c.size - 2);
        }
    }
}

// Peers that never finish their message are closed: beyond the bound the
// one waiting longest goes at once, the rest at their deadline; a real
// message meanwhile is routed as always.
TEST_F(BridgePipeTest, HeldConnectionsStayWithinTheBoundAndTheDeadline) {
    auto bounded = bridge_pipe_new(R"(\\.\pipe\bounded)", R"(\\.\pipe\unused)",
                                   {.connections = 3, .message_deadline = 2000ms});
    ASSERT_TRUE(bounded.server.running());
    auto [tx, rx] = runtime::make_channel<Json>(4);
    ASSERT_TRUE(runtime::block_on(bridge_pipe_add_listener(bounded, 1, std::move(tx))));
    std::vector<int> idle;
    // Of 20 connections the odd ones send half a message and the even ones nothing, so the bound
    // of 3 has to hold for both kinds.
    for (int i = 0; i < 20; ++i) {
        idle.push_back(plovin::testing::raw_connect(path_of("bounded")));
        ASSERT_GE(idle.back(), 0);
        if (i % 2 == 1) {
            ASSERT_TRUE(plovin::testing::write_fd(idle.back(), R"({"id":)"));  // half a message
        }
    }
    // recv gives 0 once the other end has closed and -1 while the connection is open with nothing
    // to read; MSG_DONTWAIT keeps an open one from blocking the test.
    const auto closed = [](int fd) {
        char byte;
        return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    };
    ASSERT_TRUE(raw_message(path_of("bounded"), R"({"real":1})"));
    EXPECT_EQ(recv_within(rx), Json({{"real", 1}}));
    // Beyond the bound the oldest went at once; the newest ones at their deadline.
    EXPECT_TRUE(closed(idle.front()));
    // Far above the 2000 ms message deadline, so a slow machine does not fail the test; the loop
    // ends as soon as all are closed.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!std::ranges::all_of(idle, closed) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(std::ranges::all_of(idle, closed));
    EXPECT_EQ(rx.try_recv(), std::nullopt) << "no half message is routed";
    for (int fd : idle) ::close(fd);
}

// A long message is routed whole but printed cut, with its length noted.
TEST_F(BridgePipeTest, LongMessageIsPrintedCut) {
    auto listener = listen(1);
    const Json message = {{"text", std::string(100000, 'x')}};
    const std::string text = message.dump();
    ::testing::internal::CaptureStdout();
    reply(text);
    const auto got = recv_within(listener);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, message);
    const auto at = out.find("pipe_rev_message: ");
    ASSERT_NE(at, std::string::npos) << out.substr(0, 200);
    const std::string line = out.substr(at, out.find('\n', at) - at);
    // The count is of the whole message: 9 bytes before the letters, 100000 letters and 2 bytes
    // after make 100011.
    EXPECT_EQ(line, "pipe_rev_message: " + text.substr(0, log::max_shown_bytes) + "… [cut: " +
                        std::to_string(text.size()) + " bytes in all]");
}

TEST_F(BridgePipeTest, SecondBridgeOnTheSameReplyPipeReceivesNothing) {
    // The name is already served by bridge_, so the second bridge comes up without a running
    // server. It still accepts listeners; they just get nothing.
    auto second = bridge_pipe_new(R"(\\.\pipe\reply)", R"(\\.\pipe\request)");
    EXPECT_FALSE(second.server.running());
    auto [tx, rx] = runtime::make_channel<Json>(4);
    auto add = bridge_pipe_add_listener(second, 1, std::move(tx));
    ASSERT_TRUE(runtime::block_on(std::move(add)));
    auto first = listen(1);

    reply(R"({"to":"first"})");
    EXPECT_EQ(recv_within(first), Json({{"to", "first"}}));
    EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST_F(BridgePipeTest, RequestIdsCountUpAndSkipZero) {
    auto take = [this] {
        auto task = bridge_pipe_next_id(*bridge_);
        return runtime::block_on(std::move(task)).value();
    };
    EXPECT_EQ(take(), 1u);
    EXPECT_EQ(take(), 2u);
    *bridge_->next_id->lock_blocking() = 0xFFFFFFFFu;
    // The counter holds the id to hand out next. After 0xFFFFFFFF it wraps to 0, which is passed
    // over, so the following id is 1.
    EXPECT_EQ(take(), 0xFFFFFFFFu);
    EXPECT_EQ(take(), 1u);
}

TEST_F(BridgePipeTest, SendAndPipeWriteReachThePeerAsCompactJson) {
    const std::string record = (root_ / "record.txt").string();
    const std::string ready = (root_ / "ready").string();
    pid_t peer = plovin::testing::start_process({plovin::testing::pipe_peer_path(), "serve", R"(\\.\pipe\request)",
                                                 "--record", record, "--count", "2", "--ready", ready});
    ASSERT_GT(peer, 0);
    // A write to a pipe nobody serves fails at once, so the test waits for the file the peer makes
    // when it is ready.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(std::filesystem::exists(ready));

    // Spaces go, key order stays and the Chinese text is written as it is, not escaped. send puts
    // nothing around the value, as the first recorded line shows.
    Json params = Json::parse(R"({"b": 1, "a": ["中文", null], "z": {"y": 2.5}})");
    auto sent = send(*bridge_, params);
    auto sent_result = runtime::block_on(std::move(sent));
    // Two layers: the outer result tells whether the task ran to its end, the inner one whether
    // the write succeeded.
    ASSERT_TRUE(sent_result && *sent_result) << (sent_result ? sent_result->error() : sent_result.error());
    Json request = {{"id", 3}, {"jsonrpc", "2.0"}, {"method", "getProcessList"}, {"params", nullptr}};
    auto written = pipe_write(R"(\\.\pipe\request)", request);
    auto written_result = runtime::block_on(std::move(written));
    ASSERT_TRUE(written_result && *written_result);
    // The peer leaves after two messages, so the record is complete when it is read.
    ASSERT_EQ(plovin::testing::wait_exit(peer), 0);

    std::ifstream in(record);
    std::string line1, line2;
    std::getline(in, line1);
    std::getline(in, line2);
    EXPECT_EQ(line1, R"({"b":1,"a":["中文",null],"z":{"y":2.5}})");
    EXPECT_EQ(line2, R"({"id":3,"jsonrpc":"2.0","method":"getProcessList","params":null})");
}

TEST_F(BridgePipeTest, RequestAnsweredByTheEchoPeerReachesItsWaiter) {
    pid_t peer = plovin::testing::start_process({plovin::testing::pipe_peer_path(), "serve", R"(\\.\pipe\request)",
                                                 "--record", (root_ / "record.txt").string(), "--count", "1",
                                                 "--reply", R"(\\.\pipe\reply)"});
    ASSERT_GT(peer, 0);
    auto next = bridge_pipe_next_id(*bridge_);
    const std::uint32_t id = runtime::block_on(std::move(next)).value();
    // Registered before the request is written, or a quick answer could find no waiter and be lost
    // to it.
    auto waiter = wait_for(id);
    Json request = {{"id", id}, {"jsonrpc", "2.0"}, {"method", "echo"}, {"params", {{"k", "v"}}}};
    // The peer may not serve yet: retry the write until it does.
    std::expected<void, std::string> written = std::unexpected("not tried");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!written && std::chrono::steady_clock::now() < deadline) {
        auto task = pipe_write(R"(\\.\pipe\request)", request);
        written = runtime::block_on(std::move(task)).value();
        if (!written) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(recv_within(waiter), Json({{"k", "v"}}));
    EXPECT_EQ(plovin::testing::wait_exit(peer), 0);
}

TEST_F(BridgePipeTest, AbsentRequestPipeFailsAtOnce) {
    auto task = send(*bridge_, Json::object());
    auto r = runtime::block_on(std::move(task));
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    // An absent pipe is told apart from a busy one by the text of its error.
    EXPECT_NE(r->error().find("not served"), std::string::npos) << r->error();
}

// Waits until the listener has a connection to take; -1 when none came in time.
int accept_within(int listener, std::chrono::seconds limit) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) != 1) return -1;
    return ::accept(listener, nullptr, nullptr);
}

// Whether the other end closed the connection within `limit`, seen without
// reading it (a read would let a waiting writer go on).
bool closed_unread(int fd, std::chrono::seconds limit) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) == 1 && (p.revents & POLLRDHUP);
}

// Every writer, the core request's detached one included, meets a peer that
// takes the connection but never reads: at its limit the connection is
// closed with the message cut short, and the write fails.
TEST_F(BridgePipeTest, WritesToAPeerThatNeverReadsEndAtTheirLimit) {
    // The backlog lets a writer connect and fill the socket's buffer while the test has not
    // accepted yet.
    const int server = plovin::testing::raw_listen(path_of("request"), 16);
    ASSERT_GE(server, 0);
    const std::string big(8u << 20, 'x');  // far beyond what the socket buffers
    bridge_->write_limit = 300ms;
    std::vector<std::shared_ptr<PendingReply>> pending;  // kept, so the requests stay awaited
    const auto core_request = [](BridgePipe* bridge, Json params) -> runtime::Async<std::shared_ptr<PendingReply>> {
        auto send = core_send_command(*bridge, "checkAnticheat", std::move(params), 60s);
        auto sent = co_await std::move(send);
        co_return std::make_shared<PendingReply>(std::move(sent));
    };
    struct Case {
        const char* name;
        // The write's failure; nothing for the detached writer, which reports none.
        std::function<std::optional<std::string>()> write;
    };
    const auto failure = [](std::expected<std::expected<void, std::string>, std::string> r) {
        // A write that succeeds gives a text of its own, so it fails the comparison below instead
        // of passing for no failure.
        return std::optional(!r ? r.error() : *r ? std::string("written whole") : r->error());
    };
    const Case cases[] = {
        {"send", [&] { return failure(runtime::block_on(send(*bridge_, Json(big)))); }},
        {"pipe_write", [&] { return failure(runtime::block_on(pipe_write(R"(\\.\pipe\request)", Json(big), {}, 300ms))); }},
        {"core request",
         [&] {
             pending.push_back(runtime::block_on(core_request(bridge_.get(), Json(big))).value());
             return std::optional<std::string>();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture capture;
        if (const auto failed = c.write()) {
            EXPECT_EQ(*failed, "pipe peer took no whole message in time");
        }
        // For the two direct writers the write is over by now; the connection has waited in the
        // backlog with the bytes that were sent.
        const int peer = accept_within(server, 30s);
        ASSERT_GE(peer, 0);
        EXPECT_TRUE(closed_unread(peer, 30s)) << "the writer still holds the connection";
        // Read only after the close was seen: reading sooner would make room and let the writer go
        // on.
        const std::string got = plovin::testing::read_to_end(peer);
        EXPECT_GT(got.size(), 0u);
        EXPECT_LT(got.size(), big.size()) << "the whole message went out";
        EXPECT_TRUE(capture.wait_for([](const log::Record& r) {
            return r.level == log::Level::warn && r.message.find("took no whole message") != std::string::npos;
        }));
        ::close(peer);
    }
    ::close(server);
}

// Both writers wait for a busy request pipe and give up after the limit.
class BusyRequestPipe : public BridgePipeTest, public ::testing::WithParamInterface<bool> {
protected:
    // The parameter picks the writer: true for send, false for pipe_write. Running the task to its
    // end here lets on_busy refer to the test's local variables.
    std::expected<void, std::string> write(Json value, BusyRetry retry) {
        if (GetParam()) {
            auto task = send(*bridge_, std::move(value), std::move(retry));
            return runtime::block_on(std::move(task)).value();
        }
        auto task = pipe_write(R"(\\.\pipe\request)", std::move(value), std::move(retry));
        return runtime::block_on(std::move(task)).value();
    }
};

TEST_P(BusyRequestPipe, IsRetriedUntilItHasRoom) {
    // With a backlog of 0 the filler connection alone fills the queue, so the next open finds the
    // pipe busy until the server accepts.
    int server = plovin::testing::raw_listen(path_of("request"), 0);
    ASSERT_GE(server, 0);
    int filler = plovin::testing::raw_connect(path_of("request"));
    ASSERT_GE(filler, 0);

    int busy_opens = 0;
    int first_client = -1;
    BusyRetry retry;
    retry.on_busy = [&] {
        // The server takes the waiting client after the first busy open.
        if (busy_opens++ == 0) first_client = ::accept(server, nullptr, nullptr);
    };
    auto r = write(Json{{"x", 1}}, retry);
    ASSERT_TRUE(r) << r.error();
    EXPECT_GE(busy_opens, 1);
    // The filler was accepted inside on_busy, so this accept takes the writer's connection. Its
    // message was small enough to wait in the socket buffer, though the writer has finished.
    int ours = ::accept(server, nullptr, nullptr);
    ASSERT_GE(ours, 0);
    EXPECT_EQ(plovin::testing::read_to_end(ours), R"({"x":1})");
    for (int fd : {ours, first_client, filler, server}) ::close(fd);
}

TEST_P(BusyRequestPipe, FailsOnceTheLimitIsReached) {
    int server = plovin::testing::raw_listen(path_of("request"), 0);
    ASSERT_GE(server, 0);
    int filler = plovin::testing::raw_connect(path_of("request"));
    ASSERT_GE(filler, 0);
    int busy_opens = 0;
    // At 20 ms a pause the limit leaves room for about ten tries, but a loaded machine may manage
    // fewer, so one busy open is all that is asked.
    BusyRetry retry{.pause = 20ms, .limit = 200ms, .on_busy = [&] { ++busy_opens; }};
    auto r = write(Json{{"x", 1}}, retry);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("busy"), std::string::npos) << r.error();
    EXPECT_GE(busy_opens, 1);
    ::close(filler);
    ::close(server);
}

INSTANTIATE_TEST_SUITE_P(Writers, BusyRequestPipe, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "send" : "pipe_write"; });

}  // namespace
}  // namespace plovin::services::bridge
