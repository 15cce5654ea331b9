// Stand-in accelerator library, built as SpeedCore.dll (a shared object).
//
// Script: standin_script.json beside the library, read at every call:
//   {"services": {"<name>": {"answers": ["text", ...],      // one callback per text, in order; [] = none
//                            "answers_hex": ["00ff", ...],  // the same with raw bytes
//                            "delay_ms": 50}},              // held this long inside the call
//    "errors": {"<code>": "text" | {"hex": "ff00"}},
//    "callback_thread": {"interval_ms": 5}}                 // fires both callbacks until uninit
// A service without an entry gets the built-in answer: two areas, one node,
// StartSpeed/StopSpeed switching the status that GetSpeedStatus reports.
// Strict mode (the default) answers with the members the program reads and
// no more: StartSpeed {"code"} only, and an empty answer where the program
// discards it (StopSpeed, GetAllGameNodeList {"mode"}).
// PLOVIN_STANDIN_MODE=full adds a "data" member to those answers.
//
// Record: standin_calls.jsonl beside the library, one line per call:
//   {"export": "...", "args": [...], "request": <JSON or text>, "overlap": <another call was inside>}
//
// Variants (compile definitions) leave out one init-time export each
// (SPEED_NO_INIT, SPEED_NO_SPEED_CALLBACK, SPEED_NO_ERROR_CALLBACK) or the
// three call-time ones (SPEED_NO_CALLS).
//
// No thread-local with a destructor and no static object that needs one at
// exit: the loader must be able to unmap this library, and the callback
// thread (joined by uninit) must not be destroyed while it runs.
#include <nlohmann/json.hpp>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#define SPEED_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Json = nlohmann::ordered_json;
using NumberCallback = void (*)(std::int32_t);
using AnswerCallback = void (*)(const char*, std::int32_t, void*);

struct Core {
    std::mutex mutex;  // script, record file and status
    std::string folder;
    Json script = Json::object();
    bool speeding = false;
    std::string node_id;
    std::uint64_t status_calls = 0;
    NumberCallback speed_callback = nullptr;
    NumberCallback error_callback = nullptr;
    std::thread* fire_thread = nullptr;
    std::atomic<bool> fire_stop{false};
    std::atomic<int> inside{0};
};

// The leak checker's own call where the program runs under it; absent
// elsewhere.
extern "C" __attribute__((weak)) void __lsan_ignore_object(const void*);

// Never destroyed: nothing of it runs at exit or unload. Once the library is
// unloaded nothing points at it, which is no leak of the program's.
Core& core() {
    static Core* c = [] {
        Core* made = new Core();
        if (__lsan_ignore_object != nullptr) __lsan_ignore_object(made);
        return made;
    }();
    return *c;
}

std::string own_folder() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&own_folder), &info) == 0 || info.dli_fname == nullptr) return ".";
    return std::filesystem::path(info.dli_fname).parent_path().string();
}

// Under the lock. Read on every call, so a changed script counts at once
// (two writes within one timestamp tick look the same to stat).
[[maybe_unused]] void refresh_script(Core& c) {
    if (c.folder.empty()) c.folder = own_folder();
    std::ifstream in(c.folder + "/standin_script.json", std::ios::binary);
    if (!in) {
        c.script = Json::object();
        return;
    }
    std::stringstream text;
    text << in.rdbuf();
    Json parsed = Json::parse(text.str(), nullptr, false);
    c.script = parsed.is_object() ? parsed : Json::object();
}

// Under the lock.
[[maybe_unused]] void record(Core& c, const Json& line) {
    if (c.folder.empty()) c.folder = own_folder();
    std::ofstream out(c.folder + "/standin_calls.jsonl", std::ios::binary | std::ios::app);
    out << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
}

// Unused in the variants that lack its exports.
[[maybe_unused]] std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Counts a call in; true when another call was inside at the same time.
struct Inside {
    bool overlap;
    Inside() : overlap(core().inside.fetch_add(1) > 0) {}
    ~Inside() { core().inside.fetch_sub(1); }
};

[[maybe_unused]] void log_call(const char* name, Json args, Json request, bool overlap) {
    Core& c = core();
    std::lock_guard lock(c.mutex);
    Json line = Json::object();
    line["export"] = name;
    line["args"] = std::move(args);
    if (!request.is_null()) line["request"] = std::move(request);
    line["overlap"] = overlap;
    record(c, line);
}

bool strict_mode() {
    const char* mode = std::getenv("PLOVIN_STANDIN_MODE");
    return mode == nullptr || std::string(mode) != "full";
}

// The built-in answer of a service (null: an empty answer); under the lock.
// Unused in the variants that lack its exports.
[[maybe_unused]] Json builtin_answer(Core& c, const std::string& service, const Json& request) {
    if (service == "GetGameLogicServer") {
        const Json areas = Json::array({Json{{"lsId", 1}, {"lsName", "华东一区"}}, Json{{"lsId", 2}, {"lsName", "华南二区"}}});
        return Json{{"code", 0}, {"data", areas.dump()}};
    }
    if (service == "GetAllGameNodeList") {
        if (request.is_object() && request.contains("mode"))
            return strict_mode() ? Json() : Json{{"code", 0}, {"data", "[]"}};
        const Json nodes = Json::array({Json{{"nodeId", "11_22"}, {"nodeName", "上海节点"}, {"nodeDelay", 30},
                                             {"nodeLoss", 0}, {"nodeBusy", false}}});
        return Json{{"code", 0}, {"data", nodes.dump()}};
    }
    if (service == "StartSpeed") {
        c.speeding = true;
        c.node_id = request.is_object() ? request.value("nodeId", std::string()) : std::string();
        return strict_mode() ? Json{{"code", 0}} : Json{{"code", 0}, {"data", "{}"}};
    }
    if (service == "StopSpeed") {
        c.speeding = false;
        return strict_mode() ? Json() : Json{{"code", 0}, {"data", "{}"}};
    }
    if (service == "GetSpeedStatus") {
        ++c.status_calls;
        const Json status{{"isStop", !c.speeding},
                          {"nodeId", c.node_id},
                          {"nodeDelay", 30},
                          {"nodeLoss", 0},
                          {"flowData", {{"speedTime", c.status_calls}, {"totalRecv", 1000}, {"disTcpRecv", 24}}}};
        return Json{{"code", 0}, {"data", status.dump()}};
    }
    return Json{{"code", 9}, {"data", ""}};
}

// Unused in the variants that lack its exports.
[[maybe_unused]] void fire_loop(int interval_ms) {
    Core& c = core();
    std::int32_t n = 0;
    while (!c.fire_stop.load()) {
        NumberCallback speed = nullptr, error = nullptr;
        {
            std::lock_guard lock(c.mutex);
            speed = c.speed_callback;
            error = c.error_callback;
        }
        ++n;
        if (speed) speed(n);
        if (error) error(-n);
        std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    }
}

// Unused in the variants that lack its exports.
[[maybe_unused]] void stop_fire_thread(Core& c) {
    std::thread* t = nullptr;
    {
        std::lock_guard lock(c.mutex);
        t = c.fire_thread;
        c.fire_thread = nullptr;
    }
    if (t == nullptr) return;
    c.fire_stop.store(true);
    t->join();
    delete t;
    c.fire_stop.store(false);
}

}  // namespace

#ifndef SPEED_NO_INIT
SPEED_EXPORT void SCAPI_SDKInitalizeV2(const char* channel, const char* second, std::int32_t third) {
    Inside in;
    log_call("SCAPI_SDKInitalizeV2", Json::array({channel ? channel : "", second ? second : "", third}), nullptr, in.overlap);
    std::lock_guard lock(core().mutex);
    core().speeding = false;
}
#endif

#ifndef SPEED_NO_SPEED_CALLBACK
SPEED_EXPORT void SCAPI_SDKSetSpeedCallback(NumberCallback callback) {
    Inside in;
    log_call("SCAPI_SDKSetSpeedCallback", Json::array({callback != nullptr}), nullptr, in.overlap);
    std::lock_guard lock(core().mutex);
    core().speed_callback = callback;
}
#endif

#ifndef SPEED_NO_ERROR_CALLBACK
SPEED_EXPORT void SCAPI_SDKSetErrorCallback(NumberCallback callback) {
    Inside in;
    log_call("SCAPI_SDKSetErrorCallback", Json::array({callback != nullptr}), nullptr, in.overlap);
    Core& c = core();
    std::lock_guard lock(c.mutex);
    c.error_callback = callback;
    refresh_script(c);
    const Json& thread = c.script.contains("callback_thread") ? c.script["callback_thread"] : Json();
    if (thread.is_object() && c.fire_thread == nullptr) {
        const int interval = thread.value("interval_ms", 5);
        c.fire_thread = new std::thread(fire_loop, interval);
    }
}
#endif

#ifndef SPEED_NO_CALLS
SPEED_EXPORT void SCAPI_SDKUnInitalize() {
    Inside in;
    log_call("SCAPI_SDKUnInitalize", Json::array(), nullptr, in.overlap);
    Core& c = core();
    stop_fire_thread(c);
    std::lock_guard lock(c.mutex);
    c.speed_callback = c.error_callback = nullptr;
    c.speeding = false;
}

SPEED_EXPORT void SCAPI_CallService(const char* service, const char* request, AnswerCallback callback, void* context) {
    Inside in;
    const std::string name = service ? service : "";
    const std::string request_text = request ? request : "";
    Json request_json = Json::parse(request_text, nullptr, false);
    Json entry;
    Json answer;
    {
        Core& c = core();
        std::lock_guard lock(c.mutex);
        Json line = Json::object();
        line["export"] = "SCAPI_CallService";
        line["args"] = Json::array({name, request_text, callback != nullptr, context != nullptr});
        line["request"] = request_text;
        line["overlap"] = in.overlap;
        record(c, line);
        refresh_script(c);
        if (c.script.contains("services") && c.script["services"].is_object() && c.script["services"].contains(name))
            entry = c.script["services"][name];
        // The built-in state follows the calls even when a script answers them.
        answer = builtin_answer(c, name, request_json);
    }
    if (entry.is_object() && entry.contains("delay_ms"))
        std::this_thread::sleep_for(std::chrono::milliseconds(entry["delay_ms"].get<int>()));
    if (callback == nullptr) return;
    if (entry.is_object() && entry.contains("answers")) {
        for (const auto& text : entry["answers"]) {
            const std::string s = text.is_string() ? text.get<std::string>() : text.dump();
            callback(s.data(), static_cast<std::int32_t>(s.size()), context);
        }
        return;
    }
    if (entry.is_object() && entry.contains("answers_hex")) {
        for (const auto& hex : entry["answers_hex"]) {
            const std::string s = from_hex(hex.get<std::string>());
            callback(s.data(), static_cast<std::int32_t>(s.size()), context);
        }
        return;
    }
    const std::string s = answer.is_null() ? std::string() : answer.dump();
    callback(s.data(), static_cast<std::int32_t>(s.size()), context);
}

SPEED_EXPORT void SCAPI_SDKGetErrorMsg(std::int32_t code, char* buffer, std::int32_t* size) {
    Inside in;
    const std::int32_t capacity = size ? *size : 0;
    log_call("SCAPI_SDKGetErrorMsg", Json::array({code, capacity}), nullptr, in.overlap);
    std::string text;
    {
        Core& c = core();
        std::lock_guard lock(c.mutex);
        refresh_script(c);
        const std::string key = std::to_string(code);
        if (c.script.contains("errors") && c.script["errors"].is_object() && c.script["errors"].contains(key)) {
            const Json& e = c.script["errors"][key];
            if (e.is_string()) text = e.get<std::string>();
            else if (e.is_object() && e.contains("hex")) text = from_hex(e["hex"].get<std::string>());
        } else {
            text = "错误码 " + key;
        }
    }
    if (buffer == nullptr || capacity <= 0) return;
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(capacity));
    std::memcpy(buffer, text.data(), n);
    if (n < static_cast<std::size_t>(capacity)) buffer[n] = '\0';
}
#endif
