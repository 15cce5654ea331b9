// The scripts the real program runs in a page (replies and events), through
// plovin's gtk shell against the stand-in service with the stress page as
// window "main": they make no JavaScript value in the program's process, and
// a page that stops taking them loses only events past their bound, gets
// every reply once it moves again, and holds up no one meanwhile. A reply
// that comes in its message's own answer passes no script sent before it.
#include <gtest/gtest.h>

#include "shell/call_trace.hpp"
#include "support/page_stress.hpp"
#include "support/scratch_dir.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using plovin::testing::Json;
using plovin::testing::PageStress;

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer holds freed memory back in its quarantine.
constexpr bool kResidentMemoryIsBounded = false;
#else
constexpr bool kResidentMemoryIsBounded = true;
#endif

class PageScriptsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    }
    void start(const std::map<std::string, std::string>& env = {}) {
        ASSERT_TRUE(stress_.start(env)) << stress_.failure();
        ASSERT_TRUE(stress_.wait_ready()) << stress_.failure() << "\nlog:\n" << stress_.run().log_text();
    }
    PageStress stress_;
};

// WebKit makes a JavaScript value in the program's process for every script
// result it can carry back, in a context of its own that it drops on its own
// timer; replies and events give it none. Only the page's messages and the
// test's own evaluations make values here.
TEST_F(PageScriptsEndToEnd, RepliesAndEventsMakeNoJavaScriptValueInTheProgram) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the value counter cannot be loaded before the address sanitizer";
#endif
    plovin::testing::ScratchDir dir;
    const std::string counts = dir / "values";
    start({{"LD_PRELOAD", PLOVIN_BUILD_DIR "/devkit/js_values/libplovin_js_values.so"},
           {"JS_VALUE_COUNT_FILE", counts}});
    int evaluations = 0;
    auto eval = [&](const std::string& script) {
        ++evaluations;
        return stress_.eval(script);
    };
    auto values = [&] {
        const std::string text = plovin::testing::slurp(counts);
        return text.rfind("values ", 0) == 0 ? std::stol(text.substr(7)) : -1L;
    };
    ASSERT_EQ(eval("window.__probe = {events: 0, replies: 0};"
                   "window.plovin.listen('value_probe', () => { window.__probe.events += 1; }); 1"),
              1);
    const long before = values();
    ASSERT_GE(before, evaluations) << "the counter is not loaded";

    // Each call message makes five values here: the message, the three
    // properties read from it and its immediate answer. Its reply makes none
    // (the old reply script made one more per call).
    constexpr int kCalls = 200;
    ASSERT_EQ(eval("for (let i = 0; i < " + std::to_string(kCalls) +
                   "; ++i) window.plovin.invoke('common_repair_dns', {}).then(() => { window.__probe.replies += 1; });"
                   " 1"),
              1);
    ASSERT_TRUE(plovin::testing::wait_until([&] { return eval("window.__probe.replies") == kCalls; }, 120s));
    const long after_calls = values();
    EXPECT_LE(after_calls - before, 5 * kCalls + evaluations) << "evaluations " << evaluations;

    // Events make none (the old event script made one each).
    evaluations = 0;
    constexpr int kEvents = 1000;
    for (int i = 0; i < kEvents; ++i) {
        const Json r = stress_.control().request(
            {{"op", "emit"}, {"window", "main"}, {"event", "value_probe"}, {"payload", {{"seq", i}}}});
        ASSERT_EQ(r.value("ok", false), true) << r.dump();
    }
    ASSERT_TRUE(plovin::testing::wait_until([&] { return eval("window.__probe.events") == kEvents; }, 120s));
    EXPECT_LE(values() - after_calls, evaluations) << "evaluations " << evaluations;
    ASSERT_TRUE(stress_.run().running());
}

// Four connections emit events to the page as fast as they are taken (some
// of them 256 KB, some with odd text) while the page makes 300 calls one
// after the other and then 2,000 at once: every call gets its reply while the
// flood goes on, every event reaches the page in order and none is dropped,
// no more scripts than the bound run in the web process at once, few wait in
// the program, and its memory stays bounded.
TEST_F(PageScriptsEndToEnd, AFloodOfEventsHoldsUpNoReplyAndGrowsNoMemory) {
    start();
    ASSERT_EQ(stress_.eval(R"(
        window.__flood = {last: {}, out_of_order: 0, events: 0, calls: 0, wrong: 0, done: false};
        window.plovin.listen('flood', e => {
            const f = window.__flood, p = e.payload;
            if (p.seq !== (f.last[p.from] ?? -1) + 1) f.out_of_order += 1;
            f.last[p.from] = p.seq;
            f.events += 1;
        });
        (async () => {
            const f = window.__flood;
            const check = r => { if (!(r && r.success === true && r.msg === '成功')) f.wrong += 1; f.calls += 1; };
            for (let i = 0; i < 300; ++i) {
                const r = await window.plovin.invoke('common_repair_dns', {});
                check(r);
            }
            await Promise.all(Array.from({length: 2000}, () => window.plovin.invoke('common_repair_dns', {}).then(check)));
            f.done = true;
        })();
        1)"),
              1);

    constexpr int kEmitters = 4;
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::vector<std::string> errors(kEmitters);
    std::vector<int> counts(kEmitters, 0);
    std::vector<std::thread> emitters;
    for (int from = 0; from < kEmitters; ++from) {
        emitters.emplace_back([&, from] {
            plovin::testing::Control c;
            if (!c.connect(stress_.control_path(), 10s)) {
                errors[from] = "no connection";
                return;
            }
            const std::string large(256 * 1024, 'x');
            const std::string odd = std::string("\u2028</script>\"'`${}\\") + '\0' + "\uffff\U0001F600";
            for (int seq = 0; !stop; ++seq) {
                Json payload = {{"from", from}, {"seq", seq}};
                if (seq % 100 == 99) payload["blob"] = large;
                if (seq % 7 == 3) payload["text"] = odd;
                const Json r = c.request({{"op", "emit"}, {"window", "main"}, {"event", "flood"}, {"payload", payload}});
                if (r.value("ok", false) != true) {
                    errors[from] = r.dump();
                    return;
                }
                counts[from] = seq + 1;
                ++sent;
            }
        });
    }

    // The scripts in the program and the memory, watched while the flood runs.
    std::size_t most_running = 0;
    std::size_t most_waiting = 0;
    std::size_t dropped = 0;
    int samples = 0;
    std::int64_t resident_early = 0;
    std::int64_t resident_most = 0;
    std::int64_t tree_most = 0;
    Json flood;
    const pid_t pid = stress_.run().pid();
    plovin::testing::Control watch;
    ASSERT_TRUE(watch.connect(stress_.control_path(), 10s));
    const bool done = plovin::testing::wait_until(
        [&] {
            Json windows = watch.request({{"op", "windows"}});
            const Json scripts = windows["value"]["main"]["scripts"];
            if (scripts.is_object()) {
                ++samples;
                most_running = std::max(most_running, scripts["running"].get<std::size_t>());
                most_waiting = std::max(most_waiting, scripts["waiting"].get<std::size_t>());
                dropped = scripts["dropped"].get<std::size_t>();
            }
            const std::int64_t resident = plovin::testing::resident_kb(pid);
            tree_most = std::max(tree_most, plovin::testing::tree_resident_kb(pid));
            if (resident_early == 0 && sent >= 10000) resident_early = resident;
            if (resident_early != 0) resident_most = std::max(resident_most, resident);
            flood = stress_.eval("window.__flood");
            // The flood goes on until the calls are done and it has sent a good many events.
            return !stress_.run().running() ||
                   (flood.is_object() && flood.value("done", false) && sent >= 60000 && resident_early != 0);
        },
        240s);
    stop = true;
    for (auto& t : emitters) t.join();
    ASSERT_TRUE(stress_.run().running()) << PageStress::tail(stress_.run().output());
    ASSERT_TRUE(done) << "calls not all answered while the flood ran: " << flood.dump() << "; events sent " << sent;
    for (const auto& e : errors) EXPECT_EQ(e, "");
    EXPECT_EQ(flood["calls"], 2300);
    EXPECT_EQ(flood["wrong"], 0);

    ASSERT_TRUE(plovin::testing::wait_until(
        [&] {
            flood = stress_.eval("window.__flood");
            return flood.is_object() && flood["events"].get<long>() >= sent;
        },
        120s))
        << flood.dump() << "; sent " << sent;
    EXPECT_EQ(flood["events"], sent.load());
    EXPECT_EQ(flood["out_of_order"], 0);
    for (int from = 0; from < kEmitters; ++from) EXPECT_EQ(flood["last"][std::to_string(from)], counts[from] - 1);
    std::printf("flood: %ld events, at most %zu scripts running and %zu waiting; program resident %lld kB early, "
                "%lld kB at most; with its web processes %lld kB at most\n",
                sent.load(), most_running, most_waiting, static_cast<long long>(resident_early),
                static_cast<long long>(resident_most), static_cast<long long>(tree_most));
    ASSERT_GT(samples, 0) << "no counts of the window's scripts";
    EXPECT_EQ(dropped, 0u);
    EXPECT_GT(most_running, 0u);
    EXPECT_LE(most_running, 16u);
    // Each emitter adds to the waiting scripts only while few wait (or after
    // a long wait for a slow page), though every reply of the 2,000 calls
    // made at once may wait behind the events sent before it: together they
    // stay far below the bound at which events are dropped (10,000).
    EXPECT_LT(most_waiting, 5000u);
    if (kResidentMemoryIsBounded) {
        EXPECT_LE(resident_most, resident_early + 64 * 1024)
            << "resident memory of the program early in the flood " << resident_early << " kB, most "
            << resident_most << " kB";
    }
}

// The page stops (a script that runs for 25 s) with a call pending whose
// reply comes meanwhile, and events keep coming: those past the bound of
// waiting scripts are dropped, with one warning, and the emitter is not held
// up; once the page moves it gets the reply and every event taken, in order.
TEST_F(PageScriptsEndToEnd, AStoppedPageLosesOnlyEventsPastTheBoundAndGetsItsReply) {
    start();
    constexpr int kBound = 300;
    const Json limits = stress_.control().request(
        {{"op", "script_limits"}, {"window", "main"}, {"drop_scripts", kBound}, {"pace_limit_ms", 300}});
    ASSERT_EQ(limits.value("ok", false), true) << limits.dump();
    ASSERT_TRUE(stress_.delay_replies("common_repair_dns", {2000}));
    ASSERT_EQ(stress_.eval("window.__stop = {reply: null, seen: []};"
                           "window.plovin.listen('stop_probe', e => window.__stop.seen.push(e.payload.seq));"
                           "window.plovin.invoke('common_repair_dns', {})"
                           "  .then(v => { window.__stop.reply = JSON.stringify(v); });"
                           "setTimeout(() => { const end = Date.now() + 25000; while (Date.now() < end) {} }, 0); 1"),
              1);
    int taken = 0;
    int dropped = 0;
    for (int i = 0; i < 5 * kBound && dropped < 50; ++i) {
        const Json r = stress_.control().request(
            {{"op", "emit"}, {"window", "main"}, {"event", "stop_probe"}, {"payload", {{"seq", i}}}});
        if (r.value("ok", false) == true) {
            ASSERT_EQ(dropped, 0) << "an event was taken after one was dropped: " << i;
            ++taken;
        } else {
            ASSERT_NE(r.value("error", "").find("event dropped"), std::string::npos) << r.dump();
            ++dropped;
        }
    }
    ASSERT_EQ(dropped, 50) << "no event was dropped; taken " << taken;
    EXPECT_GE(taken, kBound);

    Json stop;
    ASSERT_TRUE(plovin::testing::wait_until(
        [&] {
            stop = stress_.eval("window.__stop");
            return stop.is_object() && stop["seen"].size() >= std::size_t(taken) && !stop["reply"].is_null();
        },
        180s))
        << stop.dump();
    Json expected = Json::array();
    for (int i = 0; i < taken; ++i) expected.push_back(i);
    EXPECT_EQ(stop["seen"], expected);
    EXPECT_EQ(stop["reply"], Json({{"success", true}, {"msg", "成功"}, {"data", nullptr}}).dump());
    const std::string log = stress_.run().log_text();
    EXPECT_EQ(count(log, "events to the window dropped"), 1u) << log;
    EXPECT_NE(log.find("dropped=" + std::to_string(dropped)), std::string::npos) << log;
    ASSERT_TRUE(stress_.run().running());
    EXPECT_EQ(stress_.eval("1 + 1"), 2) << "the page still answers";
}

// The page is busy for 2 s while events are sent to it, then calls a
// command that answers at once: its reply is ready while most of those
// events still wait in the program, so it comes after them, not in the
// call's message. Calls the program refuses at once get their answer in
// their message, and the page settles them the same way.
TEST_F(PageScriptsEndToEnd, AReplyInItsMessagePassesNoScriptSentBeforeIt) {
    start();
    ASSERT_EQ(stress_.eval(R"(
        window.__order = {seen: 0, at_reply: -1};
        window.plovin.listen('order_probe', () => { window.__order.seen += 1; });
        setTimeout(() => {
            const end = Date.now() + 2000;
            while (Date.now() < end) {}
            window.plovin.invoke('common_repair_dns', {}).then(() => { window.__order.at_reply = window.__order.seen; });
        }, 0);
        1)"),
              1);
    constexpr int kEvents = 40;
    for (int i = 0; i < kEvents; ++i) {
        const Json r = stress_.control().request(
            {{"op", "emit"}, {"window", "main"}, {"event", "order_probe"}, {"payload", {{"seq", i}}}});
        ASSERT_EQ(r.value("ok", false), true) << r.dump();
    }
    Json order;
    ASSERT_TRUE(plovin::testing::wait_until(
        [&] {
            order = stress_.eval("window.__order");
            return order.is_object() && order["at_reply"].get<int>() >= 0;
        },
        60s))
        << order.dump();
    EXPECT_EQ(order["at_reply"], kEvents) << "the reply passed events sent before it";

    const std::size_t before = stress_.control().request({{"op", "calls"}})["value"].size();
    ASSERT_EQ(stress_.eval(R"(
        window.__refused = [];
        (async () => {
            for (let i = 0; i < 5; ++i) {
                try { await window.plovin.invoke('no_such_command', {}); window.__refused.push('answered'); }
                catch (e) { window.__refused.push(String(e)); }
            }
        })();
        1)"),
              1);
    Json refused;
    ASSERT_TRUE(plovin::testing::wait_until(
        [&] {
            refused = stress_.eval("window.__refused");
            return refused.is_array() && refused.size() == 5;
        },
        60s))
        << refused.dump();
    for (const auto& r : refused) EXPECT_EQ(r, "command no_such_command not found");
    const Json names = stress_.control().request({{"op", "calls"}})["value"];
    const Json steps = stress_.control().request({{"op", "call_traces"}})["value"]["steps"];
    using plovin::shell::CallTrace;
    int in_message = 0;
    for (std::size_t i = before; i < names.size() && i < steps.size(); ++i) {
        if (names[i] != "no_such_command") continue;
        EXPECT_NE(steps[i][CallTrace::sent], 0) << steps[i].dump();
        EXPECT_EQ(steps[i][CallTrace::script_done], 0) << "answered by a script: " << steps[i].dump();
        ++in_message;
    }
    EXPECT_EQ(in_message, 5);
    ASSERT_TRUE(stress_.run().running());
}

}  // namespace
