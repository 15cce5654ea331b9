// The share-game bridge server under two loads.
//
// Idle: one connected client and no traffic for 10 s; the process's CPU
// time over that span as a share of one core, beside a bare 10 ms sleep
// loop's (goal: under 0.5 % of a core).
//
// Throughput: a client sends 10,000 binary messages of 64 bytes and the time
// until the last one has come out of the incoming channel, against the same
// through a bare Beast TLS WebSocket pair (a server that only reads); the
// ratio bare time / bridge time (goal: at least 0.8).
#include <variant>  // before runtime.hpp, which uses std::monostate

#include "report.hpp"
#include "platform/network.hpp"
#include "runtime/runtime.hpp"
#include "services/bridge/socket/identity.hpp"
#include "services/bridge/socket/server.hpp"
#include "tests/services/bridge/bridge_client.hpp"

#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace plovin;
using Clock = std::chrono::steady_clock;

// Both servers and the client share this count, so a reader waits for exactly as many messages as
// send_all sends; if one side expected more, it would block on a message that never comes.
constexpr int kMessages = 10'000;
constexpr std::size_t kMessageBytes = 64;

// CPU time of the whole process, added up over its threads from the run time in nanoseconds that
// the kernel keeps for each. A thread that has ended has no entry here, so the difference between
// two calls holds for threads alive at both.
double cpu_seconds() {
    double total = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        unsigned long long run_ns = 0;
        // A thread may end between the listing and this read; it then adds nothing.
        if (in >> run_ns) total += static_cast<double>(run_ns) / 1e9;
    }
    // A sum of zero means no thread's run time could be read, so the coarser getrusage totals,
    // user plus system, stand in.
    if (total > 0) return total;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Share of one core the process used while `idle` ran.
template <class F>
double core_share(F idle) {
    // The result is a fraction: 0.05 s of CPU over 10 s of wall time gives 0.005, which main
    // prints as 0.5 %. Every thread counts, not just the one running `idle`, so several busy
    // threads can push it above 1.
    const double cpu_before = cpu_seconds();
    const auto wall_before = Clock::now();
    idle();
    const double cpu = cpu_seconds() - cpu_before;
    const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
    return cpu / wall;
}

// Takes `count` messages and drops them; an empty item ends it early. The receiver comes as a
// pointer and must outlive the task.
runtime::Async<void> drain(runtime::Receiver<services::bridge::BridgeIncoming>* incoming, int count) {
    for (int i = 0; i < count; ++i) {
        auto item = co_await incoming->recv();
        if (!item) co_return;
    }
}

// Used for both servers, so the client's own work is the same on each side of the ratio. A true
// result from send means failure, which ends the whole program, since the reader would otherwise
// wait for the missing messages.
void send_all(testing::BridgeClient& client) {
    const std::string payload(kMessageBytes, 'm');
    for (int i = 0; i < kMessages; ++i) {
        if (client.send(tools::WsMessage::binary(payload))) {
            std::printf("bridge_socket: a send failed\n");
            std::exit(1);
        }
    }
}

// The bridge: seconds until the last message came out of the incoming channel.
double bridge_run(std::uint16_t port, runtime::Receiver<services::bridge::BridgeIncoming>& incoming) {
    testing::BridgeClient client;
    if (client.open(port)) {
        std::printf("bridge_socket: the client could not connect\n");
        std::exit(1);
    }
    // The client is already connected, so the TLS and WebSocket handshakes stay out of the
    // measured time.
    const auto start = Clock::now();
    auto reader = runtime::spawn(drain(&incoming, kMessages));
    // Sending has a thread of its own because this one blocks on the reader; messages are thus
    // taken out while others are still being sent.
    std::thread sender([&] { send_all(client); });
    (void)reader.join_blocking();
    // Read as soon as the reader is done and before the sender is joined, so the wait for that
    // thread is not counted.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sender.join();
    return seconds;
}

// A bare Beast TLS WebSocket server that reads `kMessages` messages.
double bare_run(const services::bridge::TlsServerContext& tls) {
    asio::io_context io;
    // Port 0 lets the system pick a free one. The acceptor listens from here on, so the client may
    // connect before the server thread reaches accept.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    double seconds = 0;
    std::thread server([&] {
        asio::ip::tcp::socket socket = acceptor.accept();
        beast::websocket::stream<beast::ssl_stream<asio::ip::tcp::socket>> ws(std::move(socket), *tls);
        ws.next_layer().handshake(asio::ssl::stream_base::server);
        ws.accept();
        // Starts after both handshakes, as in bridge_run, but on the server's side, so it includes
        // the wait for the first message.
        const auto start = Clock::now();
        beast::flat_buffer buffer;
        for (int i = 0; i < kMessages; ++i) {
            // read appends to the buffer; without this it would grow to 640,000 bytes over the
            // run.
            buffer.clear();
            ws.read(buffer);
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    });
    testing::BridgeClient client;
    if (client.open(port)) {
        std::printf("bridge_socket: the bare client could not connect\n");
        std::exit(1);
    }
    send_all(client);
    // The join also makes the server thread's write to `seconds` visible here.
    server.join();
    return seconds;
}

// Sorts its own copy and needs at least one value; of the five rounds it takes the third smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    runtime::global_runtime();
    const fs::path folder = fs::temp_directory_path() / ("plovin-bench-bridge-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path identity = folder / "cert" / "identity.pfx";
    auto tls = services::bridge::ensure_bridge_identity(identity);
    if (!tls) {
        std::printf("bridge_socket: no identity: %s\n", tls.error().c_str());
        return 1;
    }
    auto port = platform::find_free_port();
    if (!port) {
        std::printf("bridge_socket: no free port\n");
        return 1;
    }
    auto socket = services::bridge::bridge_socket_new(*port);
    // One receiver serves all the rounds, so each drain must take out all that its round sent, or
    // the next round would count leftovers.
    runtime::Receiver<services::bridge::BridgeIncoming> incoming;
    if (auto failed = testing::start_bridge(socket, identity, incoming); !failed.empty()) {
        std::printf("bridge_socket: the server did not start: %s\n", failed.c_str());
        return 1;
    }

    {
        // The block ends this client's life before the throughput rounds begin.
        testing::BridgeClient idle_client;
        if (idle_client.open(*port)) {
            std::printf("bridge_socket: the idle client could not connect\n");
            return 1;
        }
        // This thread sleeps through the span in a single call, so what is measured is the work of
        // the other threads: the server with its idle connection.
        const double server = core_share([] { std::this_thread::sleep_for(std::chrono::seconds(10)); });
        // The idle client is still connected during this span, so the figure holds the server's
        // idle cost as well as the loop's wake-ups.
        const double loop = core_share([] {
            const auto begin = Clock::now();
            while (Clock::now() - begin < std::chrono::seconds(10)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        });
        std::printf("idle with one client: %.4f %% of one core (goal: under 0.5 %%)\n", 100.0 * server);
        std::printf("bare 10 ms sleep loop: %.4f %% of one core\n", 100.0 * loop);
        bench::Figure("idle CPU with one client", 100.0 * server, "bare 10 ms sleep loop", 100.0 * loop, "% of a core")
            .goal("under 0.5 % of a core", 100.0 * server < 0.5)
            .report();
    }

    // The two sides take turns, so a slow spell of the machine tends to fall on both.
    std::vector<double> bridge, bare;
    for (int round = 0; round < 5; ++round) {
        bridge.push_back(bridge_run(*port, incoming));
        bare.push_back(bare_run(tls->context));
    }
    const double b = median(bridge), r = median(bare);
    std::printf("%d messages of %zu bytes: bridge %.1f ms, bare Beast TLS pair %.1f ms (medians of 5)\n", kMessages,
                kMessageBytes, 1000 * b, 1000 * r);
    // Rates, not times, so that higher is better: 50 ms for the bridge is 200,000 messages/s and
    // 40 ms for the bare pair is 250,000, a ratio of 0.8, which just meets the goal.
    bench::Figure("bridge throughput", kMessages / b, "bare Beast TLS pair", kMessages / r, "messages/s")
        .ratio_at_least(0.8)
        .report();

    // Stopping the connections is itself a task for the runtime, so it has to finish before the
    // runtime shuts down.
    runtime::block_on(services::bridge::stop_bridge_connections(socket));
    runtime::shutdown_global_runtime();
    std::error_code ec;
    fs::remove_all(folder, ec);
    return 0;
}
