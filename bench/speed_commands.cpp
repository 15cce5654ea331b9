// speed_get_all_area_list inside the preparation's window against a bare
// speed_call_service of the same service, both on the stand-in library:
// median microseconds of 1,000 calls each, in one run, and their ratio
// (goal: at most 2). Beside them, where a command's time goes, from the
// command's steps taken one by one: the preparation (nothing to prepare in
// the window), the wait for the state's lock, the trip to the blocking
// pool, the library call and the reply's conversion there, and the trip
// back to the task; and the blocking pool's round trip alone.
// runtime.hpp needs <variant> before it outside the precompiled header.
#include <variant>

#include "report.hpp"
#include "controller/speed/speed.hpp"
#include "services/speed/lists.hpp"
#include "services/speed/prepare.hpp"
#include "services/speed/sdk.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace {

using namespace plovin;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace sp = services::speed;
using Json = sp::Json;

double median_us(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double us_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

// Microseconds per call: the bare call, the command, the command's steps
// and the blocking pool's round trip alone.
struct Samples {
    std::vector<double> bare, command, prepare, lock, to_pool, library, convert, back, hop;
};

}  // namespace

int main() {
    constexpr int calls = 1000;
    char pattern[] = "/tmp/plovin-bench-speed-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const fs::path dir = pattern;
    const fs::path library = dir / "SpeedCore.dll";
    fs::copy_file(PLOVIN_BUILD_DIR "/devkit/plugins/speed_core/full/SpeedCore.dll", library);

    auto sdk = sp::speed_sdk_load(library.string());
    if (!sdk) {
        std::fprintf(stderr, "%s\n", sdk.error().c_str());
        return 1;
    }
    auto state = sp::speed_plugins_state_init();
    {
        auto s = state->lock_blocking();
        s->sdk = *sdk;
        s->loaded = true;
        s->last_check_time =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    }

    // All timed inside one task on the runtime, interleaved, so all see the
    // same machine and none pays for the hop into the runtime.
    Samples m;
    auto measure = [](sp::SpeedSdkSlot sdk, shell::Managed<sp::SpeedPluginsState> state,
                      Samples* m) -> runtime::Async<bool> {
        const Json request{{"gameId", "7"}};
        const Json params{{"gameId", "7"}};
        for (int i = 0; i < calls; ++i) {
            auto t0 = Clock::now();
            const Json answer = sp::speed_call_service(sdk, "GetGameLogicServer", request);
            m->bare.push_back(us_since(t0));
            if (answer.is_null()) co_return false;

            t0 = Clock::now();
            auto call = controller::speed::speed_get_all_area_list(params, {"main"}, state);
            auto reply = co_await std::move(call);
            m->command.push_back(us_since(t0));
            if (!reply) co_return false;

            // The command's steps one by one.
            t0 = Clock::now();
            auto prepare = sp::speed_prepare({"main"}, state);
            auto prepared = co_await std::move(prepare);
            m->prepare.push_back(us_since(t0));
            if (!prepared) co_return false;
            t0 = Clock::now();
            auto guard = co_await state->lock();
            m->lock.push_back(us_since(t0));
            Clock::time_point started, called, ended;
            t0 = Clock::now();
            auto job = sp::on_library_thread([&sdk = guard->sdk, &started, &called, &ended] {
                started = Clock::now();
                const Json answer = sp::speed_call_service(sdk, "GetGameLogicServer", Json{{"gameId", "7"}});
                called = Clock::now();
                auto list = sp::get_all_area_list(sdk, answer, 7);
                ended = Clock::now();
                return list.has_value();
            });
            const bool listed = co_await std::move(job);
            const auto resumed = Clock::now();
            guard.unlock();
            if (!listed) co_return false;
            m->to_pool.push_back(std::chrono::duration<double, std::micro>(started - t0).count());
            m->library.push_back(std::chrono::duration<double, std::micro>(called - started).count());
            m->convert.push_back(std::chrono::duration<double, std::micro>(ended - called).count());
            m->back.push_back(std::chrono::duration<double, std::micro>(resumed - ended).count());

            // The blocking pool's round trip alone.
            t0 = Clock::now();
            auto trip = sp::on_library_thread([] { return 0; });
            (void)co_await std::move(trip);
            m->hop.push_back(us_since(t0));
        }
        co_return true;
    };
    auto measured = runtime::block_on(measure(*sdk, state, &m));
    if (!measured || !*measured) {
        std::fprintf(stderr, "a call failed\n");
        return 1;
    }
    const double b = median_us(m.bare), c = median_us(m.command);
    std::printf("bare speed_call_service:        median %8.1f us (%d calls)\n", b, calls);
    std::printf("speed_get_all_area_list:        median %8.1f us (%d calls)\n", c, calls);
    std::printf("blocking-pool round trip alone: median %8.1f us\n", median_us(m.hop));
    std::printf("the command's steps (medians, us): preparation %.1f | state lock %.1f | to the blocking pool %.1f | "
                "library call %.1f | the reply's conversion %.1f | back to the task %.1f\n",
                median_us(m.prepare), median_us(m.lock), median_us(m.to_pool), median_us(m.library),
                median_us(m.convert), median_us(m.back));
    bench::Figure("speed_get_all_area_list", c, "bare speed_call_service", b, "us")
        .ratio_at_most(2)
        .report();

    *state->lock_blocking() = sp::SpeedPluginsState{};
    sdk->reset();
    runtime::shutdown_global_runtime();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
