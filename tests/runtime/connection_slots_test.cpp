/*
 * Checks how a bounded set of connection slots makes room when it is full. A connection is
 * admitted into the pending room and may move on to the established one; each room has its own
 * limit. When a room is full, the connection that has waited longest for its peer is told to drop,
 * but its place comes free only once its slot is released. The tests therefore fill a room, start
 * a newcomer on its own task, wait for the drop flag, release the dropped connection and then
 * expect the newcomer to get in.
 */
#include "runtime/connection_slots.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace plovin::runtime {
namespace {

using namespace std::chrono_literals;
using Kind = ConnectionSlots::Kind;

// Polls every millisecond and tests the condition before the deadline, so it is checked at least
// once. False means the limit passed.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A stand-in connection: holds its slot until it is told to end or is
// dropped (its drop function ends it, as an aborted task would).
struct Held {
    // Destroying the Held lets go of this pointer, which is how the tests end a connection.
    ConnectionSlotPtr slot;
    std::atomic<bool> dropped{false};
};

// Blocks until admission, so call it only while the pending room has a free place. The drop
// function keeps a raw pointer to the Held; it stays valid when the unique_ptr is moved into a
// vector, because the object itself does not move.
std::unique_ptr<Held> take(const std::shared_ptr<ConnectionSlots>& slots) {
    auto held = std::make_unique<Held>();
    auto got = block_on(slots->admit());
    EXPECT_TRUE(got.has_value());
    held->slot = std::move(*got);
    held->slot->on_drop([h = held.get()] { h->dropped = true; });
    return held;
}

// Admission on a task of its own: done once it has a slot.
struct Newcomer {
    JoinHandle<ConnectionSlotPtr> task;
    // Admission runs on a spawned task because it cannot finish while the room is full, and the
    // test must go on to free a place.
    explicit Newcomer(const std::shared_ptr<ConnectionSlots>& slots) : task(spawn(slots->admit())) {}
    bool admitted() const { return task.finished(); }
};

TEST(ConnectionSlots, FullRoomDropsTheLongestWaitingAndAdmitsOnceItEnded) {
    // The calls below mark 1, 0, 2 and then 1 again as waiting. The last call moves 1 behind the
    // others, leaving the order 0, 2, 1, so 0 is the one to drop.
    auto slots = ConnectionSlots::make({.pending = 3, .established = 1});
    std::vector<std::unique_ptr<Held>> held;
    for (int i = 0; i < 3; ++i) held.push_back(take(slots));
    held[1]->slot->waiting();
    held[0]->slot->waiting();
    held[2]->slot->waiting();
    held[1]->slot->waiting();  // fresh activity: to the back again

    Newcomer next(slots);
    ASSERT_TRUE(wait_until([&] { return held[0]->dropped.load(); }));
    EXPECT_FALSE(held[1]->dropped);
    EXPECT_FALSE(held[2]->dropped);
    EXPECT_FALSE(next.admitted()) << "the room is taken until the dropped connection has ended";
    held[0].reset();
    ASSERT_TRUE(wait_until([&] { return next.admitted(); }));
    EXPECT_EQ(slots->held(Kind::pending), 3u);
    EXPECT_FALSE(held[2]->dropped) << "one newcomer drops one connection";
}

TEST(ConnectionSlots, ConnectionsAtWorkAreNeverDropped) {
    auto slots = ConnectionSlots::make({.pending = 2, .established = 1});
    auto first = take(slots);
    auto second = take(slots);
    first->slot->waiting();
    first->slot->working();  // its peer's data came

    Newcomer next(slots);
    // That nothing happens cannot be waited for, so the newcomer gets some time to do the wrong
    // thing. The second connection never called waiting and counts as at work too.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(first->dropped);
    EXPECT_FALSE(second->dropped);
    EXPECT_FALSE(next.admitted());
    // As soon as one waits for its peer again, it makes room.
    second->slot->waiting();
    ASSERT_TRUE(wait_until([&] { return second->dropped.load(); }));
    second.reset();
    ASSERT_TRUE(wait_until([&] { return next.admitted(); }));
    EXPECT_FALSE(first->dropped);
}

TEST(ConnectionSlots, PendingFloodLeavesEstablishedConnectionsAlone) {
    auto slots = ConnectionSlots::make({.pending = 2, .established = 2});
    auto served = take(slots);
    ASSERT_TRUE(block_on(served->slot->establish()).has_value());
    served->slot->waiting();  // quiet for long: the longest waiting of all
    EXPECT_EQ(slots->held(Kind::established), 1u);
    EXPECT_EQ(slots->held(Kind::pending), 0u);

    std::vector<std::unique_ptr<Held>> flood;
    // Two rounds fill the pending room. From the third on, each newcomer needs one of the two
    // flood connections dropped and erased before it is admitted.
    for (int round = 0; round < 20; ++round) {
        Newcomer next(slots);
        if (flood.size() == 2) {
            auto it = std::ranges::find_if(flood, [](const auto& h) { return h->dropped.load(); });
            ASSERT_TRUE(wait_until([&] {
                it = std::ranges::find_if(flood, [](const auto& h) { return h->dropped.load(); });
                return it != flood.end();
            }));
            flood.erase(it);
        }
        ASSERT_TRUE(wait_until([&] { return next.admitted(); }));
        auto h = std::make_unique<Held>();
        h->slot = *next.task.join_blocking();
        h->slot->on_drop([p = h.get()] { p->dropped = true; });
        // Makes this connection a candidate for dropping; otherwise later rounds would find
        // nothing to evict and time out.
        h->slot->waiting();
        flood.push_back(std::move(h));
        EXPECT_LE(slots->held(Kind::pending), 2u);
    }
    EXPECT_FALSE(served->dropped);

    // A full established room drops its own longest waiting.
    flood.clear();
    auto second = take(slots);
    ASSERT_TRUE(block_on(second->slot->establish()).has_value());
    second->slot->waiting();
    auto third = take(slots);
    // The established room already holds served and second, so this promotion can finish only
    // after served is released below. Run in place, it would block the test.
    auto promote = spawn(third->slot->establish());
    ASSERT_TRUE(wait_until([&] { return served->dropped.load(); }));
    EXPECT_FALSE(second->dropped);
    served.reset();
    ASSERT_TRUE(promote.join_blocking().has_value());
    EXPECT_EQ(slots->held(Kind::established), 2u);
}

TEST(ConnectionSlots, DropBeforeTheDropFunctionIsKnownRunsItWhenGiven) {
    auto slots = ConnectionSlots::make({.pending = 1, .established = 1});
    auto got = block_on(slots->admit());
    ASSERT_TRUE(got);
    ConnectionSlotPtr slot = *got;
    slot->waiting();
    EXPECT_TRUE(slots->drop_longest_waiting());
    EXPECT_TRUE(slot->dropped());
    // The dropped connection still holds its slot but no longer counts as waiting, so it is not
    // picked twice.
    EXPECT_FALSE(slots->drop_longest_waiting()) << "nothing else waits";
    bool ran = false;
    // The drop came first, so the function must run inside this call; the plain bool is read
    // straight after it.
    slot->on_drop([&] { ran = true; });
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace plovin::runtime
