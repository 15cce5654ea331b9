// Round trip of a small JSON request and its reply through the bridge pipe
// pair, against a raw Unix-socket ping-pong with the same echo peer.
// Prints microseconds per trip for both and their ratio, and where a trip's
// time goes: the bridge's own bookkeeping (id and waiter), the request (from
// the write until the peer has accepted it), the peer's turn (shared by
// both), and the reply (from the peer's last write, just before its close,
// until the waiting task has it).
// The goal is the bridge at most 1.5 times the raw round trip.
// runtime.hpp needs <variant> before it outside the precompiled header.
#include <variant>

#include "report.hpp"
#include "devkit/common/raw_socket.hpp"
#include "services/bridge/pipe.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace plovin;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

int listen_at(const std::string& path) {
    ::unlink(path.c_str());
    int fd = devkit::raw_listen(path, 64);
    if (fd < 0) {
        std::perror("listen");
        std::exit(1);
    }
    return fd;
}

// Nanoseconds on the steady clock.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// When the peer accepted the request of the trip in flight and when it had
// written the reply, just before its close; trips run one at a time.
std::atomic<std::int64_t> peer_accepted_ns{0};
std::atomic<std::int64_t> peer_replied_ns{0};

// Summed stage times of the trips of one round, in nanoseconds.
struct Stages {
    std::int64_t bookkeeping = 0, request = 0, peer = 0, reply = 0;
    int trips = 0;
    void add(std::int64_t start, std::int64_t registered, std::int64_t done) {
        bookkeeping += registered - start;
        request += peer_accepted_ns.load() - registered;
        peer += peer_replied_ns.load() - peer_accepted_ns.load();
        reply += done - peer_replied_ns.load();
        ++trips;
    }
    void print(const char* what) const {
        auto us = [&](std::int64_t ns) { return static_cast<double>(ns) / 1000.0 / trips; };
        std::printf("  %-26s bookkeeping %6.1f | request %6.1f | peer %6.1f | reply %6.1f us/trip\n", what,
                    us(bookkeeping), us(request), us(peer), us(reply));
    }
};

// Connects (again until the listener is there), writes and closes;
// `written`, when given, is stamped before the close, which the reader
// waits for.
void write_to(const std::string& path, const std::string& text, std::atomic<std::int64_t>* written = nullptr) {
    for (;;) {
        int fd = devkit::raw_connect(path);
        if (fd >= 0) {
            devkit::write_fd(fd, text);
            if (written) *written = now_ns();
            ::close(fd);
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

// Serves `request_path`: each request is answered on `reply_path` with its
// id and params.
void echo_peer(int listener, std::string reply_path, std::atomic<bool>* stop) {
    while (!stop->load()) {
        int c = ::accept(listener, nullptr, nullptr);
        if (c < 0) return;
        peer_accepted_ns = now_ns();
        std::string text = devkit::read_to_end(c);
        ::close(c);
        Json request = Json::parse(text, nullptr, false);
        if (!request.is_object()) continue;
        Json reply = {{"id", request["id"]}, {"method", request["method"]}, {"params", request["params"]}};
        write_to(reply_path, reply.dump(), &peer_replied_ns);
    }
}

Json make_request(std::uint32_t id) {
    return {{"id", id}, {"jsonrpc", "2.0"}, {"method", "getProcessList"}, {"params", {{"pid", 4242}}}};
}

// Program side of the raw ping-pong.
double raw_trips(const std::string& request_path, int reply_listener, int trips, Stages* stages) {
    const auto start = Clock::now();
    for (int i = 1; i <= trips; ++i) {
        const std::int64_t t0 = now_ns();
        write_to(request_path, make_request(static_cast<std::uint32_t>(i)).dump());
        int c = ::accept(reply_listener, nullptr, nullptr);
        std::string reply = devkit::read_to_end(c);
        ::close(c);
        Json parsed = Json::parse(reply, nullptr, false);
        if (parsed["id"] != i) std::abort();
        if (stages) stages->add(t0, t0, now_ns());
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / trips;
}

runtime::Async<double> bridge_trips(services::bridge::BridgePipe* bridge, int trips, Stages* stages) {
    using namespace services::bridge;
    const auto start = Clock::now();
    for (int i = 0; i < trips; ++i) {
        const std::int64_t t0 = now_ns();
        const std::uint32_t id = co_await bridge_pipe_next_id(*bridge);
        auto [tx, rx] = runtime::make_channel<Json>(1);
        co_await bridge_pipe_add_waiter(*bridge, id, std::move(tx));
        const std::int64_t t1 = now_ns();
        pipe_write_detached(bridge->request_pipe_name, make_request(id), bridge->write_limit);
        auto reply = co_await rx.recv();
        if (!reply || (*reply)["pid"] != 4242) std::abort();
        if (stages) stages->add(t0, t1, now_ns());
    }
    co_return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / trips;
}

}  // namespace

int main(int argc, char** argv) {
    const int trips = argc > 1 ? std::atoi(argv[1]) : 2000;
    char tmpl[] = "/tmp/plovin-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::string root = tmpl;
    ::setenv("PLOVIN_PIPE_DIR", (root + "/pipe").c_str(), 1);

    auto bridge = services::bridge::bridge_pipe_new("bench_reply", "bench_request");
    std::atomic<bool> stop{false};
    int bridge_peer_listener = listen_at(platform::pipe_socket_path("bench_request").value());
    std::thread bridge_peer(echo_peer, bridge_peer_listener, platform::pipe_socket_path("bench_reply").value(), &stop);

    const std::string raw_request = root + "/raw_request", raw_reply = root + "/raw_reply";
    int raw_peer_listener = listen_at(raw_request);
    int raw_reply_listener = listen_at(raw_reply);
    std::thread raw_peer(echo_peer, raw_peer_listener, raw_reply, &stop);

    // The bridge's diagnostic lines go to standard output, which nothing
    // reads in the program; keep them out of the figures.
    std::fflush(stdout);
    const int saved_stdout = ::dup(1);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null_fd, 1);

    // Warm up both paths, then take the best of three rounds of each.
    raw_trips(raw_request, raw_reply_listener, 100, nullptr);
    auto warm = bridge_trips(&bridge, 100, nullptr);
    (void)runtime::block_on(std::move(warm));
    double raw_best = 1e18, bridge_best = 1e18;
    Stages raw_stages, bridge_stages;
    for (int round = 0; round < 3; ++round) {
        Stages raw_round, bridge_round;
        const double raw_us = raw_trips(raw_request, raw_reply_listener, trips, &raw_round);
        if (raw_us < raw_best) {
            raw_best = raw_us;
            raw_stages = raw_round;
        }
        auto task = bridge_trips(&bridge, trips, &bridge_round);
        const double bridge_us = runtime::block_on(std::move(task)).value();
        if (bridge_us < bridge_best) {
            bridge_best = bridge_us;
            bridge_stages = bridge_round;
        }
    }
    std::fflush(stdout);
    ::dup2(saved_stdout, 1);
    ::close(null_fd);
    ::close(saved_stdout);
    std::printf("pipe round trip, %d trips per round, best of 3\n", trips);
    std::printf("  raw unix-socket ping-pong: %8.1f us/trip\n", raw_best);
    std::printf("  bridge pipe pair:          %8.1f us/trip\n", bridge_best);
    std::printf("where the time goes (best round of each):\n");
    raw_stages.print("raw:");
    bridge_stages.print("bridge:");
    bench::Figure("bridge pipe round trip", bridge_best, "raw unix-socket ping-pong", raw_best, "us")
        .ratio_at_most(1.5)
        .report();

    stop = true;
    ::shutdown(bridge_peer_listener, SHUT_RDWR);
    ::shutdown(raw_peer_listener, SHUT_RDWR);
    bridge_peer.join();
    raw_peer.join();
    for (int fd : {bridge_peer_listener, raw_peer_listener, raw_reply_listener}) ::close(fd);
    bridge.server.stop();
    runtime::shutdown_global_runtime();
    std::filesystem::remove_all(root);
    return 0;
}
