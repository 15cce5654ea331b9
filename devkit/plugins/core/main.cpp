// Stand-in trainer core, built as "PlovinCore.exe" and packed into
// xgq_core.zip.
//
//   PlovinCore.exe "-pid:<parent pid> -MAC:<token>"
//
// Takes exactly that one argument (the token must equal PLOVIN_CORE_TOKEN,
// or the program's default). It serves the request pipe, sends its start
// message to the reply pipe and answers each request {id, jsonrpc, method,
// params} there. It ends when its parent has gone.
//
// Strict mode (the default) sends what a reply record must hold and no
// more: the start message {"id":0,"method":"","params":{}} and replies
// {"id", "method": "", "params"}. PLOVIN_STANDIN_MODE=full sends
// {"id":0,"method":"coreStarted","params":{"pid":<own pid>}} and replies
// {"id", "jsonrpc": "2.0", "method": <the request's>, "params"}.
//
// Files beside the executable:
//   core_script.json  (optional) how to answer:
//     {"start":   {"send": true, "delay_ms": 0},
//      "silent":  false,          (true: no request is ever answered)
//      "read_after_ms": 0,        (each connection accepted at once but read only
//                                  this long after; its request line then has "bytes")
//      "methods": {"getProcessList": STEP or [STEP, ...]}}   (a list is used in
//                                                            turn, its last step repeating)
//     STEP: {"reply": <params>   (default: the request's params)
//            "delay_ms": N, "no_answer": true, "id_offset": N (a wrong id),
//            "hold": true         (sent only after the next reply that is not held; held
//                                  replies then follow, the latest first)
//            "exit": CODE}        (ends the core after the step)
//   core_record.jsonl  one JSON line per event: start, request (with the text
//                      as received), reply, refused.
// Without a step of its own a request is answered with its own params, except
// "getProcessList" with params null, which gets this user's processes as
// [{"pid": N, "name": "..."}, ...] (the trainer methods startVund, stopVund,
// checkAnticheat, getGameProcessInfo and sendCommand echo what they got).
// runtime.hpp needs <variant> before it outside the precompiled header.
#include "devkit/common/pipe_message.hpp"
#include "devkit/common/standin_files.hpp"
#include <variant>

#include "platform/pipe.hpp"
#include "platform/process.hpp"
#include "runtime/runtime.hpp"
#include "services/bridge/pipe.hpp"
#include "services/vund/core_bridge.hpp"
#include "json/json.hpp"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace plovin;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using devkit::own_folder;

class Record {
public:
    explicit Record(const fs::path& file) : out_(file, std::ios::app | std::ios::binary) {}
    void write(Json line) {
        std::lock_guard lock(mutex_);
        out_ << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
    }

private:
    std::mutex mutex_;
    std::ofstream out_;
};

Json load_script(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Json::object();
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Json script = Json::parse(text, nullptr, false);
    return script.is_object() ? script : Json::object();
}

struct Core {
    Json script;
    Record& record;
    std::mutex mutex;
    std::map<std::string, std::size_t> used;  // steps taken per method
    std::vector<Json> held;

    Json next_step(const std::string& method) {
        std::lock_guard lock(mutex);
        auto methods = script.value("methods", Json::object());
        if (!methods.is_object() || !methods.contains(method)) return Json::object();
        const Json& steps = methods[method];
        if (!steps.is_array()) return steps.is_object() ? steps : Json::object();
        if (steps.empty()) return Json::object();
        const std::size_t n = used[method]++;
        const Json& step = steps[std::min(n, steps.size() - 1)];
        return step.is_object() ? step : Json::object();
    }
};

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

runtime::Async<bool> send_reply(Json message) {
    auto client = co_await open_patiently(std::string(services::bridge::xgq_reply_pipe_name));
    if (!client) co_return false;
    auto written = co_await client->write_all(message.dump(), Clock::now() + std::chrono::seconds(30));
    client->close();
    co_return written.has_value();
}

// This user's processes, as the trainer's process list names them.
Json user_processes() {
    Json list = Json::array();
    auto snapshot = platform::process_snapshot();
    if (!snapshot) return list;
    const auto uid = platform::current_uid();
    for (const auto& entry : *snapshot)
        if (entry.uid == uid) list.push_back({{"pid", entry.pid}, {"name", entry.name}});
    return list;
}

Json default_reply(const std::string& method, const Json& params) {
    if (method == "getProcessList" && params.is_null()) return user_processes();
    return params;
}

runtime::Async<void> answer(Core& core, Json request) {
    const std::string method = request.value("method", std::string());
    Json step = core.next_step(method);
    if (auto delay = step.value("delay_ms", 0); delay > 0) co_await runtime::sleep_for(std::chrono::milliseconds(delay));
    if (!core.script.value("silent", false) && !step.value("no_answer", false)) {
        const std::int64_t id = request.value("id", std::int64_t{0}) + step.value("id_offset", std::int64_t{0});
        Json params = step.contains("reply") ? step["reply"] : default_reply(method, request.value("params", Json()));
        Json reply = devkit::standin_strict()
                         ? Json{{"id", id}, {"method", ""}, {"params", std::move(params)}}
                         : Json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
        if (step.value("hold", false)) {
            std::lock_guard lock(core.mutex);
            core.held.push_back(std::move(reply));
        } else {
            std::vector<Json> out{std::move(reply)};
            {
                std::lock_guard lock(core.mutex);
                out.insert(out.end(), core.held.rbegin(), core.held.rend());
                core.held.clear();
            }
            for (auto& message : out) {
                const auto reply_id = message["id"];
                auto send = send_reply(std::move(message));
                const bool sent = co_await std::move(send);
                core.record.write({{"event", "reply"}, {"id", reply_id}, {"sent", sent}});
            }
        }
    }
    if (step.contains("exit")) {
        core.record.write({{"event", "exit"}, {"code", step["exit"]}});
        std::fflush(nullptr);
        std::_Exit(step["exit"].get<int>());
    }
}

// Reads one request to its end, records it and answers it.
runtime::Async<void> read_request(Core& core, platform::PipeConnection& connection, bool late = false) {
    auto read = devkit::read_pipe_message(connection);
    std::string text = co_await std::move(read);
    Json line{{"event", "request"}, {"text", text}};
    if (late) line["bytes"] = text.size();
    core.record.write(std::move(line));
    // The program's own reader: linear in the key count, as a real peer's would be.
    Json request = json::parse_json(text, "request pipe").value_or(Json());
    if (!request.is_object()) co_return;
    runtime::spawn(answer(core, std::move(request)));
}

// A connection read only after a pause, as a core that does not read for a while.
runtime::Async<void> read_late(Core& core, platform::PipeConnection connection, std::chrono::milliseconds pause) {
    co_await runtime::sleep_for(pause);
    auto read = read_request(core, connection, true);
    co_await std::move(read);
}

runtime::Async<platform::PipeServer> serve_request_pipe() {
    // An earlier core may still be going away.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        auto server = platform::PipeServer::create(std::string(services::bridge::xgq_request_pipe_name));
        if (server) co_return std::move(*server);
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "PlovinCore: %s\n", server.error().message.c_str());
            std::_Exit(3);
        }
        co_await runtime::sleep_for(std::chrono::milliseconds(50));
    }
}

runtime::Async<int> run(Core& core) {
    auto server = co_await serve_request_pipe();
    Json start = core.script.value("start", Json::object());
    if (start.value("send", true)) {
        if (auto delay = start.value("delay_ms", 0); delay > 0) co_await runtime::sleep_for(std::chrono::milliseconds(delay));
        Json message = devkit::standin_strict()
                           ? Json{{"id", 0}, {"method", ""}, {"params", Json::object()}}
                           : Json{{"id", 0}, {"method", "coreStarted"}, {"params", {{"pid", ::getpid()}}}};
        auto send = send_reply(std::move(message));
        const bool sent = co_await std::move(send);
        core.record.write({{"event", "started"}, {"sent", sent}});
    }
    const auto read_after = std::chrono::milliseconds(core.script.value("read_after_ms", 0));
    for (;;) {
        auto connection = co_await server.accept();
        if (!connection) continue;
        if (read_after.count() > 0) {
            runtime::spawn(read_late(core, std::move(*connection), read_after));
            continue;
        }
        auto read = read_request(core, *connection);
        co_await std::move(read);
    }
}

// "-pid:<n> -MAC:<token>"; the parent's pid, or nothing when malformed.
std::optional<long> parse_argument(const std::string& arg, const std::string& token) {
    const std::string head = "-pid:";
    const std::string mac = " -MAC:";
    if (arg.rfind(head, 0) != 0) return std::nullopt;
    const auto at = arg.find(mac);
    if (at == std::string::npos || arg.substr(at + mac.size()) != token) return std::nullopt;
    const std::string digits = arg.substr(head.size(), at - head.size());
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9)
        return std::nullopt;
    return std::stol(digits);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path folder = own_folder();
    Record record(folder / "core_record.jsonl");
    std::vector<std::string> args(argv + 1, argv + argc);
    const auto parent = args.size() == 1 ? parse_argument(args[0], services::vund::core_token()) : std::nullopt;
    if (!parent) {
        record.write({{"event", "refused"}, {"pid", ::getpid()}, {"args", args}});
        return 2;
    }
    record.write({{"event", "start"}, {"pid", ::getpid()}, {"args", args}});

    // Gone with the program that started it.
    std::thread([pid = static_cast<pid_t>(*parent)] {
        while (::kill(pid, 0) == 0 || errno == EPERM) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::_Exit(0);
    }).detach();

    Core core{load_script(folder / "core_script.json"), record, {}, {}, {}};
    auto result = runtime::block_on(run(core));
    runtime::shutdown_global_runtime();
    return result ? *result : 1;
}
