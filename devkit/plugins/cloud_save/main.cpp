// Stand-in cloud-save installer and plugin: one program that acts by the
// name it is started under.
//
//   cloud_save_setup.exe /prod PL     (any name holding "setup")
//       the installer: takes exactly the two arguments "/prod" "PL", copies
//       itself into its working folder under the plugin's name and exits.
//   PL_cloudSaveEx.exe                (any other name)
//       the plugin: records the ver.ini and config.ini it finds beside it,
//       serves the request pipe PLdoc_pipe_2019, appends each text it
//       receives to standin_requests.jsonl and answers each on the reply
//       pipe PLdoc_pipe_reply_2019 with {"echo": <request>} (a request that
//       is not JSON is echoed as a string). It ends when its parent has gone.
//
// Knobs in standin.json in the folder (the installer's working folder, the
// plugin's own folder), all optional:
//   {"plugin_name": "PL_cloudSaveEx.exe",   the installer's copy
//    "setup_exit": 0, "setup_hang": false, "setup_no_copy": false,
//    "serve_delay_ms": 0,                   before the request pipe is served
//    "non_json": false,                     answer "12ab" instead
//    "answers": 1,                          answers per request
//    "silent": false,                       answer nothing
//    "read_after_ms": 0,                    each connection accepted at once but
//                                           read only this long after (a peer that
//                                           does not read); recorded when accepted,
//                                           the request then with "bytes"
//    "exit_after": 0}                       end after N requests (0: never)
// Events (start, setup, refused, serving, accepted, answer, exit) go to
// standin_record.jsonl.
// runtime.hpp needs <variant> before it outside the precompiled header.
#include "devkit/common/pipe_message.hpp"
#include "devkit/common/standin_files.hpp"
#include <variant>

#include "platform/pipe.hpp"
#include "runtime/runtime.hpp"
#include "services/bridge/pipe.hpp"
#include "json/json.hpp"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace plovin;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using devkit::own_image;
using devkit::read_whole_file;

Json file_or_null(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return nullptr;
    return Json(read_whole_file(file));
}

Json load_knobs(const fs::path& folder) {
    Json knobs = Json::parse(read_whole_file(folder / "standin.json"), nullptr, false);
    return knobs.is_object() ? knobs : Json::object();
}

class Record {
public:
    explicit Record(const fs::path& file) : file_(file) {}
    void write(const Json& line) {
        std::lock_guard lock(mutex_);
        std::ofstream out(file_, std::ios::app | std::ios::binary);
        out << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
    }

private:
    std::mutex mutex_;
    fs::path file_;
};

int run_setup(const std::vector<std::string>& args) {
    const fs::path folder = fs::current_path();
    const Json knobs = load_knobs(folder);
    Record record(folder / "standin_record.jsonl");
    if (args != std::vector<std::string>{"/prod", "PL"}) {
        record.write({{"event", "refused"}, {"pid", ::getpid()}, {"args", args}});
        return 2;
    }
    record.write({{"event", "setup"}, {"pid", ::getpid()}, {"args", args}, {"cwd", folder.string()}});
    if (knobs.value("setup_hang", false)) {
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (!knobs.value("setup_no_copy", false)) {
        const fs::path target = folder / knobs.value("plugin_name", std::string("PL_cloudSaveEx.exe"));
        const fs::path part = target.string() + ".part";
        std::error_code ec;
        fs::copy_file(own_image(), part, fs::copy_options::overwrite_existing, ec);
        if (!ec) fs::permissions(part, fs::perms::owner_all, fs::perm_options::add, ec);
        if (!ec) fs::rename(part, target, ec);
        if (ec) {
            record.write({{"event", "copy_failed"}, {"reason", ec.message()}});
            return 3;
        }
    }
    return knobs.value("setup_exit", 0);
}

runtime::Async<bool> write_reply(std::string text) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
        auto client = platform::PipeClient::open(services::bridge::cloud_save_reply_pipe_name);
        if (client) {
            auto written = co_await client->write_all(text, deadline);
            client->close();
            co_return written.has_value();
        }
        const auto kind = client.error().kind;
        const bool transient = kind == platform::PipeErrorKind::not_found || kind == platform::PipeErrorKind::busy;
        if (!transient || Clock::now() > deadline) co_return false;
        co_await runtime::sleep_for(std::chrono::milliseconds(20));
    }
}

runtime::Async<void> answer(const Json& knobs, Record& record, std::string text) {
    if (knobs.value("silent", false)) co_return;
    auto parsed = json::parse_json(text, "request pipe");
    Json request = parsed ? std::move(*parsed) : Json(text);
    const std::string reply = knobs.value("non_json", false) ? std::string("12ab") : Json{{"echo", request}}.dump();
    const int answers = knobs.value("answers", 1);
    for (int i = 0; i < answers; ++i) {
        auto write = write_reply(reply);
        const bool sent = co_await std::move(write);
        record.write({{"event", "answer"}, {"sent", sent}});
    }
}

runtime::Async<platform::PipeServer> serve_request_pipe(Record& record) {
    // An earlier plugin may still be going away.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        auto server = platform::PipeServer::create(services::bridge::cloud_save_request_pipe_name);
        if (server) co_return std::move(*server);
        if (Clock::now() > deadline) {
            record.write({{"event", "not_served"}, {"reason", server.error().message}});
            std::_Exit(3);
        }
        co_await runtime::sleep_for(std::chrono::milliseconds(50));
    }
}

// A connection read only after a pause, as a peer that does not read for a
// while: what arrived by then is recorded with its size and answered.
runtime::Async<void> read_late(const Json& knobs, Record& record, Record& requests, platform::PipeConnection connection,
                               std::chrono::milliseconds pause) {
    record.write({{"event", "accepted"}});
    co_await runtime::sleep_for(pause);
    auto read = devkit::read_pipe_message(connection);
    std::string text = co_await std::move(read);
    requests.write({{"text", text}, {"bytes", text.size()}, {"late", true}});
    auto reply = answer(knobs, record, std::move(text));
    co_await std::move(reply);
}

runtime::Async<int> run_plugin(const Json& knobs, Record& record, Record& requests) {
    if (auto delay = knobs.value("serve_delay_ms", 0); delay > 0)
        co_await runtime::sleep_for(std::chrono::milliseconds(delay));
    auto server = co_await serve_request_pipe(record);
    record.write({{"event", "serving"}});
    const int exit_after = knobs.value("exit_after", 0);
    const auto read_after = std::chrono::milliseconds(knobs.value("read_after_ms", 0));
    for (int handled = 0;;) {
        auto connection = co_await server.accept();
        if (!connection) continue;
        if (read_after.count() > 0) {
            runtime::spawn(read_late(knobs, record, requests, std::move(*connection), read_after));
            continue;
        }
        auto read = devkit::read_pipe_message(*connection);
        std::string text = co_await std::move(read);
        requests.write({{"text", text}});
        auto reply = answer(knobs, record, std::move(text));
        co_await std::move(reply);
        if (exit_after > 0 && ++handled >= exit_after) {
            record.write({{"event", "exit"}});
            co_return 0;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path image = own_image();
    std::string name = image.filename().string();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::vector<std::string> args(argv + 1, argv + argc);
    if (name.find("setup") != std::string::npos) return run_setup(args);

    const fs::path folder = image.parent_path();
    const Json knobs = load_knobs(folder);
    Record record(folder / "standin_record.jsonl");
    Record requests(folder / "standin_requests.jsonl");
    record.write({{"event", "start"},
                  {"pid", ::getpid()},
                  {"args", args},
                  {"cwd", fs::current_path().string()},
                  {"ver.ini", file_or_null(folder / "ver.ini")},
                  {"config.ini", file_or_null(folder / "config.ini")}});

    // Gone with the program that started it.
    std::thread([parent = ::getppid()] {
        while (::kill(parent, 0) == 0 || errno == EPERM) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::_Exit(0);
    }).detach();

    auto result = runtime::block_on(run_plugin(knobs, record, requests));
    runtime::shutdown_global_runtime();
    return result ? *result : 1;
}
