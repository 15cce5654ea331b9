#include "runtime/shared_run.hpp"

#include "main/child_process.hpp"
#include "runtime/channel.hpp"
#include "runtime/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <stdexcept>

namespace plovin::runtime {
namespace {

using namespace std::chrono_literals;
using Outcome = std::expected<int, std::string>;

// A run that counts itself and ends when the test opens its gate, with the
// outcome the test gave.
struct GatedWork {
    std::atomic<int> runs{0};
    std::pair<Sender<Outcome>, Receiver<Outcome>> gate = make_channel<Outcome>(1);
    Receiver<Outcome>* receiver = &gate.second;

    // The run is a coroutine of its own, not the lambda's body: the lambda
    // lives in the frame of the caller that started the run, which may go.
    static Async<Outcome> run(GatedWork* self) {
        ++self->runs;
        auto got = co_await self->receiver->recv();
        if (!got) co_return std::unexpected(std::string("gate gone"));
        if (!*got && got->error() == "throw") throw std::runtime_error("the run broke");
        co_return *got;
    }

    auto make() {
        return [this] { return run(this); };
    }
};

Async<Outcome> logged_run(Receiver<int>* gate) {
    LOG_INFO("Plovin::test", "run began");
    auto got = co_await gate->recv();
    LOG_INFO("Plovin::test", "run ended");
    co_return got.value_or(0);
}

TEST(SharedRun, CallersDuringARunShareItsOutcomeAndLaterOnesStartAnother) {
    struct Case {
        const char* name;
        Outcome given;  // what the run ends with ("throw": it throws)
        Outcome want;
    };
    const Case cases[] = {
        {"success", 7, 7},
        {"failure", std::unexpected(std::string("获取core_info失败")), std::unexpected(std::string("获取core_info失败"))},
        {"a run that throws", std::unexpected(std::string("throw")), std::unexpected(std::string("the run broke"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SharedRuns<Outcome> runs;
        auto owner = std::make_shared<int>(0);
        GatedWork work;
        std::vector<JoinHandle<Outcome>> callers;
        for (int i = 0; i < 16; ++i) callers.push_back(spawn(run_shared(runs, owner, work.make())));
        ASSERT_TRUE(testing::wait_until([&] { return runs.of(owner)->callers() == 16; }, 60s));
        EXPECT_EQ(work.runs.load(), 1);
        ASSERT_TRUE(work.gate.first.try_send(c.given));
        for (auto& caller : callers) {
            auto got = caller.join_blocking();
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, c.want);
        }
        // The run is over: the next call makes a run of its own.
        auto later = spawn(run_shared(runs, owner, work.make()));
        ASSERT_TRUE(testing::wait_until([&] { return work.runs.load() == 2; }, 60s));
        ASSERT_TRUE(work.gate.first.try_send(Outcome(9)));
        EXPECT_EQ(later.join_blocking().value(), Outcome(9));
    }
}

TEST(SharedRun, ACallerThatGoesAwayLeavesTheRunToTheOthers) {
    SharedRuns<Outcome> runs;
    auto owner = std::make_shared<int>(0);
    GatedWork work;
    auto leaving = spawn(run_shared(runs, owner, work.make()));
    auto staying = spawn(run_shared(runs, owner, work.make()));
    ASSERT_TRUE(testing::wait_until([&] { return runs.of(owner)->callers() == 2; }, 60s));
    leaving.abort();
    EXPECT_FALSE(leaving.join_blocking().has_value());
    ASSERT_TRUE(work.gate.first.try_send(Outcome(3)));
    EXPECT_EQ(staying.join_blocking().value(), Outcome(3));
    EXPECT_EQ(work.runs.load(), 1);
}

// A preparation logs inside the span of the command that started it, and
// stops showing it once that command has gone.
TEST(SharedRun, TheRunsLinesShowTheSpansOfTheCallThatStartedItWhileTheyLast) {
    log::Capture capture;
    SharedRuns<Outcome> runs;
    auto owner = std::make_shared<int>(0);
    auto [tx, rx] = make_channel<int>(1);
    auto call = [&](std::string name) -> Async<Outcome> {
        log::Span span(std::move(name), {{"params", "p"}});
        auto run = run_shared(runs, owner, [gate = &rx] { return logged_run(gate); });
        auto got = co_await std::move(run);
        co_return got;
    };
    auto starter = spawn(call("speed_start"));
    ASSERT_TRUE(capture.wait_for([](const log::Record& r) { return r.message == "run began"; }, 60s));
    auto joiner = spawn(call("speed_stop"));
    ASSERT_TRUE(testing::wait_until([&] { return runs.of(owner)->callers() == 2; }, 60s));
    starter.abort();
    EXPECT_FALSE(starter.join_blocking().has_value());
    ASSERT_TRUE(tx.try_send(5));
    EXPECT_EQ(joiner.join_blocking().value(), Outcome(5));

    std::map<std::string, std::vector<log::SpanRecord>> spans;
    for (const auto& r : capture.records("Plovin::test")) spans[r.message] = r.spans;
    EXPECT_EQ(spans["run began"], (std::vector<log::SpanRecord>{{"speed_start", {{"params", "p"}}}}));
    EXPECT_TRUE(spans.contains("run ended"));
    EXPECT_TRUE(spans["run ended"].empty()) << "the starter's span ended with it";
}

TEST(SharedRun, EachOwnerHasItsOwnRunForAsLongAsItLives) {
    SharedRuns<Outcome> runs;
    auto first = std::make_shared<int>(1);
    auto second = std::make_shared<int>(2);
    EXPECT_EQ(runs.of(first), runs.of(first));
    EXPECT_NE(runs.of(first), runs.of(second));
    std::weak_ptr<SharedRun<Outcome>> gone = runs.of(second);
    second.reset();
    (void)runs.of(first);  // a look clears the entries of owners that are gone
    EXPECT_TRUE(gone.expired());
}

}  // namespace
}  // namespace plovin::runtime
