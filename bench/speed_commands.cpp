// speed_get_all_area_list inside the preparation's window against a bare
// speed_call_service of the same service, both on the stand-in library:
// median microseconds of 1,000 calls each, in one run, and their ratio
// (goal: at most 2). The blocking pool's round trip, which every library
// call of a command makes, is printed beside them.
// runtime.hpp needs <variant> before it outside the precompiled header.
#include <variant>

#include "report.hpp"
#include "controller/speed/speed.hpp"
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

    // Both timed inside one task on the runtime, interleaved, so both see the
    // same machine and neither pays for the hop into the runtime.
    std::vector<double> bare, command, hop;
    bare.reserve(calls);
    command.reserve(calls);
    hop.reserve(calls);
    auto measure = [](sp::SpeedSdkSlot sdk, shell::Managed<sp::SpeedPluginsState> state, std::vector<double>* bare,
                      std::vector<double>* command, std::vector<double>* hop) -> runtime::Async<bool> {
        const Json request{{"gameId", "7"}};
        const Json params{{"gameId", "7"}};
        for (int i = 0; i < calls; ++i) {
            auto t0 = Clock::now();
            const Json answer = sp::speed_call_service(sdk, "GetGameLogicServer", request);
            bare->push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            if (answer.is_null()) co_return false;

            t0 = Clock::now();
            auto call = controller::speed::speed_get_all_area_list(params, {"main"}, state);
            auto reply = co_await std::move(call);
            command->push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            if (!reply) co_return false;

            // The part of the command's time that is the trip to the blocking pool and back.
            t0 = Clock::now();
            auto trip = sp::on_library_thread([] { return 0; });
            (void)co_await std::move(trip);
            hop->push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        co_return true;
    };
    auto measured = runtime::block_on(measure(*sdk, state, &bare, &command, &hop));
    if (!measured || !*measured) {
        std::fprintf(stderr, "a call failed\n");
        return 1;
    }
    const double b = median_us(bare), c = median_us(command);
    std::printf("bare speed_call_service:        median %8.1f us (%d calls)\n", b, calls);
    std::printf("speed_get_all_area_list:        median %8.1f us (%d calls)\n", c, calls);
    std::printf("blocking-pool round trip alone: median %8.1f us\n", median_us(hop));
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
