/*
 * Links the cloud-save pipe pair to window "main" and renders JSON values as text for the log.
 * cloud_save_bridge_init registers the sending half of a channel with the new pipe, then spawns
 * cloud_save_msg_forward on the receiving half, which logs and emits until the channel closes.
 * debug_rendering wraps the recursive render, which appends to a single string.
 */
#include "services/cloud_save/bridge.hpp"

#include "runtime/log.hpp"

namespace plovin::services::cloud_save {

namespace {

constexpr std::string_view target = "Plovin::services::cloud_save";

void render(const bridge::Json& value, std::string& out) {
    using Json = bridge::Json;
    // The replace handler turns invalid UTF-8 into a replacement character; the default one would
    // throw while a log line is being built. Object keys pass through it too, so they are escaped
    // like strings.
    auto quoted = [](const Json& text) { return text.dump(-1, ' ', false, Json::error_handler_t::replace); };
    switch (value.type()) {
        case Json::value_t::object: {
            out += "Object {";
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                if (!first) out += ", ";
                first = false;
                out += quoted(Json(key));
                out += ": ";
                render(member, out);
            }
            out += '}';
            return;
        }
        case Json::value_t::array: {
            out += "Array [";
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ", ";
                first = false;
                render(item, out);
            }
            out += ']';
            return;
        }
        case Json::value_t::string: out += "String(" + quoted(value) + ")"; return;
        case Json::value_t::boolean: out += value.get<bool>() ? "Bool(true)" : "Bool(false)"; return;
        case Json::value_t::null: out += "Null"; return;
        // Signed, unsigned and floating-point numbers all arrive here: 1 gives Number(1).
        default: out += "Number(" + value.dump() + ")"; return;
    }
}

}  // namespace

std::string debug_rendering(const bridge::Json& value) {
    std::string out;
    render(value, out);
    return out;
}

runtime::Async<bridge::BridgePipe> cloud_save_bridge_init(app::AppHandle app) {
    auto pipe = bridge::bridge_pipe_new(std::string(bridge::cloud_save_reply_pipe_name),
                                        std::string(bridge::cloud_save_request_pipe_name));
    auto [tx, rx] = runtime::make_channel<bridge::Json>(forward_channel_capacity);
    // The sender moves to the pipe and none is kept here, so the forwarding task does not hold its
    // own channel open. Messages that arrive before the task runs wait in the channel.
    auto add = bridge::bridge_pipe_add_listener(pipe, forward_listener_key, std::move(tx));
    co_await std::move(add);
    auto forward = cloud_save_msg_forward(std::move(app), std::move(rx));
    runtime::spawn(std::move(forward));
    co_return pipe;
}

runtime::Async<void> cloud_save_msg_forward(app::AppHandle app, bridge::JsonReceiver messages) {
    for (;;) {
        auto message = co_await messages.recv();
        if (!message) break;
        // Looked up before the log line, so that a message logged while
        // "main" is missing is never sent.
        const bool main_open = app.shell().has_window("main");
        LOG_INFO_F(target, (log::Fields{{"msg", log::bounded_argument("cloud_save msg: " + debug_rendering(*message))}}), "");
        // Only the log text is bounded; the window receives the whole value.
        if (main_open) (void)app.shell().emit("main", "cloudsave_to_js", *message);
    }
}

}  // namespace plovin::services::cloud_save
