/*
 * Runs the event store through coroutine scenarios, each driven to its end by runtime::block_on. A
 * scenario registers callbacks for an event kind, emits JSON payloads and notes in order what
 * arrived and how many receivers the kind's channel has. The callbacks pass payloads on to a test
 * channel that the scenario reads. A stopped listener goes away some time after the stop, so a
 * scenario waits for the receiver count before it relies on it. Each one ends with its kinds
 * having no channel, which leaves the shared store clear for the next.
 */
#include "store/event_store.hpp"

#include "runtime/retry.hpp"

#include <gtest/gtest.h>

using namespace plovin;
using namespace std::chrono_literals;
using store::EventKind;
using store::Json;

// The scenarios run as coroutines that record what they saw; the checks run
// in the test bodies (gtest's macros do not compile inside coroutines).

namespace {

using Seen = std::vector<Json>;

// Both arguments are taken by value, so they live in the coroutine's frame until the send is done.
runtime::Async<void> forward(runtime::Sender<Json> out, Json payload) { co_await out.send(std::move(payload)); }

store::EventCallback forwarder(const runtime::Sender<Json>& out) {
    // The lambda is not a coroutine itself; it hands a copy of the sender to one. A coroutine
    // lambda would reach its captures through the closure, which might be gone when it resumes.
    return [out](Json p) { return forward(out, std::move(p)); };
}

// Waits (generously) until the kind's channel has `want` receivers
// (nullopt: no channel); records "ok" or "stuck".
runtime::Async<Json> wait_receivers(EventKind kind, std::optional<std::size_t> want) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        auto n = co_await store::event_channel_receivers(kind);
        // Both sides are optionals, so nullopt (no channel) and 0 (a channel without receivers)
        // are different answers.
        if (n == want) co_return Json("ok");
        if (std::chrono::steady_clock::now() > deadline) co_return Json("stuck");
        co_await runtime::sleep_for(5ms);
    }
}

runtime::Async<Json> recv_within(runtime::Receiver<Json>& rx) {
    // Two layers are unwrapped: the outer one is empty when the 30 seconds run out, the inner one
    // when the receive gives no payload. Both become "nothing", so a failure shows in the record
    // and does not hang the test.
    auto r = co_await runtime::with_timeout(30s, rx.recv());
    if (!r || !*r) co_return Json("nothing");
    co_return std::move(**r);
}

runtime::Async<Json> receivers_now(EventKind kind) {
    auto n = co_await store::event_channel_receivers(kind);
    co_return n ? Json(*n) : Json("none");
}

runtime::Async<Seen> shared_channel_scenario() {
    Seen seen;
    const auto kind = EventKind::HotKeyDown;
    co_await store::event_emit(kind, Json("nobody"));
    // Emitting without a listener must not create a channel.
    seen.push_back(co_await receivers_now(kind));  // none

    auto ch_a = runtime::make_unbounded_channel<Json>();
    auto ch_b = runtime::make_unbounded_channel<Json>();
    store::EventCallback cb_a = forwarder(ch_a.first);
    auto a = co_await store::event_listen(kind, std::move(cb_a));
    store::EventCallback cb_b = forwarder(ch_b.first);
    auto b = co_await store::event_listen(kind, std::move(cb_b));
    co_await store::event_emit(kind, Json("F1"));
    seen.push_back(co_await recv_within(ch_a.second));  // F1
    seen.push_back(co_await recv_within(ch_b.second));  // F1

    store::listener_stop(std::move(a));
    // The wait is needed before F2 is sent: a listener still on its way out could put F2 into
    // ch_a, where "after" is expected later.
    seen.push_back(co_await wait_receivers(kind, 1));  // ok
    co_await store::event_emit(kind, Json("F2"));
    seen.push_back(co_await recv_within(ch_b.second));  // F2

    store::listener_stop(std::move(b));
    seen.push_back(co_await wait_receivers(kind, std::nullopt));  // ok
    co_await store::event_emit(kind, Json("lost"));

    // Forwards into ch_a again, so a "lost" payload that had been kept for later listeners would
    // come out ahead of "after".
    store::EventCallback cb_c = forwarder(ch_a.first);

    auto c = co_await store::event_listen(kind, std::move(cb_c));
    co_await store::event_emit(kind, Json("after"));
    seen.push_back(co_await recv_within(ch_a.second));  // after ("lost" never arrives)
    store::listener_stop(std::move(c));
    seen.push_back(co_await wait_receivers(kind, std::nullopt));  // ok
    co_return seen;
}

runtime::Async<void> busy_on_first(runtime::Sender<Json> out, std::shared_ptr<runtime::Receiver<Json>> gate, Json p) {
    const bool first = p == Json(0);
    // The payload is reported before the wait, which tells the scenario that the callback is
    // running and about to block.
    co_await out.send(p);
    if (first) (void)co_await gate->recv();
}

runtime::Async<Seen> lag_scenario() {
    Seen seen;
    const auto kind = EventKind::HotKeyHit;
    auto ch = runtime::make_unbounded_channel<Json>();
    auto gate_ch = runtime::make_unbounded_channel<Json>();
    // The gate is shared because the lambda and each callback coroutine hold it, and the coroutine
    // must keep it alive while it waits.
    auto gate = std::make_shared<runtime::Receiver<Json>>(std::move(gate_ch.second));
    auto tx = ch.first;
    store::EventCallback cb_h = [tx, gate](Json p) { return busy_on_first(tx, gate, std::move(p)); };
    auto h = co_await store::event_listen(kind, std::move(cb_h));

    co_await store::event_emit(kind, Json(0));
    // Has to come before the loop: once 0 has arrived it no longer takes up room in the event
    // channel, so the 17 payloads that follow are all that is queued.
    seen.push_back(co_await recv_within(ch.second));  // 0; the callback now waits on the gate
    for (int i = 1; i <= 17; ++i) co_await store::event_emit(kind, Json(i));
    (void)gate_ch.first.try_send(Json());
    // The channel keeps the latest 16 of the 17 payloads, so 1 is lost and 2 to 17 arrive in
    // order.
    for (int i = 2; i <= 17; ++i) seen.push_back(co_await recv_within(ch.second));

    store::listener_stop(std::move(h));
    seen.push_back(co_await wait_receivers(kind, std::nullopt));
    co_return seen;
}

runtime::Async<Seen> stop_action_scenario() {
    Seen seen;
    const auto win = EventKind::FloatControllerWindowStatus;
    const auto login = EventKind::ShareGameLoginStatus;
    auto ch = runtime::make_unbounded_channel<Json>();
    {
        store::EventCallback cb_a = forwarder(ch.first);
        auto a = co_await store::event_listen(win, std::move(cb_a));
        store::EventCallback cb_b = forwarder(ch.first);
        auto b = co_await store::event_listen(login, std::move(cb_b));
        // Takes over both listeners; they end when it is called or when it is destroyed, with
        // different results for the channels.
        store::ListenerStopAction stop(std::move(a), std::move(b));
        co_await store::event_emit(login, Json("login"));
        seen.push_back(co_await recv_within(ch.second));  // login
        // Running the action removes the channels as well, so the waits below expect nullopt and
        // not 0.
        stop();
    }
    seen.push_back(co_await wait_receivers(win, std::nullopt));
    seen.push_back(co_await wait_receivers(login, std::nullopt));
    {
        store::EventCallback cb_a = forwarder(ch.first);
        auto a = co_await store::event_listen(win, std::move(cb_a));
        store::EventCallback cb_b = forwarder(ch.first);
        auto b = co_await store::event_listen(login, std::move(cb_b));
        store::ListenerStopAction dropped(std::move(a), std::move(b));
    }
    // The listeners end, but their channels stay without receivers.
    seen.push_back(co_await wait_receivers(win, 0));
    seen.push_back(co_await wait_receivers(login, 0));
    Json show = Json::object();
    show["status"] = std::string("show");
    // Goes to a channel that exists but has no receivers, and must neither fail nor be kept for
    // the listener added next.
    co_await store::event_emit(win, std::move(show));

    // A later stop of the kind cleans the stale channel up.
    store::EventCallback cb_c = forwarder(ch.first);
    auto c = co_await store::event_listen(win, std::move(cb_c));
    store::EventCallback cb_d = forwarder(ch.first);
    auto d = co_await store::event_listen(login, std::move(cb_d));
    store::ListenerStopAction stop(std::move(c), std::move(d));
    stop();
    // Both channels must be gone before the test channel is polled, as try_recv looks once and
    // does not wait.
    seen.push_back(co_await wait_receivers(win, std::nullopt));
    seen.push_back(co_await wait_receivers(login, std::nullopt));
    // The payload sent while nobody listened was dropped.
    seen.push_back(ch.second.try_recv().has_value() ? Json("delivered") : Json("dropped"));
    co_return seen;
}

}  // namespace

TEST(EventStore, ListenersShareAChannelUntilTheLastStops) {
    auto seen = runtime::block_on(shared_channel_scenario());
    // The scenario's own result is checked first, because dereferencing it after an error would
    // not be valid.
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(Json(*seen), Json::parse(R"(["none","F1","F1","ok","F2","ok","after","ok"])"));
}

TEST(EventStore, SlowListenerGetsTheLatestSixteen) {
    auto seen = runtime::block_on(lag_scenario());
    ASSERT_TRUE(seen) << seen.error();
    // The expected record is 0, then 2 to 17, then the "ok" of the final wait; the gap at 1 is the
    // dropped payload.
    Seen want{Json(0)};
    for (int i = 2; i <= 17; ++i) want.push_back(Json(i));
    want.push_back(Json("ok"));
    EXPECT_EQ(*seen, want);
}

TEST(EventStore, StopActionRunStopsBothAndDropEndsBoth) {
    auto seen = runtime::block_on(stop_action_scenario());
    ASSERT_TRUE(seen) << seen.error();
    // After "login" the six "ok" entries come in pairs, one per kind: after the run, after the
    // drop, and after the clean-up.
    EXPECT_EQ(Json(*seen), Json::parse(R"(["login","ok","ok","ok","ok","ok","ok","dropped"])"));
}
