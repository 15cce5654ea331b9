/*
 * Drives the coroutine runtime from ordinary test threads: tasks go in through spawn or block_on,
 * and results come back through blocking joins and receives. Failures, cancellation included,
 * arrive as text in a std::expected instead of being thrown at the caller. The coroutine lambdas
 * capture nothing and take what they use as parameters, because the lambda object is a temporary
 * while the parameters live in the coroutine's frame. Where a parameter is a reference, the test
 * waits for the task before the object goes out of scope.
 */
#include "runtime/async_mutex.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/retry.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plovin::runtime {
namespace {

using namespace std::chrono_literals;

// Checks only that the task itself ended normally. If its result is a std::expected, that comes
// back as it is, so the timeout tests can look at the error inside. The message is built only on
// failure, so error() is not called on a success.
template <class T>
T run(Async<T> task) {
    auto r = block_on(std::move(task));
    EXPECT_TRUE(r.has_value()) << r.error();
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

TEST(Channel, ReceiveReportsClosedOnceLastSenderIsGoneAndQueueDrained) {
    auto [tx, rx] = make_unbounded_channel<int>();
    auto tx2 = tx;
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx2.try_send(2));
    tx = Sender<int>();
    std::vector<std::optional<int>> got;
    auto received = run([](Receiver<int> r, Sender<int> last) -> Async<std::vector<std::optional<int>>> {
        std::vector<std::optional<int>> out;
        out.push_back(co_await r.recv());
        out.push_back(co_await r.recv());
        last = Sender<int>();  // the last sender goes away while nothing is queued
        out.push_back(co_await r.recv());
        co_return out;
    }(std::move(rx), std::move(tx2)));
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0], 1);
    EXPECT_EQ(received[1], 2);
    EXPECT_EQ(received[2], std::nullopt);
}

TEST(Channel, SendFailsOnceReceiverIsGoneAndWakesBlockedSender) {
    auto [tx, rx] = make_channel<int>(1);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_FALSE(tx.try_send(2));  // full
    // The buffer holds one value, so this send has to wait. If close() comes before the task has
    // even started, the result is the same false.
    auto blocked = spawn(tx.send(3));
    // The blocked send stays pending until the receiver goes away.
    rx.close();
    auto r = blocked.join_blocking();
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
    EXPECT_FALSE(tx.try_send(4));
}

TEST(Channel, BoundedSendWaitsForRoomAndKeepsOrder) {
    auto [tx, rx] = make_channel<int>(2);
    auto producer = spawn([](Sender<int> s) -> Async<void> {
        for (int i = 0; i < 50; ++i) co_await s.send(i);
    }(tx));
    // The producer has its own copy. While this one lived, the channel would stay open after the
    // producer's end and the loop below would never finish.
    tx = Sender<int>();
    std::vector<int> got;
    while (auto v = rx.recv_blocking()) got.push_back(*v);
    ASSERT_EQ(got.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], i);
    EXPECT_TRUE(producer.join_blocking().has_value());
}

TEST(ReplySlot, DeliversOneValueOrReportsDroppedSender) {
    {
        auto [tx, rx] = make_reply_slot<std::string>();
        EXPECT_TRUE(tx.send("ok"));
        // The slot takes one value; a second send is refused and does not replace the first.
        EXPECT_FALSE(tx.send("again"));
        EXPECT_EQ(rx.recv_blocking(), "ok");
    }
    {
        // Moving the sender into a local that ends at once destroys it unused, which the receiver
        // sees as nullopt instead of waiting for ever.
        auto [tx, rx] = make_reply_slot<std::string>();
        { auto gone = std::move(tx); }
        EXPECT_EQ(rx.recv_blocking(), std::nullopt);
    }
}

TEST(Broadcast, SlowReceiverIsToldHowManyItMissedAndContinuesWithOldestKept) {
    // Room for four and ten values sent: 0 to 5 are lost, 6 to 9 stay. The receiver is told of the
    // 6 lost once, then goes on from the oldest kept. send() returns the number of receivers and
    // does not wait for a slow one.
    BroadcastSender<int> tx(4);
    auto rx = tx.subscribe();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(tx.send(i), 1u);

    EXPECT_EQ(rx.recv_blocking(), (BroadcastRecv<int>(Lagged{6})));
    for (int i = 6; i < 10; ++i) EXPECT_EQ(rx.recv_blocking(), BroadcastRecv<int>(i));
    tx.send(10);
    EXPECT_EQ(rx.recv_blocking(), BroadcastRecv<int>(10));
}

TEST(Broadcast, EveryReceiverSeesValuesSentAfterItSubscribed) {
    BroadcastSender<std::string> tx(16);
    // No receiver yet, so the count is 0 and later subscribers do not get this value. In the same
    // way b, which subscribes after "one", starts with "two".
    EXPECT_EQ(tx.send("before anyone listens"), 0u);
    auto a = tx.subscribe();
    tx.send("one");
    auto b = tx.subscribe();
    tx.send("two");
    EXPECT_EQ(a.recv_blocking(), BroadcastRecv<std::string>("one"));
    EXPECT_EQ(a.recv_blocking(), BroadcastRecv<std::string>("two"));
    EXPECT_EQ(b.recv_blocking(), BroadcastRecv<std::string>("two"));
}

TEST(Broadcast, ReceiveReportsClosedWhenAllSendersAreGone) {
    // Held in an optional so that the test can destroy the sender at a chosen moment. The value
    // sent before that is still delivered, and Closed comes after it.
    std::optional<BroadcastSender<int>> tx(std::in_place, 2);
    auto rx = tx->subscribe();
    tx->send(1);
    tx.reset();
    EXPECT_EQ(rx.recv_blocking(), BroadcastRecv<int>(1));
    EXPECT_EQ(rx.recv_blocking(), BroadcastRecv<int>(Closed{}));
}

TEST(Select, LosingSideConsumesNothing) {
    auto [atx, arx] = make_unbounded_channel<int>();
    auto [btx, brx] = make_unbounded_channel<std::string>();
    auto result = run([](Receiver<int>& a, Receiver<std::string>& b, Sender<std::string> bs) -> Async<int> {
        // Nothing is ready: the select parks on both; b's value wakes it.
        auto waiter = spawn([](Sender<std::string> s) -> Async<void> {
            co_await sleep_for(5ms);
            s.try_send("b-first");
        }(bs));
        auto first = co_await select(a, b);
        EXPECT_EQ(first.index(), 1u);
        EXPECT_EQ(std::get<1>(first), std::optional<std::string>("b-first"));
        co_await waiter.join();
        co_return 0;
    }(arx, brx, btx));
    EXPECT_EQ(result, 0);

    // Both ready: a wins and b's value stays queued for the next receive.
    atx.try_send(7);
    btx.try_send("kept");
    // With both ready, the first argument is taken. If select had also taken from b, the receive
    // after it would not find "kept".
    auto both = run([](Receiver<int>& a, Receiver<std::string>& b) -> Async<std::string> {
        auto r = co_await select(a, b);
        EXPECT_EQ(r.index(), 0u);
        auto next = co_await b.recv();
        co_return next.value_or("lost");
    }(arx, brx));
    EXPECT_EQ(both, "kept");
}

TEST(Select, WorksAcrossChannelAndBroadcast) {
    auto [tx, rx] = make_unbounded_channel<int>();
    BroadcastSender<int> btx(4);
    auto brx = btx.subscribe();
    btx.send(42);
    auto r = run([](Receiver<int>& a, BroadcastReceiver<int>& b) -> Async<int> {
        auto got = co_await select(a, b);
        // The outer get picks the broadcast side, the inner one the value, as opposed to Lagged or
        // Closed.
        co_return std::get<0>(std::get<1>(got));
    }(rx, brx));
    EXPECT_EQ(r, 42);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_EQ(rx.try_recv(), 1);
}

TEST(AsyncMutex, HandsOverInFifoOrder) {
    AsyncMutex<std::vector<int>> m;
    auto first = m.lock_blocking();
    std::vector<JoinHandle<void>> tasks;
    for (int i = 0; i < 8; ++i) {
        tasks.push_back(spawn([](AsyncMutex<std::vector<int>>& mx, int id) -> Async<void> {
            auto g = co_await mx.lock();
            g->push_back(id);
        }(m, i)));
        // Queue each waiter before starting the next, so the order is known.
        auto deadline = std::chrono::steady_clock::now() + 30s;
        // Tasks may start on different workers, so without this wait a later one could reach
        // lock() first.
        while (m.queued() < std::size_t(i + 1) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    }
    // Lets the first waiter in; each guard gives up the lock when its coroutine ends, which lets
    // in the next.
    first.unlock();
    for (auto& t : tasks) EXPECT_TRUE(t.join_blocking().has_value());
    auto g = m.lock_blocking();
    EXPECT_EQ(*g, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(AsyncMutex, AbortedWaiterDoesNotKeepTheLock) {
    AsyncMutex<int> m(0);
    auto held = m.lock_blocking();
    auto waiter = spawn([](AsyncMutex<int>& mx) -> Async<void> {
        auto g = co_await mx.lock();
        *g = 1;
    }(m));
    // Without this wait the abort could hit the task before it has queued, and the case under test
    // would not arise.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (m.queued() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    waiter.abort();
    auto r = waiter.join_blocking();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "cancelled");
    held.unlock();
    // try_lock does not wait, so it succeeds only if the unlock did not hand the lock to the
    // aborted waiter. The 0 shows that the waiter never got to its write.
    auto again = m.try_lock();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(**again, 0);
}

TEST(WithTimeout, FailsWithTimeoutAndAbortsTheOperation) {
    // tx stays alive for the whole test, so the channel cannot close and only the timeout can end
    // the receive.
    auto [tx, rx] = make_unbounded_channel<int>();
    auto r = run([](Receiver<int>& r) -> Async<std::expected<std::optional<int>, std::string>> {
        co_return co_await with_timeout(20ms, r.recv());
    }(rx));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "timeout");
}

// A plain int and a std::expected both come out of with_timeout as one flat std::expected, so the
// operation's own failure and a timeout arrive in the same place.
TEST(WithTimeout, PassesResultAndOwnFailureThrough) {
    auto ok = run([]() -> Async<std::expected<int, std::string>> {
        co_return co_await with_timeout(30s, []() -> Async<int> { co_return 5; }());
    }());
    EXPECT_EQ(ok, 5);
    auto failed = run([]() -> Async<std::expected<int, std::string>> {
        co_return co_await with_timeout(30s, []() -> Async<std::expected<int, std::string>> {
            co_return std::unexpected("own failure");
        }());
    }());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "own failure");
}

TEST(SpawnBlocking, RunsOffTheWorkersAndReturnsItsValue) {
    auto r = run([]() -> Async<bool> {
        co_return co_await spawn_blocking([] { return !global_runtime().in_worker_thread(); });
    }());
    EXPECT_TRUE(r);
}

// Awaited awake or asleep, a job gives its value or its failure and runs
// off the workers, whether it ends within the awake time or long after it.
TEST(SpawnBlocking, AwakeWaitsGiveTheJobsOutcomeWhateverItsLength) {
    struct Case {
        const char* name;
        std::chrono::microseconds job;
        bool throws;
    };
    const Case cases[] = {
        {"ends at once", 0us, false},
        {"ends long after the awake time", 50000us, false},
        {"throws at once", 0us, true},
        {"throws after the awake time", 50000us, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Uses block_on and not run(), because the throwing cases are meant to fail. Case goes in
        // by value, so the frame has its own copy.
        auto r = block_on([](Case c) -> Async<bool> {
            auto job = spawn_blocking_awake(
                [c] {
                    std::this_thread::sleep_for(c.job);
                    if (c.throws) throw std::runtime_error("job failed");
                    return !global_runtime().in_worker_thread();
                },
                100us);
            const bool off_workers = co_await std::move(job);
            co_return off_workers;
        }(c));
        if (c.throws) {
            ASSERT_FALSE(r.has_value());
            EXPECT_NE(r.error().find("job failed"), std::string::npos) << r.error();
        } else {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_TRUE(*r);
        }
    }
}

TEST(JoinHandle, ReportsThrownFailureAsText) {
    auto t = spawn([]() -> Async<int> {
        throw std::runtime_error("boom");
        // Never reached, yet it makes this lambda a coroutine. Without it the call itself would
        // throw, before spawn had a task to report on.
        co_return 1;
    }());
    auto r = t.join_blocking();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "boom");
}

}  // namespace
}  // namespace plovin::runtime

namespace plovin::runtime {
namespace {

TEST(JoinHandle, AbortRightAfterSpawnIsNotLost) {
    // Repeated so that the abort can meet the task at different stages of starting. tx stays alive
    // in each round, so the receive cannot end by itself: a lost abort would leave the join
    // waiting for ever.
    for (int i = 0; i < 200; ++i) {
        auto [tx, rx] = make_unbounded_channel<int>();
        auto t = spawn([](Receiver<int> r) -> Async<int> {
            auto v = co_await r.recv();
            co_return v.value_or(-1);
        }(std::move(rx)));
        t.abort();
        auto r = t.join_blocking();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "cancelled");
    }
}


// A task's own executor, handed out while the task waits for `release`.
struct HeldTask {
    JoinHandle<void> handle;
    Executor executor;
    // A value sent, or this sender going away, ends the wait and with it the task.
    Sender<int> release;
};

HeldTask hold_task() {
    auto [ex_tx, ex_rx] = make_reply_slot<Executor>();
    auto [rel_tx, rel_rx] = make_unbounded_channel<int>();
    auto handle = spawn([](ReplySender<Executor> out, Receiver<int> wait) -> Async<void> {
        out.send(co_await asio::this_coro::executor);
        (void)co_await wait.recv();
    }(std::move(ex_tx), std::move(rel_rx)));
    auto executor = ex_rx.recv_blocking();
    EXPECT_TRUE(executor.has_value());
    return {std::move(handle), std::move(*executor), std::move(rel_tx)};
}

TEST(TaskExecutor, HandlersOfOneTaskNeverOverlapAndKeepEachSendersOrder) {
    auto held = hold_task();
    // Plain threads post; one chain inside the task queues each link from the
    // one before, as a continuation (index kThreads).
    constexpr int kThreads = 4, kEach = 400;
    // Handlers currently inside record(). fetch_add returns the count before the add, so anything
    // but 0 means a second handler came in before the first was out.
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    // Plain vectors with no lock: the executor under test is what keeps the handlers apart.
    std::vector<std::vector<int>> seen(kThreads + 1);
    std::atomic<int> done{0};
    auto record = [&](int sender, int seq) {
        if (inside.fetch_add(1) != 0) overlapped = true;
        seen[sender].push_back(seq);
        inside.fetch_sub(1);
        // Counted last, so once the total is reached every push into seen is done and the test
        // thread may read it.
        done.fetch_add(1);
    };
    // A std::function can call itself by name. It runs 400 links, 0 to 399, and must outlive them,
    // as each handler refers to it.
    std::function<void(int)> link = [&](int seq) {
        record(kThreads, seq);
        if (seq + 1 < kEach) asio::defer(held.executor, [&, seq] { link(seq + 1); });
    };
    asio::post(held.executor, [&] { link(0); });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                if (i % 2) {
                    asio::post(held.executor, [&, t, i] { record(t, i); });
                } else {
                    asio::dispatch(held.executor, [&, t, i] { record(t, i); });
                }
            }
        });
    }
    // The join says that all posts and dispatches are handed over, not that they have run; hence
    // the wait for (4 + 1) * 400 = 2000.
    for (auto& th : threads) th.join();
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (done.load() < (kThreads + 1) * kEach && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    held.release.try_send(0);
    EXPECT_TRUE(held.handle.join_blocking().has_value());
    EXPECT_FALSE(overlapped.load());
    for (int t = 0; t <= kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), std::size_t(kEach)) << "sender " << t;
        for (int i = 0; i < kEach; ++i) EXPECT_EQ(seen[t][i], i) << "sender " << t;
    }
}

// A wake-up from a worker and one from a plain thread both resume the task.
TEST(Waker, WakeFromAWorkerOrAPlainThreadResumesTheTask) {
    for (int round = 0; round < 50; ++round) {
        auto [tx, rx] = make_unbounded_channel<int>();
        auto waiter = spawn([](Receiver<int> r) -> Async<int> { co_return (co_await r.recv()).value_or(-1); }(
            std::move(rx)));
        if (round % 2) {
            std::thread([s = tx, round] { s.try_send(round); }).join();
        } else {
            auto waker = spawn([](Sender<int> s, int v) -> Async<void> {
                co_await sleep_for(1ms);  // the waiter parks meanwhile
                s.try_send(v);
            }(tx, round));
            EXPECT_TRUE(waker.join_blocking().has_value());
        }
        EXPECT_EQ(waiter.join_blocking(), round);
    }
}

// Woken and aborted at once, from a worker or from a plain thread: the task
// either has its value or reports "cancelled", and the values stay in order.
TEST(Waker, WakeAndAbortTogetherNeverHangOrReorder) {
    for (int round = 0; round < 200; ++round) {
        auto [tx, rx] = make_unbounded_channel<int>();
        auto target = spawn([](Receiver<int> r) -> Async<std::vector<int>> {
            std::vector<int> got;
            while (auto v = co_await r.recv()) got.push_back(*v);
            co_return got;
        }(std::move(rx)));
        if (round % 2 == 0) {
            for (int i = 0; i < 3; ++i) tx.try_send(i);
            target.abort();
        } else {
            auto killer = spawn([](Sender<int> s, JoinHandle<std::vector<int>> t) -> Async<void> {
                for (int i = 0; i < 3; ++i) s.try_send(i);
                t.abort();
                co_return;
            }(tx, target));
            EXPECT_TRUE(killer.join_blocking().has_value());
        }
        // Closes the channel, so a target that escaped the abort leaves its loop. It must then
        // have all three values; a partial list is not allowed.
        tx = Sender<int>();
        auto r = target.join_blocking();
        if (r) {
            EXPECT_EQ(*r, (std::vector<int>{0, 1, 2})) << "round " << round;
        } else {
            EXPECT_EQ(r.error(), "cancelled") << "round " << round;
        }
    }
}

// A task spawned from a worker that ends without ever waiting still reports
// its value to a joiner, and an abort after its end changes nothing.
TEST(JoinHandle, TaskThatNeverWaitsReportsItsValue) {
    auto total = run([]() -> Async<int> {
        int sum = 0;
        for (int i = 0; i < 100; ++i) {
            auto t = spawn([](int v) -> Async<int> { co_return v; }(i));
            auto v = co_await t.join();
            t.abort();
            // A failure counts as -1000, so the sum cannot come out as 0 + 1 + ... + 99 = 4950 if
            // a task failed.
            sum += v.value_or(-1000);
        }
        co_return sum;
    }());
    EXPECT_EQ(total, 4950);
}

// A worker held up inside a handler does not hold up work that other
// threads hand to the runtime.
TEST(Runtime, WorkFromOtherThreadsRunsWhileAWorkerIsHeldUp) {
    std::atomic<bool> release{false};
    auto [started_tx, started_rx] = make_reply_slot<int>();
    auto stuck = spawn([](std::atomic<bool>& go, ReplySender<int> started) -> Async<void> {
        started.send(1);
        // The loop below spins without a co_await and so keeps its worker thread; the deadline
        // frees it if release never comes.
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!go.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        co_return;
    }(release, std::move(started_tx)));
    EXPECT_EQ(started_rx.recv_blocking(), 1);
    auto other = block_on([]() -> Async<int> {
        co_await sleep_for(1ms);
        co_return co_await spawn_blocking([] { return 3; });
    }());
    release = true;
    EXPECT_EQ(other, 3);
    EXPECT_TRUE(stuck.join_blocking().has_value());
}

// A process that never needed the runtime before its end (a second start
// handing over) may still be asked for it once its end has begun: the exit
// signals' watcher spawns the exit routine while the static objects go.
// What is spawned then never runs. In a process of its own, so that the
// runtime is shut down before anything made it.
TEST(RuntimeDeathTest, NothingRunsOnceTheEndHasComeEvenWithoutAnEarlierRuntime) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    // The threadsafe style runs the test program anew for the child, so no runtime made by earlier
    // tests is carried into it. The flag is global to the process, hence saved and put back.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 0 only if block_on gave no value and the runtime reports itself
    // stopped. _Exit leaves at once, without destroying static objects.
    EXPECT_EXIT(
        {
            shutdown_global_runtime();
            auto ran = block_on([]() -> Async<int> { co_return 1; }());
            std::_Exit(!ran && global_runtime().stopped() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace plovin::runtime
