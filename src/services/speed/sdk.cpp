/*
 * Binds the accelerator library's C exports to C++ calls. speed_sdk_load maps the module, looks up
 * its set-up exports and initialises it; the resulting shared slot is what the other calls take to
 * find their own exports by name. Service calls send JSON text and collect the answer through a
 * callback that writes into the caller's string. The functions take no lock and keep no state of
 * their own, so callers must serialise them.
 */
#include "services/speed/sdk.hpp"
#include "tools/path.hpp"

#include "platform/utf8.hpp"
#include "json/json.hpp"

#include <cstdio>
#include <cstring>
#include <vector>

namespace plovin::services::speed {

namespace {

using InitFn = void (*)(const char*, const char*, std::int32_t);
using NumberCallback = void (*)(std::int32_t);
using SetCallbackFn = void (*)(NumberCallback);
using UninitFn = void (*)();
using AnswerCallback = void (*)(const char*, std::int32_t, void*);
using CallServiceFn = void (*)(const char*, const char*, AnswerCallback, void*);
using ErrorMsgFn = void (*)(std::int32_t, char*, std::int32_t*);

// Gives null for an empty slot, so callers need a single check for both a missing library and a
// missing export. The cast cannot verify the signature: Fn must match what the library exports
// under that name.
template <class Fn>
Fn export_of(const SpeedSdkSlot& sdk, const char* name) {
    if (!sdk) return nullptr;
    return reinterpret_cast<Fn>(sdk->library.symbol(name));
}

void say(const char* line) { tools::print_tool_line(line, ""); }

}  // namespace

extern "C" void set_speed_callback_the_callback(std::int32_t a) {
    tools::print_tool_line("set_speed_callback_the_callback a: ", std::to_string(a));
}

extern "C" void set_error_callback_the_callback(std::int32_t a) {
    tools::print_tool_line("set_error_callback_the_callback a: ", std::to_string(a));
}

extern "C" void call_service_answer_callback(const char* bytes, std::int32_t count, void* context) {
    auto* answer = static_cast<std::string*>(context);
    if (answer == nullptr) return;
    // An empty or unreadable text clears what an earlier callback stored, so the last callback
    // decides the answer even when it brings nothing usable.
    if (bytes == nullptr || count <= 0) {
        answer->clear();
        return;
    }
    std::string_view text(bytes, static_cast<std::size_t>(count));
    if (platform::is_valid_utf8(text)) {
        answer->assign(text);
    } else {
        answer->clear();
    }
}

std::expected<SpeedSdkSlot, std::string> speed_sdk_load(const std::string& path, const SpeedSdkSlot& loaded) {
    say("speed dll 初始化开始");
    // The module has to be loaded before it can be compared with the current one, since the
    // comparison is by module and not by path.
    auto library = platform::load_library(path);
    if (!library) return std::unexpected(std::string(speed_library_load_failed) + library.error());
    say("speed dll 加载完成");
    if (loaded && loaded->library.same_module(*library)) return loaded;  // the extra reference goes with `library`

    say("speed dll 获取 fn");
    // The new slot takes over the module reference, so each early return below unmaps the library
    // again if nothing else holds it.
    auto sdk = std::make_shared<SpeedSdk>(SpeedSdk{std::move(*library)});
    const auto init = export_of<InitFn>(sdk, "SCAPI_SDKInitalizeV2");
    if (!init) return std::unexpected(std::string(speed_init_missing));
    const auto set_speed = export_of<SetCallbackFn>(sdk, "SCAPI_SDKSetSpeedCallback");
    if (!set_speed) return std::unexpected(std::string(speed_speed_callback_missing));
    const auto set_error = export_of<SetCallbackFn>(sdk, "SCAPI_SDKSetErrorCallback");
    if (!set_error) return std::unexpected(std::string(speed_error_callback_missing));
    say("speed dll 获取 fn 完成");

    // Named strings keep the pointers passed to init valid for the whole call. All three exports
    // were found first, so a missing one leaves the library uninitialised.
    const std::string channel = speed_channel_id;
    const std::string empty;
    say("speed dll 执行dll init");
    init(channel.c_str(), empty.c_str(), 0);
    set_speed(&set_speed_callback_the_callback);
    set_error(&set_error_callback_the_callback);
    say("speed dll 执行dll init 完成");
    return sdk;
}

bool speed_sdk_uninit(const SpeedSdkSlot& sdk) {
    const auto uninit = export_of<UninitFn>(sdk, "SCAPI_SDKUnInitalize");
    if (!uninit) return false;
    uninit();
    return true;
}

Json speed_call_service(const SpeedSdkSlot& sdk, std::string_view service, const Json& request) {
    // The view need not end in a NUL, which the C interface requires, hence the copy. A null
    // request is sent as the text "null".
    const std::string name(service);
    std::string request_text;
    request_text.reserve(128);
    request_text = request.dump();
    std::string answer;
    const auto call = export_of<CallServiceFn>(sdk, "SCAPI_CallService");
    if (!call) return nullptr;
    // The callback gets the address of a local string, so it may run only while this call is in
    // progress.
    call(name.c_str(), request_text.c_str(), &call_service_answer_callback, &answer);
    // The parser would stop at a NUL byte and take what came before it.
    if (answer.empty() || answer.find('\0') != std::string::npos) return nullptr;
    auto parsed = json::parse_json(answer, "accelerator library");
    if (!parsed) return nullptr;
    return std::move(*parsed);
}

std::string speed_sdk_error_msg(const SpeedSdkSlot& sdk, std::int32_t code) {
    const auto error_msg = export_of<ErrorMsgFn>(sdk, "SCAPI_SDKGetErrorMsg");
    if (!error_msg) return {};
    std::vector<char> buffer(speed_error_buffer_size, '\0');
    // Tells the library the buffer's capacity. The size it writes back is not read: the text ends
    // at the first NUL, or at 256 bytes if there is none.
    std::int32_t size = static_cast<std::int32_t>(speed_error_buffer_size);
    error_msg(code, buffer.data(), &size);
    const char* end = static_cast<const char*>(std::memchr(buffer.data(), '\0', buffer.size()));
    std::string text(buffer.data(), end ? static_cast<std::size_t>(end - buffer.data()) : buffer.size());
    if (!platform::is_valid_utf8(text)) return {};
    return text;
}

}  // namespace plovin::services::speed
