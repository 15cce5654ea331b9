/*
 * Checks how a request to the core is written, how long it may wait and how its reply finds the
 * caller. The first tests need no core: they build requests directly or feed replies through a
 * channel by hand. The later ones use the fixture, where launch starts a core with a script per
 * method, send puts out a request and await takes its reply or its timeout. They often end by
 * checking that no waiter is left, since a leftover would mean that a finished request is still
 * registered.
 */
#include "services/bridge/core_request.hpp"

#include "runtime/log.hpp"
#include "support/core_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace plovin::services::bridge {
namespace {

using namespace std::chrono_literals;
using plovin::testing::core_event;
using plovin::testing::wait_core_record;

TEST(CoreRequest, KeysInOrderAndCompact) {
    // "b" is given before "a" and must stay first, so the parameters keep the caller's order
    // instead of being sorted. The next check shows that null parameters are written out, not
    // dropped.
    EXPECT_EQ(core_request(12, "getProcessList", Json{{"b", 1}, {"a", "x y"}}).dump(),
              R"({"id":12,"jsonrpc":"2.0","method":"getProcessList","params":{"b":1,"a":"x y"}})");
    EXPECT_EQ(core_request(1, "stopVund", nullptr).dump(), R"({"id":1,"jsonrpc":"2.0","method":"stopVund","params":null})");
}

TEST(CoreRequest, StartWaitsLongerThanEveryOtherMethod) {
    for (const char* method : {"stopVund", "checkAnticheat", "getGameProcessInfo", "getProcessList", "sendCommand", ""})
        EXPECT_EQ(core_request_timeout(method), 15s) << method;
    EXPECT_EQ(core_request_timeout("startVund"), 120s);
    // The method name is matched with its exact case, so this spelling gets the ordinary limit.
    EXPECT_EQ(core_request_timeout("startvund"), 15s);
    EXPECT_EQ(core_request_timeout("startVund", CoreRequestLimits{2s, 1s}), 2s);
}

TEST(CoreReply, StringsHoldingJsonTextBecomeTheirValue) {
    // Builds `depth` opening brackets followed by as many closing ones: a depth of 3 gives [[[]]].
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const std::string deep_then_key = R"({"a":)" + nested(100'000) + R"(,"b":1})";
    struct Case {
        Json reply;
        Json want;
    };
    // Text that is wholly valid JSON is replaced by its value, but only at the top: the "{}"
    // inside an object stays a string. Strings with a zero byte are built with an explicit length,
    // 11 and 4, because without it they would end at that byte and become valid JSON. A nesting of
    // 512 must still be read, while the one of 100,000 stays text as a whole.
    const Case cases[] = {
        {Json(R"({"a":[1,2]})"), Json{{"a", {1, 2}}}},
        {Json("[true]"), Json::array({true})},
        {Json("12"), Json(12)},
        {Json("not json {"), Json("not json {")},
        {Json(""), Json("")},
        {Json{{"a", "{}"}}, Json{{"a", "{}"}}},
        {Json(nullptr), Json(nullptr)},
        // Text the reader refuses stays the text it was.
        {Json(std::string("123\0garbage", 11)), Json(std::string("123\0garbage", 11))},
        {Json(std::string("[1]\0", 4)), Json(std::string("[1]\0", 4))},
        {Json(deep_then_key), Json(deep_then_key)},
        {Json(nested(512)), Json::parse(nested(512))},
    };
    for (const auto& c : cases) {
        auto channel = runtime::make_channel<Json>(1);
        // The channel has room for one message, so the reply can be put in before anyone is
        // receiving.
        ASSERT_TRUE(channel.first.try_send(c.reply));
        EXPECT_EQ(runtime::block_on(receive_response(std::move(channel.second))).value(), c.want) << c.reply.dump();
    }
}

TEST(CoreReply, ClosedChannelIsAnError) {
    auto channel = runtime::make_channel<Json>(1);
    // Assigning an empty sender drops the channel's sender, so the receiver finds the channel
    // closed without a reply.
    channel.first = JsonSender();
    EXPECT_EQ(runtime::block_on(receive_response(std::move(channel.second))).value(),
              std::unexpected(std::string(reply_lost)));
}

using CoreRequestTest = plovin::testing::CoreFixture;

// One caller of the concurrent test. Its number n travels in the parameters, so the echoed reply
// shows whose request it answers.
runtime::Async<std::expected<Json, std::string>> ask(shell::Managed<BridgePipe> bridge, int n) {
    Json params = Json::object();
    params["n"] = n;
    auto send = CoreRequestTest::send_on(bridge, "sendCommand", std::move(params), std::chrono::seconds(30));
    auto pending = co_await std::move(send);
    auto wait = await_core_reply(std::move(pending));
    auto reply = co_await std::move(wait);
    co_return reply;
}

TEST_F(CoreRequestTest, ConsecutiveIdsInTheirOwnOrderOnTheWire) {
    ASSERT_TRUE(launch());
    // Both requests are out before either is awaited. With no script for the method, the core
    // answers with the request's own parameters, so each reply can be matched to its request.
    auto first = send("getProcessList", Json{{"n", 1}});
    auto second = send("getProcessList", Json{{"n", 2}});
    EXPECT_EQ(second.id, first.id + 1);
    EXPECT_EQ(await(std::move(first)), Json({{"n", 1}}));
    EXPECT_EQ(await(std::move(second)), Json({{"n", 2}}));
    EXPECT_THAT(received(), ::testing::UnorderedElementsAre(
                                R"({"id":1,"jsonrpc":"2.0","method":"getProcessList","params":{"n":1}})",
                                R"({"id":2,"jsonrpc":"2.0","method":"getProcessList","params":{"n":2}})"));
    EXPECT_EQ(waiter_count(), 0u);
}

TEST_F(CoreRequestTest, RepliesOutOfOrderReachTheirCallers) {
    // The first reply is held back until the second has gone out.
    ASSERT_TRUE(launch({{"methods",
                         {{"getGameProcessInfo", {{"hold", true}, {"reply", {{"for", "first"}}}}},
                          {"checkAnticheat", {{"reply", {{"for", "second"}}}}}}}}));
    auto first = send("getGameProcessInfo", Json{{"pid", 7}});
    // The second request waits until the core has noted the first, which fixes their arrival
    // order; otherwise the held reply could not be told apart from a late request.
    ASSERT_TRUE(wait_core_record(core_dir_, core_event("request")));
    auto second = send("checkAnticheat", nullptr);
    EXPECT_EQ(await(std::move(second)), Json({{"for", "second"}}));
    EXPECT_EQ(await(std::move(first)), Json({{"for", "first"}}));
    // The core notes a reply once it is sent, which may be after it arrived here.
    ASSERT_TRUE(wait_core_record(core_dir_, core_event("reply"), 2));
    std::vector<int> reply_ids;
    for (const auto& e : plovin::testing::core_record(core_dir_))
        if (e["event"] == "reply") reply_ids.push_back(e["id"]);
    // The ids were given as 1 and 2, so this order proves that the replies really crossed on the
    // way and were matched by id, not by arrival.
    EXPECT_EQ(reply_ids, (std::vector<int>{2, 1}));
}

TEST_F(CoreRequestTest, ConcurrentCallersEachGetTheirOwnReply) {
    // The differing delays, 300 ms and none, let replies come back in another order than the
    // requests went out.
    ASSERT_TRUE(launch({{"methods", {{"sendCommand", Json::array({{{"delay_ms", 300}}, {{"delay_ms", 0}}})}}}}));
    std::vector<runtime::JoinHandle<std::expected<Json, std::string>>> calls;
    for (int i = 0; i < 8; ++i) {
        calls.push_back(runtime::spawn(ask(bridge_, i)));
    }
    for (int i = 0; i < 8; ++i) EXPECT_EQ(calls[i].join_blocking().value(), Json({{"n", i}})) << i;
    EXPECT_EQ(waiter_count(), 0u);
}

TEST_F(CoreRequestTest, LateReplyAfterTheTimeOutIsDropped) {
    // The reply to checkAnticheat goes out only behind the next reply.
    ASSERT_TRUE(launch({{"methods", {{"checkAnticheat", {{"hold", true}, {"reply", "late"}}}}}}));
    auto late = send("checkAnticheat", nullptr, 100ms);
    // Kept aside because the pending request is moved away on the next line, and the id is needed
    // to recognise the late reply.
    const auto late_id = late.id;
    EXPECT_EQ(await(std::move(late)), std::unexpected(std::string(reply_timed_out)));
    EXPECT_EQ(waiter_count(), 0u) << "the timed-out waiter is freed at once";

    // This request makes the core let go of the held reply, which now arrives with nobody waiting
    // for it.
    auto next = send("getProcessList", Json{{"after", "late"}});
    EXPECT_EQ(await(std::move(next)), Json({{"after", "late"}}));
    // Only once the core has noted the late reply as sent does the last request go out, to show
    // that the connection still works and that the stray reply is not handed to another caller.
    ASSERT_TRUE(wait_core_record(core_dir_, [&](const Json& e) { return e["event"] == "reply" && e["id"] == late_id; }));
    auto after = send("getProcessList", Json{{"n", 3}});
    EXPECT_EQ(await(std::move(after)), Json({{"n", 3}}));
    EXPECT_EQ(waiter_count(), 0u);
}

TEST_F(CoreRequestTest, WrongIdOrNoAnswerEndsInTimeout) {
    // A reply under an id that nobody waits for counts as no reply, so both requests have to run
    // into their 300 ms limit and leave no waiter behind.
    ASSERT_TRUE(launch({{"methods", {{"stopVund", {{"id_offset", 100}}}, {"startVund", {{"no_answer", true}}}}}}));
    auto wrong = send("stopVund", nullptr, 300ms);
    auto silent = send("startVund", Json{{"game", 1}}, 300ms);
    EXPECT_EQ(await(std::move(wrong)), std::unexpected(std::string(reply_timed_out)));
    EXPECT_EQ(await(std::move(silent)), std::unexpected(std::string(reply_timed_out)));
    EXPECT_EQ(waiter_count(), 0u);
}

TEST_F(CoreRequestTest, StringParamsHoldingJsonTextTravelAsText) {
    ASSERT_TRUE(launch({{"methods", {{"startVund", {{"reply", "not json {"}}}}}}));
    // The two directions differ: a string in the parameters is sent as a string, with its inner
    // quotes escaped, while the same string coming back as a reply is read as JSON and becomes an
    // object.
    auto echoed = send("sendCommand", Json(R"({"key":"F1","on":true})"));
    EXPECT_EQ(await(std::move(echoed)), Json({{"key", "F1"}, {"on", true}}));
    auto plain = send("startVund", nullptr);
    EXPECT_EQ(await(std::move(plain)), Json("not json {"));
    EXPECT_THAT(received(), ::testing::Contains(
                                R"({"id":1,"jsonrpc":"2.0","method":"sendCommand","params":"{\"key\":\"F1\",\"on\":true}"})"));
}

TEST_F(CoreRequestTest, WithoutACoreEveryRequestTimesOut) {
    // The capture must exist before the request is sent, or the record would be missed.
    log::Capture capture;
    auto pending = send("getProcessList", Json{{"a", 1}}, 200ms);
    EXPECT_EQ(await(std::move(pending)), std::unexpected(std::string(reply_timed_out)));
    EXPECT_EQ(waiter_count(), 0u);
    // Even without a core the attempt is logged, with the parameters as compact JSON text. The
    // check waits for the record instead of expecting it to be there at once.
    EXPECT_TRUE(capture.wait_for([](const log::Record& r) {
        return r.level == log::Level::debug && r.field("name") == "pipe_send_message" && r.field("method") == "getProcessList" &&
               r.field("params") == R"({"a":1})";
    }));
}

}  // namespace
}  // namespace plovin::services::bridge
