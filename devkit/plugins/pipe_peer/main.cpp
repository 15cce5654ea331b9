// Stand-in for a plugin process on the other end of a bridge pipe pair.
//
//   pipe_peer write PIPE (--text TEXT | --file PATH) [--chunk N] [--count N]
//       connects to PIPE (waiting up to 30 s for it to be served), writes
//       the message (in pieces of N bytes when --chunk is given) and closes;
//       --count repeats that on new connections.
//   pipe_peer serve PIPE --record PATH [--count N] [--reply PIPE] [--ready PATH]
//       serves PIPE and appends every message it receives to PATH, one per
//       line; with --reply each JSON object with an `id` is answered on the
//       reply pipe with {id, method, params} copied from it. --ready is
//       created once PIPE is served. Ends after --count messages.
// runtime.hpp needs <variant> before it outside the precompiled header.
#include <variant>

#include "platform/pipe.hpp"
#include "runtime/runtime.hpp"
#include "json/json.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace {

using namespace plovin;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

struct Options {
    std::string mode, pipe;
    std::map<std::string, std::string> values;
    std::optional<std::string> get(const std::string& key) const {
        auto it = values.find(key);
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
};

int fail(const std::string& text) {
    std::fprintf(stderr, "pipe_peer: %s\n", text.c_str());
    return 1;
}

// Opens `pipe`, waiting while it is absent or busy.
runtime::Async<std::expected<platform::PipeClient, std::string>> open_patiently(std::string pipe) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
        auto client = platform::PipeClient::open(pipe);
        if (client) co_return std::move(*client);
        const auto kind = client.error().kind;
        const bool transient = kind == platform::PipeErrorKind::not_found || kind == platform::PipeErrorKind::busy;
        if (!transient || Clock::now() > deadline) co_return std::unexpected(client.error().message);
        co_await runtime::sleep_for(std::chrono::milliseconds(20));
    }
}

runtime::Async<std::expected<void, std::string>> write_message(std::string pipe, std::string message,
                                                              std::size_t chunk) {
    auto client = co_await open_patiently(pipe);
    if (!client) co_return std::unexpected(client.error());
    if (chunk == 0) chunk = message.size() ? message.size() : 1;
    for (std::size_t at = 0; at < message.size(); at += chunk) {
        auto written = co_await client->write_all(std::string_view(message).substr(at, chunk), Clock::now() + std::chrono::seconds(30));
        if (!written) co_return std::unexpected(written.error().message);
    }
    client->close();
    co_return std::expected<void, std::string>{};
}

runtime::Async<int> run_write(Options o) {
    std::string message;
    if (auto text = o.get("--text")) {
        message = *text;
    } else if (auto file = o.get("--file")) {
        std::ifstream in(*file, std::ios::binary);
        if (!in) co_return fail("cannot read " + *file);
        message.assign(std::istreambuf_iterator<char>(in), {});
    } else {
        co_return fail("write needs --text or --file");
    }
    const std::size_t chunk = std::stoul(o.get("--chunk").value_or("0"));
    const int count = std::stoi(o.get("--count").value_or("1"));
    for (int i = 0; i < count; ++i) {
        auto written = co_await write_message(o.pipe, message, chunk);
        if (!written) co_return fail(written.error());
    }
    co_return 0;
}

runtime::Async<int> run_serve(Options o) {
    auto record_path = o.get("--record");
    if (!record_path) co_return fail("serve needs --record");
    auto server = platform::PipeServer::create(o.pipe);
    if (!server) co_return fail(server.error().message);
    if (auto ready = o.get("--ready")) std::ofstream(*ready) << "ready\n";
    std::ofstream record(*record_path, std::ios::app | std::ios::binary);
    const long count = std::stol(o.get("--count").value_or("-1"));
    const auto reply_pipe = o.get("--reply");
    for (long n = 0; count < 0 || n < count; ++n) {
        auto connection = co_await server->accept();
        if (!connection) co_return fail(connection.error().message);
        std::string message;
        char buffer[4096];
        for (;;) {
            auto got = co_await connection->read_some(buffer);
            if (!got) co_return fail(got.error().message);
            if (*got == 0) break;
            message.append(buffer, *got);
        }
        connection->close();
        record << message << '\n' << std::flush;
        if (!reply_pipe) continue;
        Json request = json::parse_json(message, "request pipe").value_or(Json());
        if (!request.is_object() || !request.contains("id")) continue;
        Json reply = {{"id", request["id"]},
                      {"method", request.value("method", Json(""))},
                      {"params", request.value("params", Json())}};
        auto written = co_await write_message(*reply_pipe, reply.dump(), 0);
        if (!written) co_return fail(written.error());
    }
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return fail("usage: pipe_peer (write|serve) PIPE [options]");
    Options o{argv[1], argv[2], {}};
    for (int i = 3; i + 1 < argc; i += 2) o.values[argv[i]] = argv[i + 1];
    std::expected<int, std::string> result;
    if (o.mode == "write") {
        auto task = run_write(o);
        result = runtime::block_on(std::move(task));
    } else if (o.mode == "serve") {
        auto task = run_serve(o);
        result = runtime::block_on(std::move(task));
    } else {
        return fail("unknown mode " + o.mode);
    }
    runtime::shutdown_global_runtime();
    if (!result) return fail(result.error());
    return *result;
}
