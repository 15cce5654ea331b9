// The accelerator library binding: load and initialise SpeedCore.dll, call
// its services, read its error texts, shut it down.
//
// Every call is synchronous and blocking. Callers hold the lock of
// speedPluginsState from before they read the slot until the call returns,
// and run the call on the blocking pool (`on_library_thread`).
#pragma once

#include "platform/library.hpp"
#include "runtime/runtime.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace plovin::services::speed {

using Json = nlohmann::ordered_json;

inline constexpr const char* speed_channel_id = "1001002";
inline constexpr const char* speed_library_load_failed = "Failed to load SpeedCore library: ";
inline constexpr const char* speed_init_missing = "Failed to load SCAPI_SDKInitalize function";
inline constexpr const char* speed_speed_callback_missing = "Failed to load SCAPI_SDKSetSpeedCallback function";
inline constexpr const char* speed_error_callback_missing = "Failed to load SCAPI_SDKSetErrorCallback function";
inline constexpr std::size_t speed_error_buffer_size = 256;

// The loaded, initialised library: one module reference.
struct SpeedSdk {
    platform::Library library;
};
using SpeedSdkSlot = std::shared_ptr<SpeedSdk>;

// Loads the library at `path` and initialises it (channel id, the two
// callbacks). When `loaded` already holds the same module (the same file
// loaded before), the extra reference is dropped and `loaded` is returned
// as it is, without a second init. Fails with "Failed to load SpeedCore
// library: " + the loader's text, or with the missing init export's text
// (the library released, nothing called).
std::expected<SpeedSdkSlot, std::string> speed_sdk_load(const std::string& path, const SpeedSdkSlot& loaded = nullptr);

// Calls SCAPI_SDKUnInitalize; false when the slot is empty or the export is missing.
bool speed_sdk_uninit(const SpeedSdkSlot& sdk);

// Performs the named service with `request` (compact JSON text). The answer
// is the last text the library handed to the answer callback, parsed as one
// JSON value; null when the slot is empty, the export is missing, no text
// (or an empty or non-UTF-8 one) arrived, or the text is not one JSON value.
Json speed_call_service(const SpeedSdkSlot& sdk, std::string_view service, const Json& request);

// The library's text for `code`; empty when the slot is empty, the export is
// missing or the text is not UTF-8. At most 256 bytes, up to the first NUL.
std::string speed_sdk_error_msg(const SpeedSdkSlot& sdk, std::int32_t code);

extern "C" {
void set_speed_callback_the_callback(std::int32_t a);
void set_error_callback_the_callback(std::int32_t a);
// `context` is the answer text (std::string) of the call in progress.
void call_service_answer_callback(const char* bytes, std::int32_t count, void* context);
}

// How long a library call is awaited awake before its caller sleeps: the
// library answers most calls within it.
inline constexpr std::chrono::microseconds speed_call_awake{100};

// Runs `fn` (a library call) on the blocking pool and awaits it. `fn` takes
// the slot by reference, never a copy: a copy left in a finished job would
// keep the library mapped after the state released it.
template <class F>
auto on_library_thread(F fn) -> runtime::Async<std::invoke_result_t<F>> {
    return runtime::spawn_blocking_awake(std::move(fn), speed_call_awake);
}

}  // namespace plovin::services::speed
