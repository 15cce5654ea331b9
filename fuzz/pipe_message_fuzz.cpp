// A reply-pipe message as the bridge reads it: the PipeResult reader, then
// the routing to the waiter of its id and to the listeners, and what a
// waiting core request makes of its reply (a string holding JSON text is
// read as its value).
#include "services/bridge/core_request.hpp"
#include "services/bridge/pipe.hpp"
#include "tools/pipe_result.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The runtime's workers stop before the libraries' exit handlers run.
    (void)plovin::runtime::global_runtime();
    std::atexit([] { plovin::runtime::shutdown_global_runtime(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plovin;
    using namespace plovin::services::bridge;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = utf8_lossy(bytes);
    auto reply = tools::pipe_result_read(text);
    if (reply) (void)tools::debug_form(*reply);
    // Read once for the routing, the message gives the same reply.
    const auto message = tools::pipe_message_read(text, "fuzz");
    if (message.reply.has_value() != reply.has_value()) std::abort();
    if (reply && !(*message.reply == *reply)) std::abort();

    auto waiters = std::make_shared<runtime::AsyncMutex<ChannelMap>>();
    auto listeners = std::make_shared<runtime::AsyncMutex<ChannelMap>>();
    std::vector<JsonReceiver> receivers;
    for (std::uint32_t id : {0u, 1u, 7u, 4294967295u}) {
        auto [tx, rx] = runtime::make_channel<Json>(1);
        waiters->lock_blocking()->emplace(id, std::move(tx));
        receivers.push_back(std::move(rx));
    }
    auto [tx, listener] = runtime::make_channel<Json>(4);
    listeners->lock_blocking()->emplace(1, std::move(tx));
    auto routed = runtime::block_on(pipe_route_message(text, waiters, listeners));
    if (!routed) std::abort();
    // A message that reads as a reply is taken by its waiter, if any.
    if (reply && reply->id != 0 && reply->id != 1 && reply->id != 7 && reply->id != 4294967295u) return 0;
    if (reply && waiters->lock_blocking()->contains(reply->id)) std::abort();
    for (auto& receiver : receivers) {
        auto value = receiver.try_recv();
        if (value) (void)reply_value(std::move(*value)).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    return 0;
}
