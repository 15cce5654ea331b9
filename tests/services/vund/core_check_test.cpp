/*
 * Drives the core check with injected steps and a scripted clock, so that each decision shows as a
 * list of step names, a result and the state left behind. A check reads the clock, takes the
 * state's lock, reads the clock again and then either returns early or goes on to fetch the
 * package record, compare, end old processes, download, unpack and launch as needed. FakeSteps
 * answers from a World and notes the calls, and the decision table pairs starting states and
 * worlds with what must follow. The remaining tests cover step arguments, missing paths, checks
 * that compete for one state, and steps that block.
 */
#include "services/vund/core_check.hpp"

#include "runtime/log.hpp"
#include "runtime/retry.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace plovin::services::vund {
namespace {

using namespace std::chrono_literals;
using plovin::testing::ScopedEnv;
using plovin::testing::ScratchDir;
using Result = std::expected<void, std::string>;

// The clock counts seconds, so T + 600 is ten minutes after T. The base is well away from 0, which
// in the state stands for no check so far.
constexpr std::int64_t T = 1'000'000;

// What each step of the check finds.
struct World {
    bool record_ok = true;
    // False by default, so an unchanged World offers a new package and leads through download and
    // unpacking. The package_differs step answers with the opposite of this value.
    bool digest_equal = false;
    bool kill_ok = true;
    bool download_ok = true;
    bool unpack_ok = true;
    bool core_alive = true;  // a launched core is still there
    // A silent core never finishes its launch step in time, while one that cannot start fails at
    // once. The check reports both with the same text.
    enum class Launch { starts, stays_silent, cannot_start } launch = Launch::starts;
};

// The defaults describe a process that has checked nothing and launched nothing yet.
struct Before {
    std::int64_t last_check_time = 0;
    bool core_launched = false;
    bool vund_running = false;
};

// vund_running is left out because the check must not change it; the table loop compares it with
// its value in Before.
struct After {
    std::int64_t last_check_time;
    bool core_launched;
};

struct Case {
    const char* name;
    Before before;
    std::int64_t t1;  // the clock after the lock; t0 (before it) is t1 - 5
    World world;
    Result want;
    std::vector<std::string> calls;
    After after;
    const char* log;  // a line the check writes
};

const Result ok{};
Result fails(const char* text) { return std::unexpected(std::string(text)); }

// Steps that record their calls and answer as the world says.
struct FakeSteps {
    World world;
    // Steps can run on different threads, and two checks may share one FakeSteps, so the lists
    // need a lock while checks are running.
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<std::string> args;

    // Name and argument are added under one lock, so calls[i] and args[i] belong to the same call
    // even when checks overlap.
    void note(std::string call, std::string arg = {}) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
        args.push_back(std::move(arg));
    }

    // The lambdas hold a plain pointer to this object, so it must outlive every check that uses
    // them. Those that are coroutines also read that pointer from the closure, not from the
    // coroutine's frame, so the returned steps must stay alive until their calls have finished.
    CoreCheckSteps steps() {
        CoreCheckSteps s;
        s.fetch_record = [this](std::string mod_id) -> runtime::Async<std::expected<plugins::CoreInfo, std::string>> {
            note("fetch", mod_id);
            if (!world.record_ok) co_return std::unexpected(std::string("接口请求失败"));
            co_return plugins::CoreInfo{{"https://cdn.test/xgq_core.zip"}, "0123456789abcdef0123456789abcdef"};
        };
        s.package_differs = [this](const std::string& path, const std::string& md5) {
            note("differs", path + " " + md5);
            return !world.digest_equal;
        };
        s.end_processes = [this](std::string_view name, std::chrono::milliseconds wait) -> Result {
            note("end", std::string(name) + " " + std::to_string(wait.count()));
            if (!world.kill_ok) return std::unexpected(std::string("进程未退出"));
            return {};
        };
        s.download = [this](std::string path, plugins::CoreInfo) -> runtime::Async<std::expected<std::string, std::string>> {
            note("download", path);
            if (!world.download_ok) co_return std::unexpected(std::string(plugins::download_failed));
            co_return std::string(plugins::download_succeeded);
        };
        s.unpack = [this](const std::string& path) {
            note("unpack", path);
            return world.unpack_ok;
        };
        s.launch = [this](std::string exec, shell::Managed<bridge::BridgePipe>) -> runtime::Async<Result> {
            note("launch", exec);
            if (world.launch == World::Launch::cannot_start) co_return std::unexpected(std::string("core 启动失败"));
            // An hour is far beyond launch_wait, so only the check's own time limit can end this
            // step.
            if (world.launch == World::Launch::stays_silent) co_await runtime::sleep_for(1h);
            co_return Result{};
        };
        // Not noted on purpose of the lists: a case may expect no calls at all even though the
        // check has asked whether the core is still there.
        s.core_gone = [this](const std::string&, const std::string&) { return !world.core_alive; };
        return s;
    }
};

class CoreCheckTest : public ::testing::Test {
protected:
    // Puts the data directory inside the scratch directory, which is where the paths given to the
    // steps then lie.
    void SetUp() override { appdata_.emplace("PLOVIN_APPDATA", scratch_.str()); }

    Result check(shell::Managed<VundPluginsState> state, FakeSteps& fake, std::vector<std::int64_t> clock,
                 std::chrono::milliseconds launch_wait = 200ms) {
        CoreCheckOptions options;
        // The clock function may be copied along with the options; the shared counter keeps all
        // copies on one sequence of readings.
        auto reads = std::make_shared<std::atomic<std::size_t>>(0);
        // Each reading takes the next value, and the last one repeats. With {T - 5, T} the first
        // reading is T - 5 and the second and later ones are T; with {T} they are all equal.
        options.now = [clock, reads] { return clock[std::min(reads->fetch_add(1), clock.size() - 1)]; };
        options.launch_wait = launch_wait;
        options.steps = fake.steps();
        auto task = check_or_launch_core(app::AppHandle{"main"}, bridge_, std::move(state), std::move(options));
        return runtime::block_on(std::move(task)).value();
    }

    ScratchDir scratch_;
    std::optional<ScopedEnv> appdata_;
    shell::Managed<bridge::BridgePipe> bridge_ = shell::make_managed<bridge::BridgePipe>();
};

TEST_F(CoreCheckTest, DecisionTable) {
    const World plain{};
    World equal;
    equal.digest_equal = true;
    // Takes the World by value, so a change applies to a copy and the world it starts from stays
    // as it was for the next line.
    auto with = [](World w, auto change) {
        change(w);
        return w;
    };
    const World no_record = with(plain, [](World& w) { w.record_ok = false; });
    const World no_download = with(plain, [](World& w) { w.download_ok = false; });
    const World no_unpack = with(plain, [](World& w) { w.unpack_ok = false; });
    const World no_kill = with(plain, [](World& w) { w.kill_ok = false; });
    // Built on the world with a current package, so the launch is reached without a download or
    // unpacking, and a failure can only come from the launch.
    const World silent = with(equal, [](World& w) { w.launch = World::Launch::stays_silent; });
    const World unstartable = with(equal, [](World& w) { w.launch = World::Launch::cannot_start; });
    const World gone = with(equal, [](World& w) { w.core_alive = false; });
    // Stacks two changes: the core has gone and the record can't be had, so the check has no
    // running core to fall back on.
    const World gone_no_record = with(no_record, [](World& w) { w.core_alive = false; });
    const Before first{0, false, false};
    // The ten minutes include their end: at T + 600 the check is skipped, at T + 601 it runs. A
    // clock set back to T - 3600 gives a negative age and is skipped too. The skip holds only
    // while the core is still there.
    const Before launched{T, true, false};
    // A recent check is not enough for a skip if no core was launched: at T + 5 the full check
    // runs.
    const Before not_launched{T, false, false};

    // The age comes from the reading after the lock, but the reading before it is stored. At t1 =
    // T + 601 the first reading is T + 596, which alone would still be within ten minutes; the
    // check runs and stores T + 596. A failed check leaves the time alone, as does a missing
    // record tolerated because a core is running. Order matters too: a launched core is ended
    // before the download, so a failed download leaves core_launched false. Otherwise the download
    // comes first, and its failure ends nothing.
    const Case cases[] = {
        {"trainer running: nothing else", {T, true, true}, T + 9999, plain, ok, {}, {T, true}, "插件正在运行中"},
        {"trainer running before any check", {0, false, true}, T, plain, ok, {}, {0, false}, "插件正在运行中"},
        {"launched, T+599: skipped", launched, T + 599, plain, ok, {}, {T, true},
         "距离上次检测没有超过十分钟 并且程序已经拉起了"},
        {"launched, T+600: skipped", launched, T + 600, plain, ok, {}, {T, true},
         "距离上次检测没有超过十分钟 并且程序已经拉起了"},
        {"launched, clock set back: skipped", launched, T - 3600, plain, ok, {}, {T, true},
         "距离上次检测没有超过十分钟 并且程序已经拉起了"},
        {"launched, T+599, core gone: checked and started again", launched, T + 599, gone, ok,
         {"fetch", "differs", "end", "launch"}, {T + 594, true}, "core 不在, 重新检测"},
        {"launched, T+599, core gone, no record: no success without a core", launched, T + 599, gone_no_record,
         fails(core_info_failed), {"fetch"}, {T, false}, "获取core_info失败"},
        {"trainer running, core gone: left to the trainer's stop", {T, true, true}, T + 5, gone, ok, {}, {T, true},
         "插件正在运行中"},
        {"launched, T+601, package current: only the time moves", launched, T + 601, equal, ok, {"fetch", "differs"},
         {T + 596, true}, ""},
        {"launched, T+601, no record: the running core stays", launched, T + 601, no_record, ok, {"fetch"}, {T, true},
         ""},
        {"launched, T+601, new package: end, download, unpack, start", launched, T + 601, plain, ok,
         {"fetch", "differs", "end", "download", "unpack", "launch"}, {T + 596, true}, "core正在运行"},
        {"launched, T+601, core does not end", launched, T + 601, no_kill, fails(core_kill_failed),
         {"fetch", "differs", "end"}, {T, true}, "core正在运行, 关闭失败"},
        {"launched, T+601, download fails after the core ended", launched, T + 601, no_download,
         fails(plugins::download_failed), {"fetch", "differs", "end", "download"}, {T, false}, "下载失败"},
        {"launched, T+601, unpack fails", launched, T + 601, no_unpack, fails(core_unzip_failed),
         {"fetch", "differs", "end", "download", "unpack"}, {T, false}, "zip 解压失败"},
        {"first check, no record", first, T, no_record, fails(core_info_failed), {"fetch"}, {0, false},
         "获取core_info失败，并且之前都没有安装过"},
        {"first check, new package: leftover ended before unpacking", first, T, plain, ok,
         {"fetch", "differs", "download", "end", "unpack", "launch"}, {T - 5, true}, "拉起成功"},
        {"first check, package current: leftover ended before starting", first, T, equal, ok,
         {"fetch", "differs", "end", "launch"}, {T - 5, true}, "拉起成功"},
        {"first check, leftover does not end", first, T, with(equal, [](World& w) { w.kill_ok = false; }),
         fails(core_kill_failed), {"fetch", "differs", "end"}, {0, false}, "core正在运行, 关闭失败"},
        {"first check, download fails: nothing ended or started", first, T, no_download, fails(plugins::download_failed),
         {"fetch", "differs", "download"}, {0, false}, "下载失败，并且之前都没有安装过"},
        {"first check, unpack fails", first, T, no_unpack, fails(core_unzip_failed),
         {"fetch", "differs", "download", "end", "unpack"}, {0, false}, "zip 解压失败"},
        {"first check, core stays silent", first, T, silent, fails(core_launch_timed_out),
         {"fetch", "differs", "end", "launch"}, {0, false}, "拉起超时"},
        {"first check, core cannot start", first, T, unstartable, fails(core_launch_timed_out),
         {"fetch", "differs", "end", "launch"}, {0, false}, "拉起超时"},
        {"not launched, within 600 s: full check, earlier core ended, start without download", not_launched, T + 5,
         equal, ok, {"fetch", "differs", "end", "launch"}, {T, true}, "拉起成功"},
        {"not launched, no record: no success without a core", not_launched, T + 700, no_record,
         fails(core_info_failed), {"fetch"}, {T, false}, "获取core_info失败"},
        {"not launched, download fails: no success without a core", not_launched, T + 700, no_download,
         fails(plugins::download_failed), {"fetch", "differs", "download"}, {T, false}, "下载失败"},
        {"not launched, new package: earlier core ended before unpacking", not_launched, T + 700, plain, ok,
         {"fetch", "differs", "download", "end", "unpack", "launch"}, {T + 695, true}, "zip 解压成功"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = vund_plugins_state_init();
        {
            // The scope gives the lock back before the check, which needs it for itself.
            auto s = state->lock_blocking();
            s->last_check_time = c.before.last_check_time;
            s->core_launched = c.before.core_launched;
            s->vund_running = c.before.vund_running;
        }
        FakeSteps fake;
        fake.world = c.world;
        log::Capture capture;
        // The two readings are five seconds apart, so the stored time shows which of them the
        // check used.
        EXPECT_EQ(check(state, fake, {c.t1 - 5, c.t1}), c.want);
        EXPECT_EQ(fake.calls, c.calls);
        auto s = state->lock_blocking();
        EXPECT_EQ(s->last_check_time, c.after.last_check_time);
        EXPECT_EQ(s->core_launched, c.after.core_launched);
        EXPECT_EQ(s->vund_running, c.before.vund_running);
        if (*c.log) {
            // The table doesn't give a level: success lines and failure lines share one column, so
            // either level will do.
            EXPECT_TRUE(capture.contains(log::Level::info, "Plovin::services::vund::mod", c.log) ||
                        capture.contains(log::Level::error, "Plovin::services::vund::mod", c.log))
                << c.log;
        }
        // Expected in every row, even where the check returns without a single step.
        EXPECT_TRUE(capture.contains(log::Level::info, "Plovin::services::vund::mod", "开始检测"));
    }
}

TEST_F(CoreCheckTest, StepsGetTheCorePathsKeyAndLimits) {
    auto state = vund_plugins_state_init();
    FakeSteps fake;
    log::Capture capture;
    // With one clock value both readings are T. The default World and a fresh state lead through
    // all six noted steps.
    ASSERT_EQ(check(state, fake, {T}), ok);
    const std::string plugins = scratch_.str() + "/com.plovin.client/plugins";
    // The order is that of the calls on a first check with a new package: fetch, differs,
    // download, end, unpack, launch. The md5 from the fetched record must arrive at the
    // comparison, the archive path is the same in three steps, and ending a process gets 5000 ms.
    const std::vector<std::string> want{
        core_record_key,
        plugins + "/xgq/xgq_core.zip 0123456789abcdef0123456789abcdef",
        plugins + "/xgq/xgq_core.zip",
        "PlovinCore.exe 5000",
        plugins + "/xgq/xgq_core.zip",
        plugins + "/xgq/PlovinCore.exe",
    };
    EXPECT_EQ(fake.args, want);
    EXPECT_TRUE(capture.contains(log::Level::info, "Plovin::services::vund::mod", "zip 解压成功"));
    auto decided = capture.records("Plovin::services::vund::mod");
    // The decision is logged as a field of its own, and the field's value is compared as text.
    EXPECT_TRUE(std::ranges::any_of(decided, [](const log::Record& r) { return r.field("need_update") == "true"; }));
}

TEST_F(CoreCheckTest, MissingDescriptorPathsAreReported) {
    struct PathCase {
        std::optional<std::string> exec_path, zip_path;
        const char* want;
    };
    // Each case lacks one path and has the other, so the text returned tells which one was
    // missing.
    const PathCase cases[] = {{std::nullopt, "xgq\\xgq_core.zip", plugins::exec_path_missing},
                              {"xgq\\PlovinCore.exe", std::nullopt, plugins::zip_path_missing}};
    for (const auto& c : cases) {
        auto state = vund_plugins_state_init();
        {
            auto s = state->lock_blocking();
            s->exec_path = c.exec_path;
            s->zip_path = c.zip_path;
        }
        FakeSteps fake;
        EXPECT_EQ(check(state, fake, {T}), fails(c.want));
        // The paths are looked at after the record has arrived but before the package is compared,
        // so nothing has been ended or downloaded when the check gives up.
        EXPECT_EQ(fake.calls, std::vector<std::string>{"fetch"});
    }
}

TEST_F(CoreCheckTest, ACoreThatCannotStartIsReportedWithoutWaiting) {
    auto state = vund_plugins_state_init();
    FakeSteps fake;
    fake.world.launch = World::Launch::cannot_start;
    // The text speaks of a timeout although no time passes. A check that waited out launch_wait
    // after a failed start would hold this test for an hour.
    EXPECT_EQ(check(state, fake, {T}, 1h), fails(core_launch_timed_out));
}

// Takes its arguments by value, so the coroutine keeps the state, bridge and steps alive by itself
// after the caller has spawned it and moved on.
runtime::Async<Result> check_at(shell::Managed<bridge::BridgePipe> bridge, shell::Managed<VundPluginsState> state,
                                CoreCheckSteps steps, std::int64_t now) {
    CoreCheckOptions options;
    options.now = [now] { return now; };
    options.steps = std::move(steps);
    auto op = check_or_launch_core(app::AppHandle{"main"}, bridge, state, options);
    auto r = co_await std::move(op);
    co_return r;
}

TEST_F(CoreCheckTest, ConcurrentChecksRunOneAfterTheOther) {
    auto state = vund_plugins_state_init();
    FakeSteps fake;
    auto first = runtime::spawn(check_at(bridge_, state, fake.steps(), T));
    // It doesn't matter which task gets the lock first. If this one wins and stores T + 1, the
    // other sees an age of -1 s, which counts as recent just as 1 s does, and skips.
    auto second = runtime::spawn(check_at(bridge_, state, fake.steps(), T + 1));
    // Both joins come before the lists are read, because the counts below read them without the
    // mutex.
    EXPECT_EQ(first.join_blocking().value(), ok);
    EXPECT_EQ(second.join_blocking().value(), ok);
    EXPECT_EQ(std::ranges::count(fake.calls, std::string("launch")), 1) << "the later check finds the core launched";
    // One fetch shows that the other check was skipped as a whole and not merely spared the
    // launch.
    EXPECT_EQ(std::ranges::count(fake.calls, std::string("fetch")), 1);
}

// The steps that wait on the system run on the blocking pool: checks whose
// probe or clean-up blocks hold no runtime worker, even more of them at
// once than there are workers, and other tasks go on meanwhile.
TEST_F(CoreCheckTest, BlockingStepsHoldNoRuntimeWorker) {
    // Holds every step that enters it until the test lets go, and notes whether one of them came
    // in on a runtime worker.
    struct Blocker {
        std::atomic<std::size_t> entered{0};
        std::atomic<bool> on_worker{false};
        std::promise<void> release;
        // Shared, so that one set_value frees all waiting threads. It must be declared after the
        // promise, since its initialiser uses it.
        std::shared_future<void> released = release.get_future().share();
        void block() {
            // Noted before entered goes up, so once all checks have been counted the flag has its
            // final value.
            if (runtime::global_runtime().in_worker_thread()) on_worker = true;
            ++entered;
            released.wait();
        }
    };
    struct Case {
        const char* name;
        Before before;
        std::function<void(CoreCheckSteps&, Blocker&)> block;
    };
    // The starting state decides which step is reached. Launched at T and checked at T + 1, a
    // check is within ten minutes and asks whether the core is gone. A first check finds a new
    // package and goes on to the unpacking, where the clean-up runs.
    const Case cases[] = {
        {"the core-gone probe", {T, true, false},
         [](CoreCheckSteps& s, Blocker& b) {
             s.core_gone = [&b](const std::string&, const std::string&) {
                 b.block();
                 return false;
             };
         }},
        {"the unpack clean-up", {0, false, false},
         [](CoreCheckSteps& s, Blocker& b) { s.remove_leftovers = [&b](const std::string&) { b.block(); }; }},
    };
    // One more than the hardware threads, so 8 threads give 9 checks. If each blocked step held a
    // worker, the last one would never get in. hardware_concurrency may return 0 when it doesn't
    // know, and then there are 3 checks.
    const std::size_t checks = std::max(2u, std::thread::hardware_concurrency()) + 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Blocker blocker;
        FakeSteps fake;
        std::vector<runtime::JoinHandle<Result>> running;
        for (std::size_t i = 0; i < checks; ++i) {
            // Each check needs a state of its own: on a shared one they would queue for its lock,
            // and only one could be inside the blocking step.
            auto state = vund_plugins_state_init();
            {
                auto s = state->lock_blocking();
                s->last_check_time = c.before.last_check_time;
                s->core_launched = c.before.core_launched;
            }
            CoreCheckSteps steps = fake.steps();
            // Applied after the fake steps are filled in, so it replaces just the one step under
            // test.
            c.block(steps, blocker);
            running.push_back(runtime::spawn(check_at(bridge_, state, std::move(steps), T + 1)));
        }
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (blocker.entered < checks && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(blocker.entered.load(), checks) << "blocked steps hold the runtime's workers";
        auto other = runtime::spawn([]() -> runtime::Async<int> { co_return 7; }());
        // The join is tried only if all the checks have entered. Otherwise the workers may be held
        // by blocked steps, the small task might never run, and the test would hang before it
        // reached the release.
        const bool other_ran = blocker.entered == checks && other.join_blocking() == 7;
        // Must be reached whatever the outcome so far, which is why the checks above it are EXPECT
        // and not ASSERT: an early return would skip the joins while steps still use blocker and
        // fake.
        blocker.release.set_value();
        EXPECT_TRUE(other_ran);
        EXPECT_FALSE(blocker.on_worker.load());
        // Joins every check before the locals of this round go away, and shows that a step which
        // had to wait still leads to a normal success.
        for (auto& r : running) EXPECT_EQ(r.join_blocking().value(), ok);
    }
}

}  // namespace
}  // namespace plovin::services::vund
